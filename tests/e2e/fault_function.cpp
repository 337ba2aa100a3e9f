// A function for the end-to-end tests of fault catching: the real run-time
// service around a handler that raises a fault when the event's Comment is
// "fault", holds the call for WaitTime milliseconds when it is "hold", and
// otherwise answers with the event text.
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>

#include "core/env.h"
#include "function_service/function.h"

namespace {

[[gnu::noinline]] void fail_deep(const std::string& why) {
  throw std::runtime_error(why);
}

core::Result<records::ProxyResponse> handler(const core::ContextPtr&, const records::Event& event) {
  if (event.Comment == "fault") fail_deep("fault raised on request");
  if (event.Comment == "hold")
    std::this_thread::sleep_for(std::chrono::milliseconds(event.WaitTime));
  records::ProxyResponse r;
  r.statusCode = 200;
  r.body = records::encode_event(event);
  return {r, {}};
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  fnsvc::start_serving(handler, core::process_environment());
}

// A function for the end-to-end tests of fault catching: the real run-time
// service around a handler that acts on the event's Comment:
//   "fault"    raises a fault;
//   "hold"     holds the call for WaitTime milliseconds;
//   "exhaust"  takes the address space that is left, in pieces of 1 MiB that
//              it keeps, gives Number of them back and raises the fault that
//              running out raised: what follows (the naming of its frames,
//              the reply) finds memory short; only under an address space
//              limit;
//   "release"  gives all of it back and answers;
// anything else is answered with the event text.
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/env.h"
#include "function_service/function.h"

namespace {

[[gnu::noinline]] void fail_deep(const std::string& why) {
  throw std::runtime_error(why);
}

// What "exhaust" took; only this test binary keeps such a hoard.
std::mutex hoard_mu;
std::vector<std::unique_ptr<char[]>> hoard;

[[gnu::noinline]] void exhaust(std::int64_t given_back) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    fail_deep("exhaust needs an address space limit");
  constexpr std::size_t kPiece = 1 << 20;
  std::lock_guard lock(hoard_mu);
  hoard.reserve(1 << 16);
  try {
    for (;;) hoard.push_back(std::unique_ptr<char[]>(new char[kPiece]));  // never touched
  } catch (const std::bad_alloc&) {
  }
  for (std::int64_t i = 0; i < given_back && !hoard.empty(); ++i) hoard.pop_back();
  throw std::bad_alloc();
}

core::Result<records::ProxyResponse> handler(const core::ContextPtr&, const records::Event& event) {
  if (event.Comment == "fault") fail_deep("fault raised on request");
  if (event.Comment == "hold")
    std::this_thread::sleep_for(std::chrono::milliseconds(event.WaitTime));
  if (event.Comment == "exhaust") exhaust(event.Number);
  if (event.Comment == "release") {
    std::lock_guard lock(hoard_mu);
    hoard.clear();
    hoard.shrink_to_fit();
  }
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

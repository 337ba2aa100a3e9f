// The function's entry: read the function settings, make the AWS session and
// the Step Functions client, then serve invocations until the process ends.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

#include "aws_client/call/sfn_client.h"
#include "aws_client/session.h"
#include "core/env.h"
#include "core/logger.h"
#include "function_service/fault.h"
#include "function_service/function.h"
#include "https_client/client.h"
#include "starter/handler.h"

namespace {

// Written once, before serving starts; only read afterwards.
fnsvc::FunctionSettings settings;
std::shared_ptr<const aws::Session> session;
std::unique_ptr<aws::SfnClient> client;
starter::HandlerDeps deps;

// The start-up fault report: marker and the error's full text, a blank line,
// then the running thread's stack; exit status 2.
[[noreturn]] void fault_report(const core::Error& err) {
  std::string report = "fatal error: " + err.text() + "\n\nstack of the running thread:\n";
  for (const auto& f : fnsvc::capture_stack(0, 64)) {
    report +=
        f.function + "\n\t" + (f.file.empty() ? "?" : f.file) + ":" + std::to_string(f.line) + "\n";
  }
  (void)core::fd_sink(STDERR_FILENO)(report);
  std::exit(2);
}

void init() {
  auto made = aws::make_session();
  if (made.error) fault_report(made.error);
  session = std::move(made.value);
  // A configured bundle becomes the only roots of every AWS call.
  if (session->config().ca_roots) https::install_bundle(session->config().ca_roots);
  client = std::make_unique<aws::SfnClient>(*session);
}

core::Result<records::ProxyResponse> handler(const core::ContextPtr& ctx,
                                             const records::Event& event) {
  return starter::handler(deps, ctx, event);
}

}  // namespace

int main() {
  // A peer that goes away must not end the process; writes report it instead.
  std::signal(SIGPIPE, SIG_IGN);
  const core::Environment& env = core::process_environment();
  settings = fnsvc::read_function_settings(env);
  init();
  deps = starter::HandlerDeps{client.get(), &env, &core::error_log(), settings.function_name};
  fnsvc::start_serving(handler, env);
}

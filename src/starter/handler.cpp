#include "starter/handler.h"

#include <utility>

namespace starter {

core::Result<records::ProxyResponse> handler(const HandlerDeps& deps, const core::ContextPtr& ctx,
                                             const records::Event& event) {
  core::ContextPtr call_ctx = core::Context::with_cancel(ctx);
  core::CancelOnExit cancel(call_ctx);

  // Made once: the execution input and the response body are the same bytes.
  std::string event_text = records::encode_event(event);

  deps.log->printf("Processing %s", deps.function_name);

  aws::StartExecutionInput input;
  input.stateMachineArn = deps.env->get("STATE_MACHINE_ARN");
  input.input = event_text;

  auto out = deps.sfn->StartExecution(call_ctx, input);
  if (out.error) return core::fail<records::ProxyResponse>(std::move(out.error));

  // The service always names the execution; should an answer lack the ARN,
  // the line shows it empty rather than failing a started execution.
  deps.log->printf("Started State Machine execution | ARN: %s",
                   out.value.executionArn.value_or(""));

  records::ProxyResponse response;
  response.statusCode = 200;
  response.body = std::move(event_text);
  return {std::move(response), {}};
}

}  // namespace starter

// The per-invocation logic: one event in, one StartExecution call, one proxy
// response (or the call's error) out.
#pragma once

#include <string>

#include "aws_client/call/sfn_api.h"
#include "core/context.h"
#include "core/env.h"
#include "core/error.h"
#include "core/logger.h"
#include "records/records.h"

namespace starter {

// What the handler reads besides its arguments; all set once at start.
struct HandlerDeps {
  aws::StepFunctionsApi* sfn = nullptr;
  const core::Environment* env = nullptr;
  core::Logger* log = nullptr;
  std::string function_name;
};

core::Result<records::ProxyResponse> handler(const HandlerDeps& deps, const core::ContextPtr& ctx,
                                             const records::Event& event);

}  // namespace starter

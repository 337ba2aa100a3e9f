// The one operation the handler calls, apart from the client that serves it,
// so that the handler and its tests need nothing else of the AWS client.
#pragma once

#include "aws_client/call/sfn_types.h"
#include "core/context.h"
#include "core/error.h"

namespace aws {

class StepFunctionsApi {
 public:
  virtual ~StepFunctionsApi() = default;
  virtual core::Result<StartExecutionOutput> StartExecution(const core::ContextPtr& ctx,
                                                            const StartExecutionInput& in) = 0;
};

}  // namespace aws

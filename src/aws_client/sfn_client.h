// The Step Functions client: its fixed identity, its endpoint, and the
// StartExecution operation used by the handler.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "aws_client/session.h"
#include "core/context.h"
#include "core/error.h"

namespace aws {

struct StartExecutionInput {
  std::optional<std::string> input, name, stateMachineArn;
};

struct StartExecutionOutput {
  std::optional<std::string> executionArn;
  std::optional<std::chrono::system_clock::time_point> startDate;
};

class StepFunctionsApi {
 public:
  virtual ~StepFunctionsApi() = default;
  virtual core::Result<StartExecutionOutput> StartExecution(const core::ContextPtr& ctx,
                                                            const StartExecutionInput& in) = 0;
};

// The client's identity; the last three are filled in by endpoint selection.
struct ClientInfo {
  std::string service_name = "states";
  std::string service_id = "SFN";
  std::string api_version = "2016-11-23";
  std::string json_version = "1.0";
  std::string target_prefix = "AWSStepFunctions";
  std::string signing_name = "states";
  std::string signing_region;
  std::string endpoint;  // "https://host"; empty when selection failed
  std::string partition_id;
};

// The parameter check of StartExecution: every fault, in order, as one
// "InvalidParameter" error; no error when the record passes.
core::Error validate(const StartExecutionInput& in);

class SfnClient final : public StepFunctionsApi {
 public:
  // Retries of one call when the configuration asks for the service default.
  static constexpr int kDefaultMaxRetries = 3;

  // Cannot fail: a region without an endpoint is reported by each call.
  explicit SfnClient(const Session& session);

  core::Result<StartExecutionOutput> StartExecution(const core::ContextPtr& ctx,
                                                    const StartExecutionInput& in) override;

  const ClientInfo& info() const { return info_; }
  const SessionConfig& config() const { return config_; }
  int max_retries() const { return max_retries_; }

 private:
  SessionConfig config_;
  ClientInfo info_;
  core::Error endpoint_error_;  // held for the validate phase
  int max_retries_;
};

}  // namespace aws

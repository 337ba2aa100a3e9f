/*
 * Builds the Step Functions client from a session and runs StartExecution through the shared call
 * machinery. The constructor copies the session configuration, fixes the retry limit, resolves the
 * endpoint for the region and appends the protocol steps to its own phases. Each call wraps the
 * input and an empty output in a CallState and leaves the attempts to run_call. validate gathers
 * every fault of the input rather than stopping at the first.
 */
#include "aws_client/call/sfn_client.h"

#include "aws_client/base/endpoints.h"
#include "aws_client/base/errors.h"
#include "aws_client/base/fixed_texts.h"
#include "aws_client/call/call.h"

namespace aws {

core::Error validate(const StartExecutionInput& in) {
  std::vector<ParamFault> faults;
  // An absent name passes; only a present but empty one is a fault. Name faults are listed before
  // StateMachineArn faults.
  if (in.name && in.name->empty()) faults.push_back({texts::kMinimumFieldSize, "Name"});
  if (!in.stateMachineArn) {
    faults.push_back({texts::kMissingRequiredField, "StateMachineArn"});
  } else if (in.stateMachineArn->empty()) {
    faults.push_back({texts::kMinimumFieldSize, "StateMachineArn"});
  }
  if (faults.empty()) return {};
  return invalid_params("StartExecutionInput", std::move(faults));
}

SfnClient::SfnClient(const Session& session, ClientDeps deps)
    : parts_(std::make_unique<ClientParts>()) {
  ClientParts& p = *parts_;
  p.config = session.config();
  p.deps = std::move(deps);
  // A configured negative limit, like an absent one, becomes the default of 3.
  const int limit = p.config.max_retries.value_or(kDefaultMaxRetries);
  p.policy = RetryPolicy(limit < 0 ? kDefaultMaxRetries : limit);
  // On failure, the error is kept and a validate step is appended to report it. Every call then
  // fails at validation, and info().endpoint stays empty.
  auto ep = resolve_states_endpoint(p.config.region);
  if (ep.ok()) {
    p.info.endpoint = std::move(ep.value.url);
    p.info.signing_region = std::move(ep.value.signing_region);
    p.info.signing_name = std::move(ep.value.signing_name);
    p.info.partition_id = std::move(ep.value.partition_id);
  } else {
    p.endpoint_error = std::move(ep.error);
    p.config.phases.validate.push_back({"endpoint-selection", steps::report_endpoint_failure});
  }
  // Goes on this client's own copy of the phases, so clients made from the same session never see
  // each other's steps.
  add_client_steps(p.config.phases);
}

SfnClient::~SfnClient() = default;
SfnClient::SfnClient(SfnClient&&) noexcept = default;
SfnClient& SfnClient::operator=(SfnClient&&) noexcept = default;

const ClientInfo& SfnClient::info() const {
  return parts_->info;
}
const SessionConfig& SfnClient::config() const {
  return parts_->config;
}
int SfnClient::max_retries() const {
  return parts_->policy.retryLimit();
}
RequestPhases& SfnClient::phases() {
  return parts_->config.phases;
}

core::Result<StartExecutionOutput> SfnClient::StartExecution(const core::ContextPtr& ctx,
                                                             const StartExecutionInput& in) {
  StartExecutionOutput out;
  // The answer steps fill out through the state, so out must outlive run_call.
  CallState state(*parts_, ctx, in, out);
  run_call(state);
  // An error left by the last attempt or by validation discards any partly filled output.
  if (state.error) return core::fail<StartExecutionOutput>(std::move(state.error));
  return {std::move(out), {}};
}

}  // namespace aws

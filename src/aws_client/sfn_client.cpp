/*
 * Holds the Step Functions client's checks for StartExecution. The constructor copies the
 * session's config and resolves the states endpoint for its region once, keeping either the
 * endpoint fields or the selection error. StartExecution checks, in order, the endpoint URL, the
 * region, the parameters when validation is on, and the held selection error. It then ends with
 * either a cancellation error or a RequestError for the missing transport, so no request is ever
 * sent.
 */
#include "aws_client/sfn_client.h"

#include "aws_client/endpoints.h"
#include "aws_client/errors.h"
#include "aws_client/url.h"

namespace aws {

// Example: an empty Name and a missing StateMachineArn give two faults, in that order. An absent
// Name is never a fault.
core::Error validate(const StartExecutionInput& in) {
  std::vector<ParamFault> faults;
  if (in.name && in.name->empty()) faults.push_back({"minimum field size of 1", "Name"});
  if (!in.stateMachineArn) {
    faults.push_back({"missing required field", "StateMachineArn"});
  } else if (in.stateMachineArn->empty()) {
    faults.push_back({"minimum field size of 1", "StateMachineArn"});
  }
  if (faults.empty()) return {};
  return invalid_params("StartExecutionInput", std::move(faults));
}

SfnClient::SfnClient(const Session& session)
    : config_(session.config()),
      max_retries_(session.config().max_retries.value_or(kDefaultMaxRetries)) {
  auto ep = resolve_states_endpoint(config_.region);
  if (ep.ok()) {
    info_.endpoint = std::move(ep.value.url);
    info_.signing_region = std::move(ep.value.signing_region);
    info_.signing_name = std::move(ep.value.signing_name);
    info_.partition_id = std::move(ep.value.partition_id);
  } else {
    // The error is held rather than thrown, so construction always succeeds.
    endpoint_error_ = std::move(ep.error);
  }
}

core::Result<StartExecutionOutput> SfnClient::StartExecution(const core::ContextPtr& ctx,
                                                             const StartExecutionInput& in) {
  using Out = core::Result<StartExecutionOutput>;
  // The endpoint from selection plus "/" is the URL every error below names.
  std::string url = info_.endpoint + "/";
  if (auto parsed = parse_url(url); !parsed.ok()) {
    return Out{{}, coded_error("InvalidEndpointURL", "invalid endpoint uri", parsed.error)};
  }

  // Validate phase: region, parameters, then the held selection failure.
  if (info_.signing_region.empty() && config_.region.empty()) {
    // This fails only when both the signing region and the configured region are empty.
    return Out{{}, coded_error("MissingRegion", "could not find region configuration")};
  }
  if (config_.validate_params) {
    if (auto err = validate(in)) return Out{{}, err};
  }
  // The selection error comes after parameter validation, so parameter faults are reported first.
  if (endpoint_error_) return Out{{}, endpoint_error_};

  // Nothing can be sent without the HTTPS transport; the call ends the way a
  // failed exchange does.
  if (ctx->done()) return Out{{}, request_canceled(ctx->err())};
  // A done context gives request_canceled. Otherwise the call always ends in a RequestError
  // wrapping a TransportUnavailable error that names the URL.
  return Out{{},
             coded_error("RequestError", "send request failed",
                         core::make_error("Post " + url +
                                              ": the HTTPS transport is not available in "
                                              "this build",
                                          "TransportUnavailable"))};
}

}  // namespace aws

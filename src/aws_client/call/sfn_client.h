// The Step Functions client: its fixed identity, its endpoint, and the
// StartExecution operation used by the handler.
#pragma once

#include <memory>

#include "aws_client/call/deps.h"
#include "aws_client/call/session_config.h"
#include "aws_client/call/sfn_api.h"
#include "aws_client/call/sfn_types.h"
#include "core/context.h"
#include "core/error.h"

namespace aws {

struct ClientParts;

// The parameter check of StartExecution: every fault, in order, as one
// "InvalidParameter" error; no error when the record passes.
core::Error validate(const StartExecutionInput& in);

class SfnClient final : public StepFunctionsApi {
 public:
  // Retries of one call when the configuration asks for the service default.
  static constexpr int kDefaultMaxRetries = 3;

  // Copies the session's configuration and phases (the credentials object
  // stays shared) and adds the client's protocol steps. Cannot fail: a
  // region without an endpoint is reported by each call.
  explicit SfnClient(const Session& session, ClientDeps deps = {});
  ~SfnClient() override;
  SfnClient(SfnClient&&) noexcept;
  SfnClient& operator=(SfnClient&&) noexcept;

  // One call: validated, built once, then signed, sent and answered per
  // attempt, retried by the retry policy; bounded by `ctx`.
  core::Result<StartExecutionOutput> StartExecution(const core::ContextPtr& ctx,
                                                    const StartExecutionInput& in) override;

  const ClientInfo& info() const;
  const SessionConfig& config() const;
  int max_retries() const;
  // The client's own phases; change them only before the first call.
  RequestPhases& phases();

 private:
  std::unique_ptr<ClientParts> parts_;
};

}  // namespace aws

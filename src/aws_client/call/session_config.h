// What every client made on an AWS session copies from it. The session is
// made one level up (session.h); the call reads only this.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "aws_client/call/phases.h"
#include "aws_client/config/credentials.h"
#include "core/logger.h"
#include "https_client/root_set.h"

namespace aws {

// Client-side monitoring's sender (monitoring/sender.h): held here, never
// used by the call itself, so the call does not depend on monitoring.
class Monitor;

// Copied by each client made on the session; the credentials object, the
// monitor and the root set are shared, not copied.
struct SessionConfig {
  std::string region;  // possibly empty; not validated
  std::shared_ptr<Credentials> credentials;
  // The bundle's certificates, the only trusted roots of every AWS call;
  // null when no bundle is configured (the system roots serve).
  std::shared_ptr<const https::RootSet> ca_roots;
  std::optional<int> max_retries;  // none: the service's default
  core::Logger* logger = nullptr;  // the AWS client's log (start-up notices only)
  bool validate_params = true;
  std::shared_ptr<Monitor> monitor;  // null when client-side monitoring is off
  // The request phases every client made on the session starts from
  // (phases.h says how monitoring adds its steps).
  RequestPhases phases = session_phases();
};

class Session {
 public:
  explicit Session(SessionConfig config) : config_(std::move(config)) {}
  const SessionConfig& config() const { return config_; }

 private:
  SessionConfig config_;
};

}  // namespace aws

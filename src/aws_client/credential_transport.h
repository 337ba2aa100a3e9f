// The transport of the link-local credential endpoints (the container and
// instance metadata services): the same HTTP client, but never through a
// proxy. Their answers are credentials, and a proxy named for the AWS calls
// must not see them, nor the container's authorization token.
#pragma once

#include <memory>

#include "core/env.h"
#include "https_client/exchange.h"

namespace aws {

// An environment that reads as `base` except that the proxy variables are
// unset, so a client made on it goes direct.
class DirectEnvironment final : public core::Environment {
 public:
  explicit DirectEnvironment(const core::Environment& base) : base_(base) {}
  std::string get(std::string_view name) const override;

 private:
  const core::Environment& base_;
};

// A client of its own that never uses a proxy; `env` must outlive it.
std::shared_ptr<https::Transport> make_direct_transport(const core::Environment& env);

}  // namespace aws

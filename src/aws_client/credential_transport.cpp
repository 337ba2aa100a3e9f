#include "aws_client/credential_transport.h"

#include <array>
#include <string_view>

#include "aws_client/text.h"
#include "https_client/client.h"

namespace aws {

std::string DirectEnvironment::get(std::string_view name) const {
  static constexpr std::array<std::string_view, 3> kProxyVars = {"HTTP_PROXY", "HTTPS_PROXY",
                                                                 "ALL_PROXY"};
  for (std::string_view v : kProxyVars) {
    if (equals_ignore_case(name, v)) return {};
  }
  return base_.get(name);
}

std::shared_ptr<https::Transport> make_direct_transport(const core::Environment& env) {
  // The client reads its variables through the environment it is given:
  // both live as long as the transport. It sets itself up only at the first
  // exchange.
  struct Direct {
    DirectEnvironment env;
    https::Client client;
    explicit Direct(const core::Environment& base)
        : env(base), client(https::ClientOptions{&env, nullptr}) {}
  };
  auto direct = std::make_shared<Direct>(env);
  return std::shared_ptr<https::Transport>(direct, &direct->client);
}

}  // namespace aws

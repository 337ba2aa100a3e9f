#include "aws_client/credential_transport.h"

#include <array>
#include <string_view>

#include "aws_client/deps.h"
#include "aws_client/text.h"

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
  (void)env;
  // The process's HTTPS client is not linked in yet; until it is, this is
  // the same unavailable transport as every other call's.
  return default_transport();
}

}  // namespace aws

// A small URL reader for the two places the AWS client reads URLs: the
// container credentials address and the request URL made from the endpoint.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace aws {

struct Url {
  std::string scheme;  // as written; empty for a reference without one
  bool has_authority = false;
  std::string host;  // without brackets around an IPv6 address
  std::string port;  // digits, possibly empty
  std::string path;
  std::string query;
  std::string fragment;
};

// Fails with `parse "URL": reason` for control characters, a missing scheme,
// a bad escape, a bad host character, an unclosed "[" or a port that is not
// digits.
core::Result<Url> parse_url(std::string_view raw);

}  // namespace aws

// Which proxy, if any, an exchange goes through: taken from the process
// environment, never from libcurl's own reading of it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/error.h"
#include "https_client/url.h"

namespace https {

// The hosts that are reached directly: a comma-separated list of "*",
// IP networks ("10.0.0.0/8", "fd00::/8"), IP addresses with an optional port
// ("10.1.2.3", "10.1.2.3:8080", "::1", "[::1]:8080") and domains with an
// optional port ("example.com" for it and its subdomains, ".example.com" or
// "*.example.com" for its subdomains only, "example.com:8443").
class NoProxyList {
 public:
  static NoProxyList parse(std::string_view list);

  // `host` lower-cased, without brackets; `port` written out.
  bool matches(std::string_view host, std::string_view port) const;

 private:
  using Address = std::array<std::uint8_t, 16>;  // IPv4 as IPv4-mapped IPv6
  struct Network {
    Address addr;
    int bits;
  };
  struct Ip {
    Address addr;
    std::string port;  // empty: any port
  };
  struct Domain {
    std::string suffix;  // with its leading "."
    bool also_itself;    // the entry named the domain without a leading "."
    std::string port;
  };

  bool all_ = false;
  std::vector<Network> networks_;
  std::vector<Ip> ips_;
  std::vector<Domain> domains_;
};

// A proxy value read as a URL: as it is, or with "http://" put in front when
// that fails or names a scheme other than "http", "https" and "socks5". None
// when neither reading works (or the value is empty).
std::optional<Url> read_proxy_value(std::string_view value);

struct ProxySettings {
  std::optional<Url> http_proxy;
  std::optional<Url> https_proxy;
  NoProxyList no_proxy;
  // REQUEST_METHOD is set: a request's "Proxy:" header may have become
  // HTTP_PROXY, so the HTTP proxy is not trusted.
  bool cgi = false;

  // HTTP_PROXY (else http_proxy), HTTPS_PROXY (else https_proxy), NO_PROXY
  // (else no_proxy) and REQUEST_METHOD; an empty variable counts as unset.
  static ProxySettings from_env(const core::Environment& env);
};

struct ProxyChoice {
  std::string scheme;            // "http", "https" or "socks5"
  std::string host;              // without brackets
  std::uint16_t port = 0;        // the URL's, else 80, 443 or 1080 by scheme
  bool has_credentials = false;  // the proxy URL carried user information
  std::string user;              // percent-decoded
  std::string password;
  // The proxy for libcurl without credentials: "http://host:port",
  // "https://host:port" or "socks5h://host:port" (the proxy resolves the
  // target's name). An IPv6 host stands in brackets.
  std::string curl_proxy;
};

// The proxy for a request to `target`; none for a direct connection. Fails
// in CGI mode when the HTTP proxy would be used, and when the chosen proxy
// URL cannot be connected to at all (an unknown scheme, no host, a port out
// of range).
core::Result<std::optional<ProxyChoice>> proxy_for(const ProxySettings& settings,
                                                   const Url& target);

}  // namespace https

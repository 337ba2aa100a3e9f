/*
 * Decides whether, and through which proxy, a request is sent, going by HTTP_PROXY, HTTPS_PROXY
 * and NO_PROXY (the upper-case name first). ProxySettings::from_env reads these into settings.
 * proxy_for() takes the proxy for the target's scheme, skips local hosts and NO_PROXY matches,
 * refuses HTTP_PROXY under CGI, and builds the proxy string libcurl is given. NoProxyList::parse()
 * sorts entries into networks, single addresses and domain suffixes, and matches() tests a host
 * and port against them. Every address is handled as 16 IPv6 bytes, with IPv4 in mapped form.
 */
#include "https_client/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "core/text.h"
#include "https_client/texts.h"

namespace https {

namespace {

using Address = std::array<std::uint8_t, 16>;

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  auto first = s.find_first_not_of(kBlank);
  // Text made only of blanks trims to an empty view.
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(kBlank);
  return s.substr(first, last - first + 1);
}

// An IPv4 or IPv6 address; IPv4 comes back IPv4-mapped, so that
// "::ffff:10.0.0.1" and "10.0.0.1" are the same address.
std::optional<Address> parse_ip(std::string_view text, bool* v4 = nullptr) {
  // Longer text cannot be an address, and the bound keeps the copy short.
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  Address a{};
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
    a[10] = 0xff;
    a[11] = 0xff;
    std::memcpy(a.data() + 12, buf, 4);
    if (v4) *v4 = true;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    std::memcpy(a.data(), buf, 16);
    if (v4) *v4 = false;
    return a;
  }
  return std::nullopt;
}

bool is_loopback(const Address& a) {
  static constexpr Address kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  bool v4_mapped = std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                   a[10] == 0xff && a[11] == 0xff;
  return (v4_mapped && a[12] == 127) || a == kV6Loopback;
}

bool in_network(const Address& a, const Address& net, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    auto idx = static_cast<std::size_t>(i);
    // Whole bytes are compared until fewer than 8 bits remain. For bits = 20, bytes 0 and 1 use
    // 0xff and byte 2 uses 0xf0, and then the loop stops.
    unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((a[idx] & mask) != (net[idx] & mask)) return false;
  }
  return true;
}

// "addr/bits" with bits within the address's family.
bool parse_network(std::string_view entry, Address* addr, int* bits) {
  auto slash = entry.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view digits = entry.substr(slash + 1);
  // At most three digits keep n within 999, so it cannot overflow before the family check.
  if (digits.empty() || digits.size() > 3) return false;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  bool v4 = false;
  auto a = parse_ip(entry.substr(0, slash), &v4);
  if (!a || n > (v4 ? 32 : 128)) return false;
  *addr = *a;
  *bits = v4 ? n + 96 : n;
  return true;
}

// "host:port", "[host]:port" or "[host]"; anything else is all host (a bare
// IPv6 address among them).
void split_host_port(std::string_view entry, std::string_view* host, std::string_view* port) {
  *host = entry;
  *port = {};
  // "[::1]:8080" gives host "::1" and port "8080", and "[::1]" gives host "::1". Anything else
  // after ']', or no ']' at all, leaves the whole entry as the host.
  if (entry.starts_with('[')) {
    auto close = entry.find(']');
    if (close == std::string_view::npos) return;
    std::string_view after = entry.substr(close + 1);
    if (after.empty()) {
      *host = entry.substr(1, close - 1);
    } else if (after.front() == ':' && after.find(':', 1) == std::string_view::npos) {
      *host = entry.substr(1, close - 1);
      *port = after.substr(1);
    }
    return;
  }
  auto colon = entry.find(':');
  // Only a single colon splits the entry, so "example.com:443" splits, while a bare "::1" stays
  // all host.
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    *host = entry.substr(0, colon);
    *port = entry.substr(colon + 1);
  }
}

bool known_proxy_scheme(std::string_view scheme) {
  std::string s = core::ascii_lower(scheme);
  return s == "http" || s == "https" || s == "socks5";
}

std::string first_set(const core::Environment& env, std::string_view upper,
                      std::string_view lower_name) {
  // An empty upper-case variable counts as unset, so the lower-case one is read.
  std::string v = env.get(upper);
  return v.empty() ? env.get(lower_name) : v;
}

std::string default_port(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  if (scheme == "socks5") return "1080";
  return {};
}

core::Result<std::optional<ProxyChoice>> refuse(std::string text) {
  return core::fail<std::optional<ProxyChoice>>(core::make_error(std::move(text)));
}

}  // namespace

NoProxyList NoProxyList::parse(std::string_view list) {
  NoProxyList out;
  while (!list.empty()) {
    auto comma = list.find(',');
    // Entries are lower-cased. matches() does not lower-case its host, and proxy_for() lower-cases
    // it before the call.
    std::string entry = core::ascii_lower(trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    // "*" makes every host match, and the rest of the list is not read.
    if (entry == "*") {
      out.all_ = true;
      break;
    }
    Network net{};
    if (parse_network(entry, &net.addr, &net.bits)) {
      out.networks_.push_back(net);
      continue;
    }
    std::string_view host, port;
    split_host_port(entry, &host, &port);
    // An entry such as ":80" has no host and is skipped.
    if (host.empty()) continue;
    if (auto ip = parse_ip(host)) {
      out.ips_.push_back({*ip, std::string(port)});
      continue;
    }
    // "*.example.com" and ".example.com" both keep the suffix ".example.com" and match subdomains
    // only. "example.com" gets the same suffix with also_itself set, so it also matches the name
    // itself.
    if (host.starts_with("*.")) host.remove_prefix(1);
    bool itself = !host.starts_with('.');
    std::string suffix = itself ? "." + std::string(host) : std::string(host);
    out.domains_.push_back({std::move(suffix), itself, std::string(port)});
  }
  return out;
}

bool NoProxyList::matches(std::string_view host, std::string_view port) const {
  if (all_) return true;
  // Network and address entries apply only when the host is an IP literal. Domain entries are
  // tried for every host.
  if (auto ip = parse_ip(host)) {
    for (const auto& n : networks_) {
      if (in_network(*ip, n.addr, n.bits)) return true;
    }
    for (const auto& e : ips_) {
      if (e.addr == *ip && (e.port.empty() || e.port == port)) return true;
    }
  }
  for (const auto& d : domains_) {
    bool name_matches =
        host.ends_with(d.suffix) || (d.also_itself && host == std::string_view(d.suffix).substr(1));
    if (name_matches && (d.port.empty() || d.port == port)) return true;
  }
  return false;
}

std::optional<Url> read_proxy_value(std::string_view value) {
  if (value.empty()) return std::nullopt;
  auto own = parse_url(value);
  if (!own.ok() || !known_proxy_scheme(own.value.scheme)) {
    auto with_http = parse_url("http://" + std::string(value));
    if (with_http.ok()) return std::move(with_http.value);
  }
  if (!own.ok()) return std::nullopt;
  return std::move(own.value);
}

ProxySettings ProxySettings::from_env(const core::Environment& env) {
  ProxySettings s;
  s.http_proxy = read_proxy_value(first_set(env, "HTTP_PROXY", "http_proxy"));
  s.https_proxy = read_proxy_value(first_set(env, "HTTPS_PROXY", "https_proxy"));
  s.no_proxy = NoProxyList::parse(first_set(env, "NO_PROXY", "no_proxy"));
  // A non-empty REQUEST_METHOD marks the process as running under CGI.
  s.cgi = !env.get("REQUEST_METHOD").empty();
  return s;
}

core::Result<std::optional<ProxyChoice>> proxy_for(const ProxySettings& settings,
                                                   const Url& target) {
  std::string scheme = core::ascii_lower(target.scheme);
  const Url* proxy = nullptr;
  if (scheme == "https") proxy = settings.https_proxy ? &*settings.https_proxy : nullptr;
  bool http_proxy = false;
  // An http target uses only http_proxy. An https target falls back to it when no https_proxy is
  // set, and it then counts as HTTP_PROXY for the CGI check.
  if ((scheme == "https" && !proxy) || scheme == "http") {
    proxy = settings.http_proxy ? &*settings.http_proxy : nullptr;
    http_proxy = true;
  }
  if (!proxy) return {};

  std::string host = core::ascii_lower(target.host);
  // The scheme's port stands in for a missing one, so an https target on its default port matches
  // a NO_PROXY entry "host:443".
  std::string port = target.port.empty() ? default_port(scheme) : target.port;
  if (host == "localhost") return {};
  if (auto ip = parse_ip(host); ip && is_loopback(*ip)) return {};
  if (settings.no_proxy.matches(host, port)) return {};

  // Under CGI, HTTP_PROXY may have come from a request's "Proxy:" header.
  if (http_proxy && settings.cgi) {
    return refuse(texts::kCgiProxyRefused);
  }

  ProxyChoice choice;
  choice.scheme = core::ascii_lower(proxy->scheme);
  if (!known_proxy_scheme(choice.scheme)) {
    return refuse(texts::kProxyConnect + texts::unsupported_proxy_scheme(proxy->scheme));
  }
  if (proxy->host.empty()) return refuse(texts::kProxyConnect + std::string(texts::kNoProxyHost));
  std::string proxy_port = proxy->port.empty() ? default_port(choice.scheme) : proxy->port;
  unsigned long n = 0;
  // The loop stops once n passes 65535, so "70000" is refused and n cannot overflow.
  for (char c : proxy_port) {
    n = n * 10 + static_cast<unsigned long>(c - '0');
    if (n > 65535) break;
  }
  if (n > 65535) return refuse(texts::kProxyConnect + texts::invalid_proxy_port(proxy_port));
  choice.host = proxy->host;
  choice.port = static_cast<std::uint16_t>(n);
  choice.has_credentials = proxy->has_user;
  choice.user = proxy->user;
  choice.password = proxy->password;
  bool v6 = choice.host.find(':') != std::string::npos;
  choice.curl_proxy = (choice.scheme == "socks5" ? std::string("socks5h") : choice.scheme) + "://" +
                      (v6 ? "[" + choice.host + "]" : choice.host) + ":" + std::to_string(n);
  return {std::optional<ProxyChoice>(std::move(choice)), {}};
}

}  // namespace https

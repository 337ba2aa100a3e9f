#include "https_client/redirect.h"

#include <algorithm>
#include <memory>

#include "core/text.h"
#include "https_client/failure.h"
#include "https_client/texts.h"
#include "https_client/url.h"

namespace https {

namespace {

void remove_header(Headers& headers, std::string_view name) {
  std::erase_if(headers, [name](const Header& h) { return core::ascii_iequals(h.name, name); });
}

std::string effective_port(const Url& u) {
  if (!u.port.empty()) return u.port;
  std::string scheme = core::ascii_lower(u.scheme);
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  return {};
}

bool same_host_and_port(const Url& a, const Url& b) {
  return core::ascii_lower(a.host) == core::ascii_lower(b.host) &&
         effective_port(a) == effective_port(b);
}

// An IP address has no subdomains.
bool looks_like_ip(std::string_view host) {
  return host.find(':') != std::string_view::npos ||
         std::all_of(host.begin(), host.end(),
                     [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

// Credentials may go to the same host and port, or to a subdomain of that
// host on the same port.
bool credentials_may_follow(const Url& from, const Url& to) {
  if (effective_port(from) != effective_port(to)) return false;
  std::string f = core::ascii_lower(from.host);
  std::string t = core::ascii_lower(to.host);
  if (t == f) return true;
  return !f.empty() && !looks_like_ip(f) && t.ends_with("." + f);
}

// The text a failure names: as the caller gave it, unless it shows a password.
std::string failure_url(const std::string& raw) {
  auto u = parse_url(raw);
  return u.ok() && u.value.has_password ? u.value.redacted_text() : raw;
}

// The previous URL as it was, less its user information.
std::string referer_for(Url previous) {
  previous.has_user = false;
  previous.user.clear();
  previous.has_password = false;
  previous.password.clear();
  return previous.text();
}

constexpr std::string_view kCredentialHeaders[] = {"Authorization", "Www-Authenticate", "Cookie",
                                                   "Cookie2"};

}  // namespace

core::Result<Answer> follow_redirects(const Request& request, const core::ContextPtr& ctx,
                                      const SendOne& send_one) {
  auto fail = [&request](std::string url, core::Error cause) {
    if (const auto* t = cause.as<TransportFailure>()) cause = t->cause();
    return core::fail<Answer>(core::Error(
        std::make_shared<TransportFailure>(request.method, std::move(url), std::move(cause))));
  };

  // The first request's headers, less what has been dropped for good: once
  // a hop has left the host of the request that got the redirect, the
  // credentials stay behind, so that they never reach a host they were not
  // meant for (not even when that host then redirects to itself).
  Headers carried = request.headers;
  std::optional<Url> first_url;
  Request current = request;
  std::string current_url = failure_url(request.url);
  for (int sent = 0;;) {
    if (ctx->done()) return fail(current_url, ctx->err());
    auto r = send_one(current, ctx);
    ++sent;
    if (!r.ok()) return fail(current_url, r.error);

    bool same_method;
    switch (r.value.status) {
      case 301:
      case 302:
      case 303:
        same_method = false;
        break;
      case 307:
      case 308:
        same_method = true;
        break;
      default:
        return r;
    }
    auto location = find_header(r.value.headers, "Location");
    if (!location || location->empty()) {
      if (same_method) return r;
      return fail(current_url, core::make_error(texts::missing_location(r.value.status)));
    }
    auto base = parse_url(current.url);
    if (!base.ok()) return fail(current_url, base.error);
    if (!first_url) first_url = base.value;
    auto ref = parse_url(*location);
    if (!ref.ok()) {
      return fail(current_url, core::make_error(texts::bad_location(*location, ref.error.text())));
    }
    Url next = resolve_reference(base.value, ref.value);
    if (sent >= kMaxRequestsPerExchange) {
      return fail(next.redacted_text(), core::make_error(texts::kStoppedAfterRedirects));
    }

    Request follow;
    follow.url = next.text();
    follow.direct = current.direct;
    follow.body_end = request.body_end;
    if (same_method) {
      follow.method = current.method;
      follow.body = current.body;
    } else {
      follow.method = current.method == "HEAD" ? "HEAD" : "GET";
    }
    if (!credentials_may_follow(base.value, next)) {
      for (auto name : kCredentialHeaders) remove_header(carried, name);
    }
    follow.headers = carried;
    // Without a body, nothing is framed: the length goes, the other headers
    // (Content-Type among them) stay.
    if (!follow.body) remove_header(follow.headers, "Content-Length");
    if (!same_host_and_port(*first_url, next)) remove_header(follow.headers, "Host");
    remove_header(follow.headers, "Referer");
    if (!(core::ascii_lower(base.value.scheme) == "https" &&
          core::ascii_lower(next.scheme) == "http")) {
      follow.headers.push_back({"Referer", referer_for(base.value)});
    }
    current = std::move(follow);
    current_url = next.redacted_text();
  }
}

}  // namespace https

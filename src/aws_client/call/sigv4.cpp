/*
 * Computes AWS Signature Version 4 for an outgoing request. It builds the canonical request from
 * the method, normalised path, sorted query, signed headers and body hash, then hashes it into the
 * string to sign. That string is signed with a key derived from date, region, service and secret.
 * Signer caches each derived key as a keyed HMAC context behind a mutex, so later signatures with
 * the same inputs skip the four-step derivation. sign also writes X-Amz-Date, the security token
 * and Authorization onto the request.
 */
#include "aws_client/call/sigv4.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>
#include <utility>
#include <vector>

#include "aws_client/base/headers.h"
#include "aws_client/base/text.h"
#include "aws_client/base/url.h"
#include "core/text.h"

namespace aws::sigv4 {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Decodes only a complete %XX with two hex digits, so "a%2Fb" becomes "a/b". A "%4" at the end
    // or "%zz" is copied unchanged.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>((hi << 4) | lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// RFC 3986, section 5.2.4, with empty segments dropped as well.
std::string remove_dot_segments(std::string_view in) {
  std::vector<std::string_view> out;
  const bool absolute = !in.empty() && in.front() == '/';
  bool trailing_slash = false;
  // Trace of "/a/./b/../c//": a is kept, "." is dropped, b is popped by "..", c is kept, and the
  // empty segments are dropped. The final empty segment sets trailing_slash, giving "/a/c/".
  std::size_t pos = absolute ? 1 : 0;
  while (pos <= in.size()) {
    const std::size_t slash = in.find('/', pos);
    const std::size_t end = slash == std::string_view::npos ? in.size() : slash;
    const std::string_view seg = in.substr(pos, end - pos);
    const bool last = slash == std::string_view::npos;
    if (seg.empty() || seg == ".") {
      // Empty segments ("//") are redundant too.
      trailing_slash = last || trailing_slash;
    } else if (seg == "..") {
      // A ".." at the root stays at the root, so "/../a" gives "/a".
      if (!out.empty()) out.pop_back();
      trailing_slash = last;
    } else {
      out.push_back(seg);
      trailing_slash = false;
    }
    if (last) break;
    pos = slash + 1;
  }
  std::string path = absolute ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i != 0) path.push_back('/');
    path.append(out[i]);
  }
  // Restores a trailing slash the input ended with, without doubling a lone root "/".
  if (trailing_slash && (path.empty() || path.back() != '/')) path.push_back('/');
  return path;
}

// Fetched once: the implicit lookup of EVP_sha256() costs about as much as
// hashing a small request.
const EVP_MD* sha256_md() {
  // Function-local statics are initialised once, even when several threads arrive together.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

EVP_MAC* hmac_mac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

bool unsigned_header(std::string_view lowered) {
  return lowered == "authorization" || lowered == "user-agent" || lowered == "x-amzn-trace-id";
}

}  // namespace

// Two lowercase hex digits per byte, high nibble first.
std::string hex(const unsigned char* data, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 0x0F];
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, sha256_md(), nullptr);
  return hex(md, len);
}

std::array<unsigned char, 32> hmac_sha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  HMAC(sha256_md(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
  return out;
}

// Truncates to whole seconds and formats as UTC. sign takes the first eight characters as the
// scope date.
std::string amz_date(std::chrono::system_clock::time_point time) {
  const std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &utc);
  return buf;
}

std::string canonical_uri(std::string_view path) {
  // Empty paths, and paths that escape to nothing, both sign as "/".
  if (path.empty()) return "/";
  std::string out;
  append_percent_escaped(out, remove_dot_segments(path), true);
  if (out.empty()) out = "/";
  return out;
}

std::string canonical_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> params;
  std::size_t pos = 0;
  // Parts left empty by "&&" or a trailing "&" are skipped, and a name without "=" gets an empty
  // value. Each part is decoded and re-escaped so differently escaped inputs agree. Pairs then
  // sort by name, then value: "b=2&a=1&a=0" becomes "a=0&a=1&b=2".
  while (pos <= query.size()) {
    std::size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view part = query.substr(pos, amp - pos);
    if (!part.empty()) {
      const std::size_t eq = part.find('=');
      std::string name, value;
      append_percent_escaped(name, percent_decode(part.substr(0, eq)), false);
      if (eq != std::string_view::npos)
        append_percent_escaped(value, percent_decode(part.substr(eq + 1)), false);
      params.emplace_back(std::move(name), std::move(value));
    }
    pos = amp + 1;
  }
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out.push_back('&');
    out += name + "=" + value;
  }
  return out;
}

// Drops leading and trailing spaces and tabs and folds each inner run into one space. For example,
// "  a \t b  " becomes "a b".
std::string canonical_value(std::string_view value) {
  std::string out;
  bool blank = false;
  for (const char c : value) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

namespace {

std::string host_of(const Url& u) {
  std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  const bool default_port = (core::ascii_iequals(u.scheme, "https") && u.port == "443") ||
                            (core::ascii_iequals(u.scheme, "http") && u.port == "80");
  if (!u.port.empty() && !default_port) host += ":" + u.port;
  return host;
}

}  // namespace

core::Result<std::string> host_value(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed.ok()) return core::fail<std::string>(parsed.error);
  return {host_of(parsed.value), {}};
}

struct Signer::KeyedMac {
  EVP_MAC_CTX* ctx = nullptr;
  KeyedMac() = default;
  KeyedMac(const KeyedMac&) = delete;
  KeyedMac& operator=(const KeyedMac&) = delete;
  ~KeyedMac() { EVP_MAC_CTX_free(ctx); }

  // HMAC-SHA-256 of `data` under the key; a copy of the keyed context serves
  // each call, so one key serves many threads.
  std::array<unsigned char, 32> mac(std::string_view data) const {
    std::array<unsigned char, 32> out{};
    EVP_MAC_CTX* c = EVP_MAC_CTX_dup(ctx);
    std::size_t len = 0;
    if (c == nullptr ||
        EVP_MAC_update(c, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
        EVP_MAC_final(c, out.data(), &len, out.size()) != 1) {
      out.fill(0);  // only when libcrypto runs out of memory; the service refuses it
    }
    EVP_MAC_CTX_free(c);
    return out;
  }
};

std::shared_ptr<const Signer::KeyedMac> Signer::signing_key(std::string_view date,
                                                            std::string_view region,
                                                            std::string_view service,
                                                            std::string_view secret) {
  // NUL separators keep differently split fields apart. Region "ab" with service "c" and region
  // "a" with service "bc" get different ids.
  std::string id;
  id.reserve(date.size() + region.size() + service.size() + secret.size() + 3);
  id.append(date).push_back('\0');
  id.append(region).push_back('\0');
  id.append(service).push_back('\0');
  id.append(secret);
  {
    // The lock covers only the lookup, and derivation runs unlocked. Two threads that miss
    // together both derive, the later insert replaces the earlier entry, and derivations_ counts
    // both.
    std::lock_guard lock(mu_);
    if (auto it = keys_.find(id); it != keys_.end()) return it->second;
  }
  // Each step keys HMAC-SHA-256 with the previous result: secret, then date, region, service, and
  // finally the fixed "aws4_request" terminator.
  const std::string seed = "AWS4" + std::string(secret);
  auto k = hmac_sha256(seed, date);
  k = hmac_sha256({reinterpret_cast<const char*>(k.data()), k.size()}, region);
  k = hmac_sha256({reinterpret_cast<const char*>(k.data()), k.size()}, service);
  k = hmac_sha256({reinterpret_cast<const char*>(k.data()), k.size()}, "aws4_request");

  auto keyed = std::make_shared<KeyedMac>();
  keyed->ctx = EVP_MAC_CTX_new(hmac_mac());
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  if (keyed->ctx != nullptr) EVP_MAC_init(keyed->ctx, k.data(), k.size(), params);
  // The raw derived key is wiped once the context holds it; only the keyed context is cached.
  OPENSSL_cleanse(k.data(), k.size());

  std::lock_guard lock(mu_);
  ++derivations_;
  // Keys change once a day per region and secret: a small map suffices, and
  // emptying it when full drops yesterday's keys with the rest.
  if (keys_.size() >= kMaxKeys) keys_.clear();
  keys_.insert_or_assign(std::move(id), keyed);
  return keyed;
}

std::uint64_t Signer::derivations() const {
  std::lock_guard lock(mu_);
  return derivations_;
}

core::Result<Signed> Signer::sign(https::Request& request, const CredentialsValue& credentials,
                                  std::string_view service, std::string_view region,
                                  std::chrono::system_clock::time_point time) {
  auto parsed = parse_url(request.url);
  if (!parsed.ok()) return core::fail<Signed>(parsed.error);
  std::string host;
  // An explicit Host header takes precedence over the URL's host and is normalised like any other
  // value.
  if (auto given = https::find_header(request.headers, "Host")) {
    host = canonical_value(*given);
  } else {
    host = host_of(parsed.value);
  }

  Signed s;
  s.amz_date = amz_date(time);
  const std::string_view date = std::string_view(s.amz_date).substr(0, 8);
  s.scope =
      std::string(date) + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";

  // Set before the header list is gathered, so both are signed. A token left by an earlier attempt
  // is removed when the current credentials have none.
  set_header(request.headers, "X-Amz-Date", s.amz_date);
  if (!credentials.session_token.empty()) {
    set_header(request.headers, "X-Amz-Security-Token", credentials.session_token);
  } else {
    remove_header(request.headers, "X-Amz-Security-Token");
  }

  // Lower-cased names with their values, sorted by name and, for a repeated
  // name, kept in their order; "host" from the rule above.
  std::vector<std::pair<std::string, std::string_view>> headers;
  headers.reserve(request.headers.size() + 1);
  headers.emplace_back("host", host);
  for (const auto& h : request.headers) {
    std::string name = core::ascii_lower(h.name);
    // Host was added first, so any Host entry here is skipped. Authorization, user-agent and
    // x-amzn-trace-id are left out of the signature.
    if (name == "host" || unsigned_header(name)) continue;
    headers.emplace_back(std::move(name), h.value);
  }
  // A stable sort keeps repeated names in request order, which the comma join below depends on.
  std::stable_sort(headers.begin(), headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string& cr = s.canonical_request;
  cr.reserve(512);
  cr += request.method;
  cr += '\n';
  cr += canonical_uri(parsed.value.path);
  cr += '\n';
  cr += canonical_query(parsed.value.query);
  cr += '\n';
  // Repeated names become one line with their values joined by commas, and the name enters
  // signed_headers once. For example, x-a "1" and x-a " 2 " give "x-a:1,2".
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const std::string& name = headers[i].first;
    if (i == 0 || headers[i - 1].first != name) {
      if (i != 0) cr += '\n';
      cr += name;
      cr += ':';
      if (!s.signed_headers.empty()) s.signed_headers += ';';
      s.signed_headers += name;
    } else {
      cr += ',';
    }
    cr += canonical_value(headers[i].second);
  }
  // The first newline ends the last header line, and the second leaves the blank line before the
  // signed-header list.
  cr += '\n';
  cr += '\n';
  cr += s.signed_headers;
  cr += '\n';
  // A request with no body is hashed as the empty string.
  cr += sha256_hex(request.body ? std::string_view(*request.body) : std::string_view());

  // The scope date and the X-Amz-Date both come from s.amz_date, so they always name the same day.
  s.string_to_sign =
      std::string(kAlgorithm) + "\n" + s.amz_date + "\n" + s.scope + "\n" + sha256_hex(cr);
  const auto mac =
      signing_key(date, region, service, credentials.secret_access_key)->mac(s.string_to_sign);
  s.signature = hex(mac.data(), mac.size());

  // Authorization is excluded from the header list above, so signing the same request again
  // replaces this header without affecting the new signature.
  set_header(request.headers, "Authorization",
             std::string(kAlgorithm) + " Credential=" + credentials.access_key_id + "/" + s.scope +
                 ", SignedHeaders=" + s.signed_headers + ", Signature=" + s.signature);
  return {std::move(s), {}};
}

}  // namespace aws::sigv4

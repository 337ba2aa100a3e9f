// Signature Version 4 in its header form, for any service, region, method,
// URL, headers and body: the Step Functions calls and the STS AssumeRole
// calls of the credential sources both sign through here.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "aws_client/config/credentials.h"
#include "core/error.h"
#include "https_client/exchange.h"

namespace aws::sigv4 {

inline constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

// What one signing worked out; every part is also in the request's headers
// except the canonical request and the string to sign (kept for tests and
// tools). Holds no secret.
struct Signed {
  std::string amz_date;  // "20150830T123600Z"
  std::string scope;     // "20150830/us-east-1/service/aws4_request"
  std::string canonical_request;
  std::string string_to_sign;
  std::string signed_headers;  // "content-type;host;x-amz-date"
  std::string signature;       // lowercase hexadecimal
};

// Signs requests; keeps the derived signing keys, so that a signing costs one
// SHA-256 of the body, one of the canonical request and one HMAC. One signer
// may serve many threads.
class Signer {
 public:
  Signer() = default;
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  // Sets "X-Amz-Date", "X-Amz-Security-Token" (only for a non-empty session
  // token; removed otherwise) and "Authorization" on `request`, each replacing
  // any earlier value, and signs "host" and every other header the request
  // carries except "Authorization", "User-Agent" and "X-Amzn-Trace-Id". The
  // host value is the request's "Host" header when it has one, else the
  // URL's host with a port that is not the scheme's default. Fails only when
  // the URL does not parse.
  core::Result<Signed> sign(https::Request& request, const CredentialsValue& credentials,
                            std::string_view service, std::string_view region,
                            std::chrono::system_clock::time_point time);

  // Key derivations made so far (each one is four HMACs); for tests.
  std::uint64_t derivations() const;

 private:
  // An HMAC-SHA-256 context keyed with a derived signing key, copied for
  // each signature so that the key's own hashing is done once.
  struct KeyedMac;
  std::shared_ptr<const KeyedMac> signing_key(std::string_view date, std::string_view region,
                                              std::string_view service, std::string_view secret);

  static constexpr std::size_t kMaxKeys = 16;
  mutable std::mutex mu_;
  // (date, region, service, secret) joined by NUL bytes; never printed.
  std::map<std::string, std::shared_ptr<const KeyedMac>, std::less<>> keys_;
  std::uint64_t derivations_ = 0;
};

// The parts of the canonical request, exposed for tests.
std::string amz_date(std::chrono::system_clock::time_point time);
// The path with dot and empty segments removed and every byte but the unreserved ones
// and "/" percent-encoded (so an escape already in the path is encoded again);
// "/" for an empty path.
std::string canonical_uri(std::string_view path);
// Parameters decoded, encoded again strictly, sorted by name then value.
std::string canonical_query(std::string_view query);
// Leading and trailing blanks removed, inner runs of blanks made one space.
std::string canonical_value(std::string_view value);
// The host value signed for `url`: the host (IPv6 in brackets) and a port
// that is not the scheme's default (443 for https, 80 for http).
core::Result<std::string> host_value(std::string_view url);

// Lowercase hexadecimal SHA-256 and HMAC-SHA-256.
std::string sha256_hex(std::string_view data);
std::array<unsigned char, 32> hmac_sha256(std::string_view key, std::string_view data);
std::string hex(const unsigned char* data, std::size_t size);

}  // namespace aws::sigv4

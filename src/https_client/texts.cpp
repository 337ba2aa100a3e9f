/*
 * Builds the failure texts of texts.h that carry a variable part, each by joining fixed wording
 * with its arguments. Names and values that come from a request, a header or a location go through
 * quote(), so quotes, backslashes and control bytes show escaped. Numbers are written in decimal
 * by std::to_string. Every text must stay byte for byte as documented, because callers and tests
 * compare it exactly.
 */
#include "https_client/texts.h"

#include "https_client/url.h"

namespace https::texts {

std::string missing_location(int status) {
  return std::to_string(status) + " response missing Location header";
}

std::string bad_location(std::string_view location, std::string_view reader_error) {
  // Only the location is quoted; the reader's error is appended as it stands, after a colon and a
  // blank.
  return "failed to parse Location header " + quote(location) + ": " + std::string(reader_error);
}

std::string unsupported_proxy_scheme(std::string_view scheme) {
  return "unsupported proxy scheme " + quote(scheme);
}

std::string invalid_proxy_port(std::string_view port) {
  // The port is written unquoted, as the dial error form has it: "99999" gives "dial tcp: address
  // 99999: invalid port".
  return "dial tcp: address " + std::string(port) + ": invalid port";
}

std::string header_limit(long bytes) {
  return "answer headers exceed the limit of " + std::to_string(bytes) + " bytes";
}

std::string malformed_answer(std::string_view what) {
  std::string text = "malformed HTTP answer";
  // An empty `what` leaves the bare text with no empty parentheses.
  if (!what.empty()) text += " (" + std::string(what) + ")";
  return text;
}

std::string invalid_header_name(std::string_view name) {
  return "invalid header name " + quote(name);
}

std::string invalid_header_value(std::string_view name) {
  return "invalid value for header " + quote(name);
}

std::string unsupported_scheme(std::string_view scheme) {
  return "unsupported protocol scheme " + quote(scheme);
}

std::string tls_handshake_failed(std::string_view reason) {
  std::string text = "TLS handshake failed";
  // Without a reason the text ends at "failed", with no trailing colon.
  if (!reason.empty()) text += ": " + std::string(reason);
  return text;
}

std::string cert_no_roots(std::string_view load_error) {
  return "x509: failed to load system roots and no roots provided; " + std::string(load_error);
}

std::string cert_valid_for(std::string_view names, std::string_view host) {
  return "x509: certificate is valid for " + std::string(names) + ", not " + std::string(host);
}

std::string cert_no_names(std::string_view host) {
  return "x509: certificate is not valid for any names, but wanted to match " + std::string(host);
}

std::string cert_no_ip_sans(std::string_view host) {
  return "x509: cannot validate certificate for " + std::string(host) +
         " because it doesn't contain any IP SANs";
}

std::string cert_common_name_invalid(std::string_view common_name) {
  return "x509: Common Name is not a valid hostname: " + std::string(common_name);
}

std::string cert_failed(std::string_view detail) {
  return "x509: " + std::string(detail);
}

std::string socks_failed(std::string_view what) {
  return "socks5 proxy: " + std::string(what);
}

std::string stream_error(std::string_view error_name) {
  return "HTTP/2 stream closed by the server with error " + std::string(error_name);
}

std::string body_limit(bool decoded, std::size_t bytes) {
  // Only the leading words change with `decoded`; a limit of 1048576 reads "... exceeds the limit
  // of 1048576 bytes" either way.
  return std::string(decoded ? "decompressed answer body" : "answer body") +
         " exceeds the limit of " + std::to_string(bytes) + " bytes";
}

std::string transfer_failed(std::string_view detail) {
  return "transfer failed: " + std::string(detail);
}

}  // namespace https::texts

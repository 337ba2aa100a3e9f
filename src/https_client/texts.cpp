#include "https_client/texts.h"

#include "https_client/url.h"

namespace https::texts {

std::string missing_location(int status) {
  return std::to_string(status) + " response missing Location header";
}

std::string bad_location(std::string_view location, std::string_view reader_error) {
  return "failed to parse Location header " + quote(location) + ": " + std::string(reader_error);
}

std::string unsupported_proxy_scheme(std::string_view scheme) {
  return "unsupported proxy scheme " + quote(scheme);
}

std::string invalid_proxy_port(std::string_view port) {
  return "dial tcp: address " + std::string(port) + ": invalid port";
}

std::string header_limit(long bytes) {
  return "answer headers exceed the limit of " + std::to_string(bytes) + " bytes";
}

std::string malformed_answer(std::string_view what) {
  std::string text = "malformed HTTP answer";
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
  if (!reason.empty()) text += ": " + std::string(reason);
  return text;
}

std::string socks_failed(std::string_view what) {
  return "socks5 proxy: " + std::string(what);
}

std::string stream_error(std::string_view error_name) {
  return "HTTP/2 stream closed by the server with error " + std::string(error_name);
}

std::string transfer_failed(std::string_view detail) {
  return "transfer failed: " + std::string(detail);
}

}  // namespace https::texts

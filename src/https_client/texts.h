// The texts of this client's failures that the invoker and the log reader
// see after "Post <url>: ", and of its answer bodies' failures. Every one is
// exact, byte for byte: callers, tests and the README quote them. Some are
// fixed by the transport's contract (the redirect texts, "proxyconnect tcp: ",
// "unknown status code", the certificate checks' "x509: ..."), the others are
// this client's own plain wording. Built elsewhere are only the texts of
// failed system calls and lookups, by NetError (failure.h), and the URL
// reader's (url.h); what fills a text's blank here (a socks5 reply's
// meaning, what is malformed in an answer) is picked where it is read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace https::texts {

// ---- fixed by the contract ----

// Put before a failure to reach the proxy itself (its TCP connection, and
// its TLS for an https proxy).
inline constexpr char kProxyConnect[] = "proxyconnect tcp: ";
// A proxy's refusal of CONNECT whose status line has no reason text.
inline constexpr char kUnknownStatusCode[] = "unknown status code";
// The redirect limit.
inline constexpr char kStoppedAfterRedirects[] = "stopped after 10 redirects";
// "301 response missing Location header".
std::string missing_location(int status);
// "failed to parse Location header \"x\": <the reader's error>".
std::string bad_location(std::string_view location, std::string_view reader_error);
// Under CGI the HTTP proxy variable may come from a request: it is refused.
inline constexpr char kCgiProxyRefused[] = "refusing to use HTTP_PROXY value in CGI environment";

// ---- the proxy settings, when a proxy would be used ----

// "unsupported proxy scheme \"ftp\"".
std::string unsupported_proxy_scheme(std::string_view scheme);
inline constexpr char kNoProxyHost[] = "proxy URL has no host";
// "dial tcp: address 99999: invalid port".
std::string invalid_proxy_port(std::string_view port);

// ---- the connection's end ----

// The connection closed before any byte of an answer.
inline constexpr char kEof[] = "EOF";
// The connection closed inside an answer: its header block or its body.
inline constexpr char kUnexpectedEof[] = "unexpected EOF";

// ---- answers ----

// "answer headers exceed the limit of 102400 bytes".
std::string header_limit(long bytes);
// "malformed HTTP answer", or "malformed HTTP answer (what)".
std::string malformed_answer(std::string_view what);

// ---- requests ----

// "invalid header name \"X-A b\"".
std::string invalid_header_name(std::string_view name);
// "invalid value for header \"X-A\"".
std::string invalid_header_value(std::string_view name);
// "unsupported protocol scheme \"ftp\"".
std::string unsupported_scheme(std::string_view scheme);
inline constexpr char kInvalidUrl[] = "invalid URL";
// The transfer could not be handed to the connection machinery.
inline constexpr char kTransferNotStarted[] = "could not start the transfer";

// ---- TLS ----

inline constexpr char kTlsHandshakeTimeout[] = "TLS handshake timed out";
// "TLS handshake failed: wrong version number" (the TLS library's reason),
// or "TLS handshake failed" without one.
std::string tls_handshake_failed(std::string_view reason);
inline constexpr char kTlsClosed[] = "TLS handshake failed: connection closed";

// ---- certificates ----

inline constexpr char kCertUnknownAuthority[] = "x509: certificate signed by unknown authority";
inline constexpr char kCertExpired[] = "x509: certificate has expired or is not yet valid";
inline constexpr char kCertKeyUsage[] = "x509: certificate specifies an incompatible key usage";
// "x509: failed to load system roots and no roots provided; <the first
// error remembered>".
std::string cert_no_roots(std::string_view load_error);
// "x509: certificate is valid for a.example, b.example, not c.example".
std::string cert_valid_for(std::string_view names, std::string_view host);
// "x509: certificate is not valid for any names, but wanted to match x".
std::string cert_no_names(std::string_view host);
// "x509: cannot validate certificate for 10.0.0.1 because it doesn't contain
// any IP SANs".
std::string cert_no_ip_sans(std::string_view host);
// "x509: Common Name is not a valid hostname: -bad.example": only that name
// would have matched.
std::string cert_common_name_invalid(std::string_view common_name);
// A failed verification that libcurl reports in its own words.
std::string cert_failed(std::string_view detail);
// A TLS server that sent no certificate to verify.
inline constexpr char kNoServerCertificate[] = "tls: server sent no certificate";

// ---- the proxy's answer to CONNECT ----

inline constexpr char kConnectClosed[] =
    "the proxy closed the connection without answering CONNECT";
inline constexpr char kConnectMalformed[] = "malformed answer from the proxy to CONNECT";
inline constexpr char kConnectTimeout[] = "timed out waiting for the proxy's answer to CONNECT";

// ---- asking a socks5 proxy for the target ----

// "socks5 proxy: host unreachable" (what its reply said).
std::string socks_failed(std::string_view what);
// A proxy that did not open the way to the target for another reason.
inline constexpr char kProxyFailed[] = "the proxy did not open a tunnel to the target";

// ---- HTTP/2 ----

inline constexpr char kStreamRefused[] = "HTTP/2 stream refused by the server";
// "HTTP/2 stream closed by the server with error INTERNAL_ERROR".
std::string stream_error(std::string_view error_name);
inline constexpr char kHttp2Failure[] = "HTTP/2 protocol failure";

// ---- answer bodies ----

// "answer body exceeds the limit of 1048576 bytes", or with "decompressed"
// before it for a gzip body past the bound once decoded.
std::string body_limit(bool decoded, std::size_t bytes);
// A gzip body that cannot be decoded.
inline constexpr char kGzipInvalidHeader[] = "gzip: invalid header";
inline constexpr char kGzipInvalidChecksum[] = "gzip: invalid checksum";
inline constexpr char kFlateCorrupt[] = "flate: corrupt input";
inline constexpr char kGzipOutOfMemory[] = "gzip: out of memory";
// A gzip body cut inside a member is kUnexpectedEof.

// ---- the client itself ----

// Memory that a step of an exchange needed could not be had.
inline constexpr char kOutOfMemory[] = "out of memory";
// A fault in the client's own work for one exchange.
inline constexpr char kInternalFault[] = "internal failure in the HTTP client";
// libcurl's process-wide set-up failed (tried again at the next exchange).
inline constexpr char kSetupFailed[] = "the HTTP client library could not be set up";

// ---- anything else ----

// A failure of the transfer with no cause this client can name: libcurl's
// own words follow.
std::string transfer_failed(std::string_view detail);

}  // namespace https::texts

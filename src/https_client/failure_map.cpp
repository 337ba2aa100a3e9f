// How libcurl's and the system's failures read to the caller.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "https_client/client_impl.h"
#include "https_client/failure.h"

namespace https {

namespace {

core::Error proxyconnect(const core::Error& cause) {
  return proxy_connect_failure(cause);
}

// The errno behind libcurl's "Recv failure: <system text>" and
// "Send failure: <system text>"; 0 when the text names none.
int errno_in_text(const std::string& text) {
  for (const char* prefix : {"Recv failure: ", "Send failure: "}) {
    std::size_t at = text.find(prefix);
    if (at == std::string::npos) continue;
    std::string what = text.substr(at + std::strlen(prefix));
    for (int e = 1; e < 134; ++e) {
      if (what == std::strerror(e)) return e;
    }
  }
  return 0;
}

// libcurl's "Too large response headers: <size> > <limit>": the limit.
std::optional<long> header_limit(const std::string& text) {
  if (text.find("Too large response headers") == std::string::npos) return std::nullopt;
  std::size_t gt = text.rfind("> ");
  if (gt == std::string::npos) return std::nullopt;
  return std::strtol(text.c_str() + gt + 2, nullptr, 10);
}

core::Error header_limit_failure(long limit) {
  return core::make_error("net/http: server response headers exceeded " + std::to_string(limit) +
                          " bytes; aborted");
}

}  // namespace

// The call's own text comes first: by now the saved errno may be that of
// closing the dead connection (EPIPE) and no longer the reset a read saw.
core::Error dead_connection_failure(Transfer* t) {
  std::string detail = t->errbuf;
  int err = errno_in_text(detail);
  const char* op = "read";
  if (err != 0) {
    if (detail.find("Send failure: ") != std::string::npos) op = "write";
  } else {
    long os_errno = 0;
    curl_easy_getinfo(t->easy.get(), CURLINFO_OS_ERRNO, &os_errno);
    if (os_errno != EPIPE) err = static_cast<int>(os_errno);
  }
  if (err != 0) return NetError::syscall(op, t->local_addr + "->" + t->remote_addr, op, err);
  return core::make_error("EOF");
}

core::Error lookup_failed(const Transfer* t, const core::Error& cause) {
  return t->lookup_via_proxy ? proxyconnect(cause) : cause;
}

Unprocessed unprocessed_failure(const Transfer* t, CURLcode code) {
  if (t->headers_done || t->resend_refused || t->connect_refused || !t->verify_error.empty() ||
      t->handshake_timed_out) {
    return Unprocessed::no;
  }
  std::string_view detail = t->errbuf;
  if (detail.find("REFUSED_STREAM") != std::string_view::npos) return Unprocessed::refused;
  if (t->stream_id != 0) {
    auto it = t->impl->goaway_last.find(t->local_addr + "->" + t->remote_addr);
    if (it != t->impl->goaway_last.end() && it->second < t->stream_id) {
      return Unprocessed::refused;
    }
  }
  switch (code) {
    case CURLE_FAILED_INIT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      if (detail.find("send: no filter connected") != std::string_view::npos ||
          detail.find("Connection died, tried") != std::string_view::npos) {
        return Unprocessed::dead_connection;
      }
      return Unprocessed::no;
    default:
      return Unprocessed::no;
  }
}

core::Error Client::Impl::failure_for(Transfer* t, CURLcode code) {
  // Failures before the proxy connection stood (its TCP connection, and its
  // TLS for an https proxy) are the proxy's.
  bool proxy_up = t->proxy_hop_up;
  if (t->proxy && t->proxy->scheme != "https") {
    curl_off_t connected = 0;
    curl_easy_getinfo(t->easy.get(), CURLINFO_CONNECT_TIME_T, &connected);
    proxy_up = connected > 0;
  }
  auto proxy_hop = [&](const core::Error& e) {
    return t->proxy && !proxy_up && !t->in_request ? proxyconnect(e) : e;
  };
  if (t->handshake_timed_out) {
    core::Error e = client_timeout("net/http: TLS handshake timeout");
    return t->handshake_proxy ? proxyconnect(e) : e;
  }
  if (t->resend_refused) return t->resend_refused;
  if (t->connect_refused) return core::make_error(t->connect_reason);
  if (!t->verify_error.empty()) {
    core::Error e = core::make_error(t->verify_error);
    return t->verify_error_proxy ? proxyconnect(e) : e;
  }

  std::string detail = t->errbuf[0] != '\0' ? t->errbuf : curl_easy_strerror(code);
  // The system's error of the failed call: libcurl's text names it where
  // its saved errno may be an older one.
  int err = errno_in_text(detail);
  if (err == 0) {
    long os_errno = 0;
    curl_easy_getinfo(t->easy.get(), CURLINFO_OS_ERRNO, &os_errno);
    err = static_cast<int>(os_errno);
  }
  auto dial_addr = [&]() {
    // The address dialled (the first family's first, when all failed).
    if (!t->dialled.empty()) return t->dialled;
    char* ip = nullptr;
    long port = 0;
    curl_easy_getinfo(t->easy.get(), CURLINFO_PRIMARY_IP, &ip);
    curl_easy_getinfo(t->easy.get(), CURLINFO_PRIMARY_PORT, &port);
    if (ip != nullptr && ip[0] != '\0' && port != 0) return join_host_port(ip, port);
    if (t->proxy) return join_host_port(t->proxy->host, t->proxy->port);
    HostPort u = host_port(t->request->url);
    return join_host_port(u.host, u.port);
  };
  auto conn_addr = [&]() {
    if (!t->local_addr.empty()) return t->local_addr + "->" + t->remote_addr;
    char* lip = nullptr;
    long lport = 0;
    curl_easy_getinfo(t->easy.get(), CURLINFO_LOCAL_IP, &lip);
    curl_easy_getinfo(t->easy.get(), CURLINFO_LOCAL_PORT, &lport);
    std::string remote = dial_addr();
    if (lip != nullptr && lip[0] != '\0') return join_host_port(lip, lport) + "->" + remote;
    return remote;
  };

  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST: {
      return NetError::lookup(host_port(t->request->url).host, "no such host", false);
    }
    case CURLE_COULDNT_RESOLVE_PROXY:
      return proxyconnect(NetError::lookup(t->proxy ? t->proxy->host : "", "no such host", false));
    case CURLE_COULDNT_CONNECT:
      if (err == ETIMEDOUT) return proxy_hop(NetError::io_timeout("dial", dial_addr()));
      return proxy_hop(
          NetError::syscall("dial", dial_addr(), "connect", err != 0 ? err : ECONNREFUSED));
    case CURLE_OPERATION_TIMEDOUT:
      if (!t->in_request) return proxy_hop(NetError::io_timeout("dial", dial_addr()));
      return NetError::io_timeout("read", conn_addr());
    case CURLE_SEND_ERROR:
      if (err != 0) return proxy_hop(NetError::syscall("write", conn_addr(), "write", err));
      return proxy_hop(core::make_error("EOF"));
    case CURLE_RECV_ERROR:
      if (auto limit = header_limit(detail)) return header_limit_failure(*limit);
      if (err != 0) {
        const char* op = err == EPIPE ? "write" : "read";
        return proxy_hop(NetError::syscall(op, conn_addr(), op, err));
      }
      if (!t->in_request) return proxy_hop(core::make_error("EOF"));
      return core::make_error("net/http: " + detail);
    case CURLE_OUT_OF_MEMORY:
      // A single answer header line longer than libcurl takes.
      if (t->in_request && !t->headers_done) return header_limit_failure(CURL_MAX_HTTP_HEADER);
      return core::make_error("net/http: " + detail);
    case CURLE_GOT_NOTHING:
      return core::make_error("EOF");
    case CURLE_PARTIAL_FILE:
      return core::make_error("unexpected EOF");
    case CURLE_SSL_CONNECT_ERROR:
      if (err != 0) return proxy_hop(NetError::syscall("read", conn_addr(), "read", err));
      return proxy_hop(core::make_error("tls: " + detail));
    case CURLE_PEER_FAILED_VERIFICATION:
      return proxy_hop(core::make_error("x509: " + detail));
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
      if (t->in_request)
        return core::make_error("net/http: malformed HTTP response (" + detail + ")");
      return core::make_error("unsupported protocol scheme \"" + scheme_of(t->request->url) + "\"");
    case CURLE_URL_MALFORMAT:
      return core::make_error("invalid URL: " + detail);
    case CURLE_PROXY:
      return proxyconnect(core::make_error(detail));
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      if (err != 0) return NetError::syscall("read", conn_addr(), "read", err);
      return core::make_error("http2: " + detail);
    case CURLE_SEND_FAIL_REWIND:
      return core::make_error("EOF");
    case CURLE_WRITE_ERROR:
    default:
      return core::make_error("net/http: " + detail);
  }
}

}  // namespace https

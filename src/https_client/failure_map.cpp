// How libcurl's and the system's failures read to the caller.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "https_client/client_impl.h"
#include "https_client/failure.h"
#include "https_client/texts.h"
#include "https_client/url.h"

namespace https {

namespace {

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
  return core::make_error(texts::header_limit(limit));
}

// What libcurl found wrong with an answer, in this client's words; empty
// when its text names nothing known.
std::string_view malformed_what(std::string_view detail) {
  if (detail.find("response code") != std::string_view::npos) return "bad status code";
  if (detail.find("HTTP version") != std::string_view::npos ||
      detail.find("HTTP/0.9") != std::string_view::npos) {
    return "no status line";
  }
  if (detail.find("without colon") != std::string_view::npos) return "header line without a colon";
  return {};
}

// A TLS handshake that failed: the TLS library's reason where libcurl's
// text carries one ("error:0A00010B:SSL routines::wrong version number"),
// or the connection's end.
core::Error tls_failure(std::string_view detail) {
  std::size_t at = detail.find("error:");
  if (at != std::string_view::npos) {
    std::string_view reason = detail.substr(at);
    std::size_t colon = reason.rfind(':');
    reason = reason.substr(colon + 1);
    while (!reason.empty() && reason.back() == ' ') reason.remove_suffix(1);
    if (!reason.empty()) return core::make_error(texts::tls_handshake_failed(reason));
  }
  if (detail.find("SSL_ERROR_SYSCALL") != std::string_view::npos) {
    return core::make_error(texts::kTlsClosed);
  }
  return core::make_error(texts::tls_handshake_failed(""));
}

// libcurl's "HTTP/2 stream 1 was not closed cleanly: INTERNAL_ERROR (err 2)":
// the error's name.
core::Error http2_failure(std::string_view detail) {
  constexpr std::string_view kCleanly = "not closed cleanly: ";
  std::size_t at = detail.find(kCleanly);
  if (at != std::string_view::npos) {
    std::string_view name = detail.substr(at + kCleanly.size());
    name = name.substr(0, name.find(' '));
    if (!name.empty()) return core::make_error(texts::stream_error(name));
  }
  return core::make_error(texts::kHttp2Failure);
}

// A proxy's failure to open the way to the target: a socks5 proxy's by its
// reply.
core::Error socks_failure(CURLproxycode why) {
  const char* what = nullptr;
  switch (why) {
    case CURLPX_REPLY_GENERAL_SERVER_FAILURE:
      what = "general failure";
      break;
    case CURLPX_REPLY_NOT_ALLOWED:
      what = "connection not allowed by its rules";
      break;
    case CURLPX_REPLY_NETWORK_UNREACHABLE:
      what = "network unreachable";
      break;
    case CURLPX_REPLY_HOST_UNREACHABLE:
      what = "host unreachable";
      break;
    case CURLPX_REPLY_CONNECTION_REFUSED:
      what = "connection refused";
      break;
    case CURLPX_REPLY_TTL_EXPIRED:
      what = "TTL expired";
      break;
    case CURLPX_REPLY_COMMAND_NOT_SUPPORTED:
      what = "command not supported";
      break;
    case CURLPX_REPLY_ADDRESS_TYPE_NOT_SUPPORTED:
      what = "address type not supported";
      break;
    case CURLPX_NO_AUTH:
    case CURLPX_USER_REJECTED:
    case CURLPX_REQUEST_FAILED:
      what = "authentication failed";
      break;
    default:
      return core::make_error(texts::kProxyFailed);
  }
  return core::make_error(texts::socks_failed(what));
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
  return core::make_error(texts::kEof);
}

core::Error unsent_failure(Transfer* t) {
  if (t->refused_seen) return core::make_error(texts::kStreamRefused);
  return dead_connection_failure(t);
}

core::Error lookup_failed(const Transfer* t, const core::Error& cause) {
  return t->proxy ? proxy_connect_failure(cause) : cause;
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
  // Failures before the proxy hop stood (its TCP connection, and its TLS
  // for an https proxy) are the proxy's; asking it for the target, and the
  // target's own TLS, come after.
  auto proxy_hop = [&](const core::Error& e) {
    return t->proxy && !t->proxy_hop_up && !t->in_request ? proxy_connect_failure(e) : e;
  };
  // CONNECT went out and its answer had not ended.
  bool awaiting_connect = t->connect_sent && !t->connect_answered && !t->in_request;
  if (t->handshake_timed_out) {
    core::Error e = client_timeout(std::string(texts::kTlsHandshakeTimeout));
    return t->handshake_proxy ? proxy_connect_failure(e) : e;
  }
  if (t->resend_refused) return t->resend_refused;
  if (t->unsent_cause) return t->unsent_cause;
  if (t->connect_refused) return core::make_error(t->connect_reason);
  if (t->connect_malformed) return core::make_error(texts::kConnectMalformed);
  if (t->malformed_status_line) {
    return core::make_error(
        texts::malformed_answer("status line " + quote(*t->malformed_status_line)));
  }
  if (!t->verify_error.empty()) {
    core::Error e = core::make_error(t->verify_error);
    return t->verify_error_proxy ? proxy_connect_failure(e) : e;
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
      return proxy_connect_failure(
          NetError::lookup(t->proxy ? t->proxy->host : "", "no such host", false));
    case CURLE_COULDNT_CONNECT:
      if (err == ETIMEDOUT) return proxy_hop(NetError::io_timeout("dial", dial_addr()));
      return proxy_hop(
          NetError::syscall("dial", dial_addr(), "connect", err != 0 ? err : ECONNREFUSED));
    case CURLE_OPERATION_TIMEDOUT:
      if (awaiting_connect) return client_timeout(std::string(texts::kConnectTimeout));
      if (!t->in_request) return proxy_hop(NetError::io_timeout("dial", dial_addr()));
      return NetError::io_timeout("read", conn_addr());
    case CURLE_SEND_ERROR:
      if (err != 0) return proxy_hop(NetError::syscall("write", conn_addr(), "write", err));
      return proxy_hop(core::make_error(texts::kEof));
    case CURLE_RECV_ERROR:
      if (auto limit = header_limit(detail)) return header_limit_failure(*limit);
      if (err != 0) {
        const char* op = err == EPIPE ? "write" : "read";
        return proxy_hop(NetError::syscall(op, conn_addr(), op, err));
      }
      if (awaiting_connect) return core::make_error(texts::kConnectClosed);
      if (!t->in_request) return proxy_hop(core::make_error(texts::kEof));
      return core::make_error(texts::transfer_failed(detail));
    case CURLE_OUT_OF_MEMORY:
      // A single answer header line longer than libcurl takes.
      if (t->in_request && !t->headers_done) return header_limit_failure(CURL_MAX_HTTP_HEADER);
      return core::make_error(texts::transfer_failed(detail));
    case CURLE_GOT_NOTHING:
      // Nothing but an interim answer counts as nothing to libcurl.
      if (t->cur_status != 0) return core::make_error(texts::kUnexpectedEof);
      return core::make_error(texts::kEof);
    case CURLE_PARTIAL_FILE:
      return core::make_error(texts::kUnexpectedEof);
    case CURLE_SSL_CONNECT_ERROR:
      if (err != 0) return proxy_hop(NetError::syscall("read", conn_addr(), "read", err));
      return proxy_hop(tls_failure(detail));
    case CURLE_PEER_FAILED_VERIFICATION:
      return proxy_hop(core::make_error(texts::cert_failed(detail)));
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
      if (t->in_request) return core::make_error(texts::malformed_answer(malformed_what(detail)));
      if (awaiting_connect) return core::make_error(texts::kConnectMalformed);
      return core::make_error(texts::unsupported_scheme(scheme_of(t->request->url)));
    case CURLE_URL_MALFORMAT:
      return core::make_error(texts::kInvalidUrl);
    case CURLE_PROXY: {
      long why = 0;
      curl_easy_getinfo(t->easy.get(), CURLINFO_PROXY_ERROR, &why);
      return proxy_hop(socks_failure(static_cast<CURLproxycode>(why)));
    }
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      if (err != 0) return NetError::syscall("read", conn_addr(), "read", err);
      return http2_failure(detail);
    case CURLE_SEND_FAIL_REWIND:
      return core::make_error(texts::kEof);
    case CURLE_WRITE_ERROR:
    default:
      return core::make_error(texts::transfer_failed(detail));
  }
}

}  // namespace https

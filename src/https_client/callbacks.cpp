// The libcurl callbacks of a transfer: they read the answer as it arrives,
// follow its connection and attempts, and verify the servers' certificates.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "core/text.h"
#include "https_client/client_impl.h"
#include "https_client/status_text.h"
#include "https_client/texts.h"
#include "https_client/verify.h"

namespace https {

namespace {

constexpr auto kHandshakeTimeout = std::chrono::seconds(10);

int on_verify(X509_STORE_CTX* store_ctx, void* arg);

// A status line as this client reads it: "HTTP/" and a version, blanks,
// three digits, then a blank and the reason, if any.
struct StatusLine {
  bool ok = false;
  bool http2 = false;
  int status = 0;
  bool has_reason = false;
  std::string_view reason;
};

StatusLine read_status_line(std::string_view line) {
  StatusLine s;
  if (line.substr(0, 5) != "HTTP/") return s;
  std::size_t i = line.find(' ');
  if (i == std::string_view::npos) return s;
  s.http2 = line.substr(5, i - 5) == "2";
  while (i < line.size() && line[i] == ' ') ++i;
  if (line.size() - i < 3) return s;
  for (std::size_t k = i; k < i + 3; ++k) {
    if (line[k] < '0' || line[k] > '9') return s;
    s.status = s.status * 10 + (line[k] - '0');
  }
  i += 3;
  s.ok = true;
  if (i < line.size() && line[i] == ' ') {
    s.has_reason = true;
    s.reason = line.substr(i + 1);
  }
  return s;
}

// OpenSSL's C frames must not be unwound either: a fault fails the check and
// its transfer.
int guarded_on_verify(X509_STORE_CTX* store_ctx, void* arg) noexcept {
  Transfer* t = static_cast<Transfer::Hop*>(arg)->transfer;
  try {
    return on_verify(store_ctx, arg);
  } catch (const std::bad_alloc&) {
    t->stop(t->impl->out_of_memory);
  } catch (...) {
    t->stop(t->impl->internal_fault);
  }
  X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

}  // namespace

size_t on_header(char* data, size_t size, size_t count, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::size_t len = size * count;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  bool connect_answer = !t->in_request && t->tunnel;

  if (t->at_status_line) {
    t->at_status_line = false;
    StatusLine s = read_status_line(line);
    if (connect_answer) {
      // The proxy's answer to CONNECT: only 200 opens the tunnel. Anything
      // else ends the transfer here, and the connection is closed.
      if (!s.ok) {
        t->connect_malformed = true;
        return 0;
      }
      t->connect_reason = std::string(s.reason);
      if (s.status != 200) {
        t->connect_refused = true;
        if (!s.has_reason) t->connect_reason = std::string(texts::kUnknownStatusCode);
        return 0;
      }
      return len;
    }
    // libcurl has read this status line by now, and takes some that are
    // not HTTP (it reads "http/1.1 503 x" as 200). The answer's status is
    // the one both readings agree on; otherwise there is no answer.
    long code = 0;
    curl_easy_getinfo(t->easy.get(), CURLINFO_RESPONSE_CODE, &code);
    if (!s.ok || s.status < 100 || code != s.status) {
      t->malformed_status_line = std::string(line.substr(0, 200));
      return 0;
    }
    t->cur_status = s.status;
    t->cur_reason = std::string(s.reason);
    if (!s.has_reason || s.http2) t->cur_reason = standard_reason(t->cur_status);
    t->cur_headers.clear();
    return len;
  }

  if (connect_answer) {  // the CONNECT answer's headers
    if (line.empty()) {
      t->at_status_line = true;
      t->connect_answered = true;
    }
    return len;
  }
  if (t->headers_done) return len;  // trailers

  if (line.empty()) {
    t->at_status_line = true;
    if (t->cur_status >= 100 && t->cur_status < 200) return len;  // an interim answer
    t->headers_done = true;
    t->answer.status = t->cur_status;
    t->answer.status_text = std::move(t->cur_reason);
    t->answer.headers = std::move(t->cur_headers);
    if (t->added_gzip) {
      auto ce = find_header(t->answer.headers, "Content-Encoding");
      if (ce && core::ascii_iequals(core::trim(*ce), "gzip")) {
        t->gunzip.emplace();
        auto& hs = t->answer.headers;
        hs.erase(std::remove_if(hs.begin(), hs.end(),
                                [](const Header& h) {
                                  return core::ascii_iequals(h.name, "Content-Encoding") ||
                                         core::ascii_iequals(h.name, "Content-Length");
                                }),
                 hs.end());
      }
    }
    return len;
  }

  if ((line.front() == ' ' || line.front() == '\t') && !t->cur_headers.empty()) {
    // A folded continuation of the previous header.
    t->cur_headers.back().value += " ";
    t->cur_headers.back().value += std::string(core::trim(line));
    return len;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->cur_headers.push_back(
      Header{std::string(line.substr(0, colon)), std::string(core::trim(line.substr(colon + 1)))});
  return len;
}

size_t on_body(char* data, size_t size, size_t count, void* p) {
  return take_body(static_cast<Transfer*>(p), data, size * count);
}

// The body is handed to libcurl in memory, which it sends again without
// rewinding; on_prereq decides whether a new attempt may go. Should libcurl
// ask to rewind all the same: over HTTP/2 that is a refused stream (or one
// the server's GOAWAY left unprocessed) and may go again; over HTTP/1.1 a
// POST that was written in part must never be sent again.
int on_seek(void* p, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(p);
  if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_FAIL;
  if (!t->last_attempt_h2) {
    t->resend_refused = dead_connection_failure(t);
    return CURL_SEEKFUNC_FAIL;
  }
  return CURL_SEEKFUNC_OK;
}

// Called once per attempt, when its connection is ready and before anything
// of the request is sent.
int on_prereq(void* p, char* primary_ip, char* local_ip, int primary_port, int local_port) {
  auto* t = static_cast<Transfer*>(p);
  t->in_request = true;
  t->at_status_line = true;
  t->handshake_deadline.reset();
  ++t->attempts;
  if (t->attempts > 1 && !t->last_attempt_h2) {
    // libcurl sends again over HTTP/1.1: a reused connection died before
    // any answer byte. Allowed only when nothing of the request had been
    // written (a written body is caught by on_seek before this).
    curl_off_t written = 0;
    curl_easy_getinfo(t->easy.get(), CURLINFO_REQUEST_SIZE, &written);
    if (written > 0) {
      t->resend_refused = dead_connection_failure(t);
      return CURL_PREREQFUNC_ABORT;
    }
  }
  if (t->attempts > 1) {
    // libcurl's own re-send, on a connection it had on hand: it counts
    // with the client's, and only the first re-send goes at once.
    if (!resend_may_go_at_once(*t)) {
      t->unsent_cause = unsent_failure(t);
      return CURL_PREREQFUNC_ABORT;
    }
    ++t->resends;
  }
  t->refused_seen = false;
  t->local_addr = join_host_port(local_ip, local_port);
  t->remote_addr = join_host_port(primary_ip, primary_port);
  t->last_attempt_h2 = false;
  t->stream_id = 0;
  if (t->new_connection) {
    // An earlier connection with these addresses is gone.
    t->impl->goaway_last.erase(t->local_addr + "->" + t->remote_addr);
    t->new_connection = false;
  }
  if (t->https_target) {
    curl_tlssessioninfo* info = nullptr;
    if (curl_easy_getinfo(t->easy.get(), CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK &&
        info != nullptr && info->backend == CURLSSLBACKEND_OPENSSL && info->internals != nullptr) {
      const unsigned char* alpn = nullptr;
      unsigned int alpn_len = 0;
      SSL_get0_alpn_selected(static_cast<SSL*>(info->internals), &alpn, &alpn_len);
      t->last_attempt_h2 = alpn_len == 2 && std::memcmp(alpn, "h2", 2) == 0;
    }
  }
  // Over HTTP/2, libcurl names the request's stream and the server's GOAWAY
  // only in its informational lines (on_debug): whether a failed request was
  // processed depends on them.
  curl_easy_setopt(t->easy.get(), CURLOPT_VERBOSE, t->last_attempt_h2 ? 1L : 0L);
  return CURL_PREREQFUNC_OK;
}

int on_debug(CURL* /*easy*/, curl_infotype type, char* data, size_t size, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string_view line(data, size);
  if (type == CURLINFO_HEADER_OUT) {
    // CONNECT goes out once the connection to the proxy stands, its TLS
    // included.
    if (t->tunnel && !t->in_request && line.substr(0, 8) == "CONNECT ") {
      t->connect_sent = true;
      t->proxy_hop_up = true;
    }
    return 0;
  }
  if (type != CURLINFO_TEXT) return 0;
  constexpr std::string_view kStream = "Using Stream ID: ";
  constexpr std::string_view kGoaway = "last_stream=";
  constexpr std::string_view kConnected = "Connected to ";
  if (line.substr(0, kConnected.size()) == kConnected) {
    // The TCP connection of the first hop stands: for an http or socks5
    // proxy, that is the whole of connecting to it.
    if (t->proxy && t->proxy->scheme != "https" && !t->in_request) t->proxy_hop_up = true;
  } else if (line.substr(0, 14) == "REFUSED_STREAM") {
    t->refused_seen = true;
  } else if (line.substr(0, kStream.size()) == kStream) {
    t->stream_id = static_cast<std::uint32_t>(
        std::strtoul(std::string(line.substr(kStream.size(), 16)).c_str(), nullptr, 10));
  } else if (line.find("GOAWAY") != std::string_view::npos) {
    std::size_t at = line.find(kGoaway);
    if (at == std::string_view::npos || t->local_addr.empty()) return 0;
    auto& goaway = t->impl->goaway_last;
    if (goaway.size() >= 1024) goaway.clear();  // bounded; stale entries only
    goaway[t->local_addr + "->" + t->remote_addr] = static_cast<std::uint32_t>(
        std::strtoul(std::string(line.substr(at + kGoaway.size(), 16)).c_str(), nullptr, 10));
  }
  return 0;
}

// Called for each new socket: a new connection begins for this transfer, so
// what follows is its proxy's answer (if any) and its TLS hops from the first.
int on_socket(void* p, curl_socket_t /*fd*/, curlsocktype /*purpose*/) {
  auto* t = static_cast<Transfer*>(p);
  // After a send, a new connection means that libcurl sends the request
  // again by itself. Where that re-send must wait, it is stopped here,
  // before the connection costs anything, and the client makes it in time.
  if (t->attempts > 0 && !resend_may_go_at_once(*t)) {
    t->unsent_cause = unsent_failure(t);
    return CURL_SOCKOPT_ERROR;
  }
  t->in_request = false;
  t->connect_sent = false;
  t->connect_answered = false;
  t->proxy_hop_up = false;
  t->at_status_line = true;
  // Through a proxy, libcurl's informational lines tell which hop of the
  // new connection stands (on_debug).
  if (t->proxy) curl_easy_setopt(t->easy.get(), CURLOPT_VERBOSE, 1L);
  t->tls_contexts = 0;
  t->new_connection = true;
  return CURL_SOCKOPT_OK;
}

CURLcode on_ssl_ctx(CURL* /*easy*/, void* ssl_ctx, void* p) {
  auto* t = static_cast<Transfer*>(p);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // An idle pooled connection need not keep its record buffers (about
  // 34 KiB): they come back with the next record.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // A new connection through an https proxy makes two TLS contexts, the
  // proxy's first; a direct one makes the target's only.
  bool https_proxy = t->proxy && t->proxy->scheme == "https";
  bool proxy_hop = https_proxy && (!t->https_target || t->tls_contexts == 0);
  ++t->tls_contexts;
  Transfer::Hop* hop = &t->hops[proxy_hop ? 0 : 1];
  hop->transfer = t;
  hop->proxy = proxy_hop;
  SSL_CTX_set_cert_verify_callback(ctx, guarded_on_verify, hop);
  // The handshake gets its own time-out, apart from the connect time-out.
  t->handshake_deadline = Clock::now() + kHandshakeTimeout;
  t->handshake_proxy = proxy_hop;
  if (std::find(t->impl->handshaking.begin(), t->impl->handshaking.end(), t) ==
      t->impl->handshaking.end()) {
    t->impl->handshaking.push_back(t);
  }
  return CURLE_OK;
}

namespace {

int on_verify(X509_STORE_CTX* store_ctx, void* arg) {
  auto* hop = static_cast<Transfer::Hop*>(arg);
  Transfer* t = hop->transfer;
  if (!hop->proxy && t->target_host.empty()) t->target_host = host_port(t->request->url).host;
  const std::string& host = hop->proxy ? t->proxy->host : t->target_host;
  X509* leaf = X509_STORE_CTX_get0_cert(store_ctx);
  std::string error;
  if (leaf == nullptr) {
    error = texts::kNoServerCertificate;
  } else {
    error = verify_server(t->impl->roots(), leaf, X509_STORE_CTX_get0_untrusted(store_ctx), host);
  }
  if (error.empty()) return 1;
  t->verify_error = std::move(error);
  t->verify_error_proxy = hop->proxy;
  X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

}  // namespace

}  // namespace https

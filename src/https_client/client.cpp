#include "https_client/client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/text.h"
#include "https_client/failure.h"
#include "https_client/proxy.h"
#include "https_client/redirect.h"
#include "https_client/url.h"
#include "https_client/verify.h"

namespace https {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kConnectTimeoutMs = 30000;
constexpr long kHappyEyeballsMs = 300;
constexpr long kKeepAliveSeconds = 30;
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr long kIdleSeconds = 90;
constexpr long kMaxIdleConnections = 100;
constexpr long kMaxIdlePerDestination = 2;
// Easy handles kept for the next transfers. Each keeps its receive and
// upload buffers (16 and 64 KiB once used), so a burst's handles are not
// all kept: a few spare cover one call at a time and small bursts.
constexpr std::size_t kMostSpareHandles = 8;
// Waits before the transport's own re-sends of a request that never reached
// the server: the first goes at once.
constexpr int kResendWaits[] = {0, 1, 2, 4, 8, 16, 32};
constexpr int kMaxResends = static_cast<int>(std::size(kResendWaits));
// Streams one HTTP/2 connection may carry before another connection is
// opened, unless the server announces fewer.
constexpr long kMaxStreamsPerConnection = 1000;
// The product token that CONNECT requests carry.
constexpr const char* kConnectUserAgent = "User-Agent: sfn-starter-http-client/1.1";

bool starts_with_i(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && core::ascii_iequals(s.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// "host:port", with brackets around an IPv6 address.
std::string join_host_port(std::string_view host, long port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = std::string(host);
  }
  return out + ":" + std::to_string(port);
}

// The reason phrase HTTP/2 leaves out.
const char* standard_reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// The host (without brackets) and port of a request URL, for certificate
// checks and failure texts.
struct HostPort {
  std::string host;
  long port = 0;
};

HostPort host_port(const std::string& url) {
  HostPort hp;
  auto parsed = parse_url(url);
  if (!parsed.ok()) return hp;
  hp.host = parsed.value.host;
  if (!parsed.value.port.empty()) {
    hp.port = std::strtol(parsed.value.port.c_str(), nullptr, 10);
  } else {
    hp.port = core::ascii_lower(parsed.value.scheme) == "https" ? 443 : 80;
  }
  return hp;
}

std::string scheme_of(const std::string& url) {
  std::size_t colon = url.find(':');
  return colon == std::string::npos ? std::string() : url.substr(0, colon);
}

core::Error proxyconnect(const core::Error& cause) {
  return proxy_connect_failure(cause);
}

// Decodes a gzip answer body as it arrives, member after member.
class Gunzip {
 public:
  Gunzip() = default;
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;
  ~Gunzip() {
    if (init_) inflateEnd(&zs_);
  }

  // Appends the decoded bytes to `out`; false with `error()` set on bad input.
  bool feed(const char* data, std::size_t len, std::string& out) {
    if (!error_.empty()) return false;
    if (len == 0) return true;
    seen_input_ = true;
    if (!init_) {
      std::memset(&zs_, 0, sizeof zs_);
      if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) return fail("gzip: out of memory");
      init_ = true;
    }
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    zs_.avail_in = static_cast<uInt>(len);
    char buf[16384];
    while (zs_.avail_in > 0) {
      if (member_done_) {
        // Another member follows the last one.
        inflateReset(&zs_);
        member_done_ = false;
      }
      zs_.next_out = reinterpret_cast<Bytef*>(buf);
      zs_.avail_out = sizeof buf;
      int rc = inflate(&zs_, Z_NO_FLUSH);
      out.append(buf, sizeof buf - zs_.avail_out);
      if (rc == Z_STREAM_END) {
        member_done_ = true;
        continue;
      }
      if (rc == Z_OK) continue;
      if (rc == Z_BUF_ERROR && zs_.avail_in == 0) break;
      const char* msg = zs_.msg != nullptr ? zs_.msg : "";
      if (std::strcmp(msg, "incorrect header check") == 0 ||
          std::strcmp(msg, "unknown compression method") == 0 ||
          std::strcmp(msg, "unknown header flags set") == 0) {
        return fail("gzip: invalid header");
      }
      if (std::strcmp(msg, "incorrect data check") == 0 ||
          std::strcmp(msg, "incorrect length check") == 0) {
        return fail("gzip: invalid checksum");
      }
      return fail("flate: corrupt input");
    }
    return true;
  }

  // At the end of the body: a member cut short is an error; no bytes at all
  // is an empty body.
  bool finish() {
    if (!error_.empty()) return false;
    if (seen_input_ && !member_done_) return fail("unexpected EOF");
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  z_stream zs_{};
  bool init_ = false;
  bool member_done_ = false;
  bool seen_input_ = false;
  std::string error_;
};

}  // namespace

// What an easy handle's options depend on beyond the transfer itself.
struct EasyShape {
  std::shared_ptr<const ProxyChoice> proxy;  // compared by identity: choices are cached
  std::string method;
  bool https_target = false;
  bool body = false;
  bool operator==(const EasyShape& o) const {
    return proxy == o.proxy && method == o.method && https_target == o.https_target &&
           body == o.body;
  }
};

// A handle back from a transfer, with the shape its options were set for.
// Only a handle whose transfer succeeded at its first attempt is used again
// as it is: libcurl counts its re-sends on the handle across transfers, and
// only curl_easy_reset clears that count.
struct SpareEasy {
  CURL* easy = nullptr;
  EasyShape shape;
  bool reusable = false;
};

// One request in flight. The exchange's thread owns it; every callback below
// runs on the thread that drives the multi handle at that moment.
struct Transfer {
  std::uint64_t id = 0;
  Client::Impl* impl = nullptr;
  const Request* request = nullptr;
  core::ContextPtr ctx;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::shared_ptr<const ProxyChoice> proxy;  // null: no proxy
  EasyShape shape;                           // what the easy handle was configured for
  bool tunnel = false;
  bool https_target = false;
  bool added_gzip = false;
  std::string target_host;  // for the certificate check, filled at first need
  char errbuf[CURL_ERROR_SIZE] = {};

  // Attempts libcurl makes for this request (it re-sends on a dead reused
  // connection and on refused HTTP/2 streams).
  int attempts = 0;
  bool last_attempt_h2 = false;
  std::string local_addr, remote_addr;  // of the current attempt's connection
  core::Error resend_refused;
  // The transport's own re-sends of this request, and when the next one
  // waiting goes.
  int resends = 0;
  std::optional<Clock::time_point> resend_at;
  // HTTP/2: the current attempt's stream, and whether it opened a connection.
  std::uint32_t stream_id = 0;
  bool new_connection = false;
  bool fresh_connect = false;  // the next attempt must not take a pooled connection

  // The answer as it arrives.
  bool in_request = false;  // status lines before this are the proxy's CONNECT answer
  int connect_status = 0;
  std::string connect_reason;
  bool connect_refused = false;
  int cur_status = 0;
  std::string cur_reason;
  Headers cur_headers;
  bool headers_done = false;
  Answer answer;
  std::optional<Gunzip> gunzip;

  // TLS: one verification target per hop (an https proxy, then the target).
  struct Hop {
    Transfer* transfer = nullptr;
    bool proxy = false;
  } hops[2];
  int tls_contexts = 0;
  std::string verify_error;
  bool verify_error_proxy = false;
  bool proxy_hop_up = false;
  std::optional<Clock::time_point> handshake_deadline;
  bool handshake_proxy = false;
  bool handshake_timed_out = false;

  bool canceled = false;
  core::Error failure;
  // Guarded by Impl::mu. `done`: the transfer is over. `lead`: the thread
  // that drove the multi handle passed it on to this transfer's thread. The
  // exchange's thread sleeps on the condition variable meanwhile.
  std::condition_variable cv;
  bool done = false;
  bool lead = false;
};

struct Client::Impl {
  explicit Impl(ClientOptions o) : options(std::move(o)) {
    if (options.env == nullptr) options.env = &core::process_environment();
  }
  ~Impl() { stop(); }

  ClientOptions options;
  std::mutex setup_mu;
  bool started = false;
  bool bundle_transport = false;

  // Roots: the bundle's, built at the first exchange, or the system's, loaded
  // at the first verification.
  std::shared_ptr<const TrustStore> bundle_roots;
  std::once_flag system_once;
  std::once_flag proxy_once;
  ProxySettings proxy_settings;
  // The choice per target URL (the settings never change once read), so
  // that a call does not parse its URL and walk the no-proxy list again.
  std::mutex proxy_mu;
  std::unordered_map<std::string, std::shared_ptr<const ProxyChoice>> proxy_choices;
  std::shared_ptr<const TrustStore> system_roots;

  CURLM* multi = nullptr;
  curl_slist* connect_headers = nullptr;

  // One exchange's thread at a time drives the multi handle (the runner):
  // the first caller that finds no runner becomes it, and when its own
  // transfer is over it passes the handle on to the thread of another
  // transfer still in flight. A lone exchange thus runs its transfer on its
  // own thread, with no hand-off to another thread and back.
  std::mutex mu;
  std::vector<Transfer*> to_start;
  std::vector<std::uint64_t> to_cancel;
  bool running = false;

  // The runner only.
  std::unordered_map<std::uint64_t, Transfer*> active;
  std::vector<Transfer*> handshaking;
  std::vector<SpareEasy> spare_easy;
  std::vector<Transfer*> resend_waiting;
  std::minstd_rand resend_jitter{std::random_device{}()};
  std::unordered_set<std::string> destinations;
  // The last stream that the server's GOAWAY on a connection (by its
  // addresses) said it may process.
  std::unordered_map<std::string, std::uint32_t> goaway_last;
  std::atomic<std::uint64_t> next_id{1};

  void start();
  void stop();
  void drive(Transfer* own, bool handed_on);
  EasyShape shape_of(const Transfer& t) const;
  void configure(CURL* e, const Transfer* t);
  void begin(Transfer* t);
  void finish(Transfer* t, CURLcode code);
  bool resend(Transfer* t, CURLcode code);
  void start_due_resends();
  void limit_pool();
  void complete(Transfer* t);
  void check_handshakes();
  core::Error failure_for(Transfer* t, CURLcode code);
  const TrustStore& roots();
  core::Result<std::shared_ptr<const ProxyChoice>> choose_proxy(const std::string& url);
  core::Result<Answer> send(const Request& request, const core::ContextPtr& ctx);
};

namespace {

size_t on_header(char* data, size_t size, size_t count, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::size_t len = size * count;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    // A status line: "HTTP/1.1 200 OK" or "HTTP/2 200".
    std::size_t sp = line.find(' ');
    int status = 0;
    std::string_view reason;
    bool has_reason = false;
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      std::size_t i = 0;
      while (i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9') {
        status = status * 10 + (rest[i] - '0');
        ++i;
      }
      if (i < rest.size() && rest[i] == ' ') {
        reason = rest.substr(i + 1);
        has_reason = true;
      }
    }
    if (!t->in_request && t->tunnel) {
      // The proxy's answer to CONNECT: only 200 opens the tunnel.
      t->connect_status = status;
      t->connect_reason = has_reason ? std::string(reason) : std::string();
      if (status >= 200 && status != 200) {
        t->connect_refused = true;
        if (!has_reason) t->connect_reason = "unknown status code";
        return 0;  // ends the transfer; the connection is closed
      }
      return len;
    }
    t->cur_status = status;
    t->cur_reason = std::string(reason);
    if (!has_reason || (line.size() >= 6 && line.substr(0, 6) == "HTTP/2")) {
      t->cur_reason = standard_reason(status);
    }
    t->cur_headers.clear();
    return len;
  }

  if (!t->in_request && t->tunnel) return len;  // the CONNECT answer's headers
  if (t->headers_done) return len;              // trailers

  if (line.empty()) {
    if (t->cur_status >= 100 && t->cur_status < 200) return len;  // an interim answer
    t->headers_done = true;
    t->answer.status = t->cur_status;
    t->answer.status_text = std::move(t->cur_reason);
    t->answer.headers = std::move(t->cur_headers);
    if (t->added_gzip) {
      auto ce = find_header(t->answer.headers, "Content-Encoding");
      if (ce && core::ascii_iequals(trim(*ce), "gzip")) {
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
    t->cur_headers.back().value += std::string(trim(line));
    return len;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->cur_headers.push_back(
      Header{std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
  return len;
}

size_t on_body(char* data, size_t size, size_t count, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::size_t len = size * count;
  if (t->gunzip) {
    if (!t->gunzip->feed(data, len, t->answer.body)) return 0;  // fails the read
    return len;
  }
  t->answer.body.append(data, len);
  return len;
}

int errno_in_text(const std::string& text);

// What the failed attempt saw when libcurl wants to send its request again:
// the failure of the call on its connection that failed, or the connection's
// end. The call's own text comes first: by now the saved errno may be that
// of closing the dead connection (EPIPE) and no longer the reset a read saw.
core::Error dead_connection_failure(Transfer* t) {
  std::string detail = t->errbuf;
  int err = errno_in_text(detail);
  const char* op = "read";
  if (err != 0) {
    if (detail.find("Send failure: ") != std::string::npos) op = "write";
  } else {
    long os_errno = 0;
    curl_easy_getinfo(t->easy, CURLINFO_OS_ERRNO, &os_errno);
    if (os_errno != EPIPE) err = static_cast<int>(os_errno);
  }
  if (err != 0) return NetError::syscall(op, t->local_addr + "->" + t->remote_addr, op, err);
  return core::make_error("EOF");
}

// A failure in which nothing of the request reached the server: the
// connection libcurl chose had died before the request went out on it, the
// server's GOAWAY named an earlier stream than the request's, or its HTTP/2
// streams were refused until libcurl gave up re-sending.
// A connection that died unnoticed may still be on offer: the re-send
// then asks for a new one. After a GOAWAY or a refusal libcurl itself takes
// no new request to that connection, and re-sends may share a new one.
enum class Unprocessed { no, refused, dead_connection };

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
  t->handshake_deadline.reset();
  ++t->attempts;
  if (t->attempts > 1 && !t->last_attempt_h2) {
    // libcurl sends again over HTTP/1.1: a reused connection died before
    // any answer byte. Allowed only when nothing of the request had been
    // written (a written body is caught by on_seek before this).
    curl_off_t written = 0;
    curl_easy_getinfo(t->easy, CURLINFO_REQUEST_SIZE, &written);
    if (written > 0) {
      t->resend_refused = dead_connection_failure(t);
      return CURL_PREREQFUNC_ABORT;
    }
  }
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
    if (curl_easy_getinfo(t->easy, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info != nullptr &&
        info->backend == CURLSSLBACKEND_OPENSSL && info->internals != nullptr) {
      const unsigned char* alpn = nullptr;
      unsigned int alpn_len = 0;
      SSL_get0_alpn_selected(static_cast<SSL*>(info->internals), &alpn, &alpn_len);
      t->last_attempt_h2 = alpn_len == 2 && std::memcmp(alpn, "h2", 2) == 0;
    }
  }
  // Over HTTP/2, libcurl names the request's stream and the server's GOAWAY
  // only in its informational lines (on_debug): whether a failed request was
  // processed depends on them.
  curl_easy_setopt(t->easy, CURLOPT_VERBOSE, t->last_attempt_h2 ? 1L : 0L);
  return CURL_PREREQFUNC_OK;
}

int on_debug(CURL* /*easy*/, curl_infotype type, char* data, size_t size, void* p) {
  if (type != CURLINFO_TEXT) return 0;
  auto* t = static_cast<Transfer*>(p);
  std::string_view line(data, size);
  constexpr std::string_view kStream = "Using Stream ID: ";
  constexpr std::string_view kGoaway = "last_stream=";
  if (line.substr(0, kStream.size()) == kStream) {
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

int on_verify(X509_STORE_CTX* store_ctx, void* arg);

// Called for each new socket: a new connection begins for this transfer, so
// what follows is its proxy's answer (if any) and its TLS hops from the first.
int on_socket(void* p, curl_socket_t /*fd*/, curlsocktype /*purpose*/) {
  auto* t = static_cast<Transfer*>(p);
  t->in_request = false;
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
  SSL_CTX_set_cert_verify_callback(ctx, on_verify, hop);
  // The handshake gets its own time-out, apart from the connect time-out.
  t->handshake_deadline = Clock::now() + kHandshakeTimeout;
  t->handshake_proxy = proxy_hop;
  if (std::find(t->impl->handshaking.begin(), t->impl->handshaking.end(), t) ==
      t->impl->handshaking.end()) {
    t->impl->handshaking.push_back(t);
  }
  return CURLE_OK;
}

int on_verify(X509_STORE_CTX* store_ctx, void* arg) {
  auto* hop = static_cast<Transfer::Hop*>(arg);
  Transfer* t = hop->transfer;
  if (!hop->proxy && t->target_host.empty()) t->target_host = host_port(t->request->url).host;
  const std::string& host = hop->proxy ? t->proxy->host : t->target_host;
  X509* leaf = X509_STORE_CTX_get0_cert(store_ctx);
  std::string error;
  if (leaf == nullptr) {
    error = "tls: server sent no certificate";
  } else {
    error = verify_server(t->impl->roots(), leaf, X509_STORE_CTX_get0_untrusted(store_ctx), host);
  }
  if (error.empty()) {
    if (hop->proxy) t->proxy_hop_up = true;
    return 1;
  }
  t->verify_error = std::move(error);
  t->verify_error_proxy = hop->proxy;
  X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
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

bool valid_header_name(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127 || c == ':') return false;
  }
  return true;
}

bool valid_header_value(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

}  // namespace

const TrustStore& Client::Impl::roots() {
  if (bundle_roots) return *bundle_roots;
  std::call_once(system_once, [this] { system_roots = TrustStore::system(*options.env); });
  return *system_roots;
}

core::Result<std::shared_ptr<const ProxyChoice>> Client::Impl::choose_proxy(
    const std::string& url) {
  // The proxy variables are read once, at the first exchange.
  std::call_once(proxy_once, [this] { proxy_settings = ProxySettings::from_env(*options.env); });
  if (!proxy_settings.http_proxy && !proxy_settings.https_proxy) return {};
  {
    std::lock_guard<std::mutex> lock(proxy_mu);
    auto it = proxy_choices.find(url);
    if (it != proxy_choices.end()) {
      core::Result<std::shared_ptr<const ProxyChoice>> r;
      r.value = it->second;
      return r;
    }
  }
  auto target = parse_url(url);
  if (!target.ok()) return {};  // libcurl names what is wrong with it
  auto choice = proxy_for(proxy_settings, target.value);
  if (choice.error) return core::fail<std::shared_ptr<const ProxyChoice>>(choice.error);
  core::Result<std::shared_ptr<const ProxyChoice>> r;
  if (choice.value) r.value = std::make_shared<const ProxyChoice>(std::move(*choice.value));
  std::lock_guard<std::mutex> lock(proxy_mu);
  // Bounded: URLs that differ in path or query each take an entry.
  if (proxy_choices.size() >= 256) proxy_choices.clear();
  proxy_choices.emplace(url, r.value);
  return r;
}

void Client::Impl::start() {
  std::lock_guard<std::mutex> lock(setup_mu);
  if (started) return;
  static std::once_flag global_once;
  std::call_once(global_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (options.bundle) {
    bundle_transport = true;
    bundle_roots = TrustStore::from_roots(*options.bundle);
  }
  multi = curl_multi_init();
  limit_pool();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, kMaxStreamsPerConnection);
  connect_headers = curl_slist_append(nullptr, kConnectUserAgent);
  // libcurl's own "Proxy-Connection: Keep-Alive" is left out.
  connect_headers = curl_slist_append(connect_headers, "Proxy-Connection:");
  started = true;
}

void Client::Impl::stop() {
  // Every exchange has returned by now: nothing drives the handle.
  std::lock_guard<std::mutex> lock(setup_mu);
  if (!started) return;
  for (const SpareEasy& s : spare_easy) curl_easy_cleanup(s.easy);
  spare_easy.clear();
  curl_multi_cleanup(multi);
  curl_slist_free_all(connect_headers);
  started = false;
}

void Client::Impl::drive(Transfer* own, bool handed_on) {
  std::vector<Transfer*> starts;
  std::vector<std::uint64_t> cancels;
  // The thread that passed the handle on had just run it: wait for news
  // first (a transfer added since makes the wait end at once). Running
  // curl_multi_perform again at once would only walk every transfer for
  // nothing.
  bool perform = !handed_on;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu);
      starts.swap(to_start);
      cancels.swap(to_cancel);
    }
    for (Transfer* t : starts) begin(t);
    starts.clear();
    for (std::uint64_t id : cancels) {
      auto it = active.find(id);
      if (it == active.end()) continue;
      Transfer* t = it->second;
      t->canceled = true;
      finish(t, CURLE_ABORTED_BY_CALLBACK);
    }
    cancels.clear();
    // Only this thread sets `done` on its own transfer.
    if (own->done) break;

    if (perform) {
      limit_pool();
      int running_handles = 0;
      curl_multi_perform(multi, &running_handles);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        void* priv = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
        finish(static_cast<Transfer*>(priv), msg->data.result);
      }
    }
    perform = true;
    check_handshakes();
    start_due_resends();
    if (own->done) break;

    int wait_ms = 3600 * 1000;
    auto now = Clock::now();
    for (Transfer* t : handshaking) {
      if (!t->handshake_deadline) continue;
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*t->handshake_deadline - now)
              .count() +
          1;
      wait_ms = static_cast<int>(std::clamp<long long>(left, 0, wait_ms));
    }
    for (Transfer* t : resend_waiting) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*t->resend_at - now).count() + 1;
      wait_ms = static_cast<int>(std::clamp<long long>(left, 0, wait_ms));
    }
    curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
  }

  // Pass the handle on to the thread of a transfer still in flight, if any.
  std::lock_guard<std::mutex> lock(mu);
  Transfer* next = nullptr;
  if (!to_start.empty()) {
    next = to_start.front();
  } else if (!active.empty()) {
    next = active.begin()->second;
  }
  running = next != nullptr;
  if (next != nullptr) {
    next->lead = true;
    next->cv.notify_one();
  }
}

void Client::Impl::check_handshakes() {
  if (handshaking.empty()) return;
  auto now = Clock::now();
  std::vector<Transfer*> expired;
  handshaking.erase(std::remove_if(handshaking.begin(), handshaking.end(),
                                   [&](Transfer* t) {
                                     if (!t->handshake_deadline) return true;
                                     if (*t->handshake_deadline > now) return false;
                                     expired.push_back(t);
                                     return true;
                                   }),
                    handshaking.end());
  for (Transfer* t : expired) {
    t->handshake_timed_out = true;
    finish(t, CURLE_OPERATION_TIMEDOUT);
  }
}

EasyShape Client::Impl::shape_of(const Transfer& t) const {
  const Request& req = *t.request;
  EasyShape shape;
  shape.proxy = t.proxy;
  shape.method = req.method;
  shape.https_target = t.https_target;
  shape.body =
      req.method != "GET" && req.method != "HEAD" &&
      (req.body != nullptr || req.method == "POST" || req.method == "PUT" || req.method == "PATCH");
  return shape;
}

// The options every transfer of this shape shares; set on a handle once.
void Client::Impl::configure(CURL* e, const Transfer* t) {
  const Request& req = *t->request;
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);

  // Connections.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(e, CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, kHappyEyeballsMs);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleSeconds);
  curl_easy_setopt(e, CURLOPT_DNS_CACHE_TIMEOUT, 0L);

  // TLS, for the target and an https proxy alike.
  // TLS 1.0 at least, TLS 1.2 at most (CURL_SSLVERSION_MAX_TLSv1_2).
  long versions = static_cast<long>(CURL_SSLVERSION_TLSv1_0) |
                  (static_cast<long>(CURL_SSLVERSION_TLSv1_2) << 16);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, versions);
  curl_easy_setopt(e, CURLOPT_PROXY_SSLVERSION, versions);
  curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
  // Chain and name are checked in on_verify, with this client's rules and
  // texts; libcurl only sees its result.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
  if (bundle_transport) {
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_SSL_ENABLE_ALPN, 0L);
  } else {
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // Concurrent first requests wait for one connection to learn whether it
    // multiplexes, instead of each opening its own.
    if (t->https_target) curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  }

  // The proxy, always set so that libcurl reads no proxy variable itself.
  if (t->proxy) {
    curl_easy_setopt(e, CURLOPT_PROXY, t->proxy->curl_proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    if (t->proxy->has_credentials) {
      curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, t->proxy->user.c_str());
      curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, t->proxy->password.c_str());
      curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    }
    if (t->tunnel) {
      curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L);
      curl_easy_setopt(e, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
      curl_easy_setopt(e, CURLOPT_PROXYHEADER, connect_headers);
    }
  } else {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  }

  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    bool with_body =
        req.body != nullptr || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    if (with_body) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
    }
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, on_seek);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, on_socket);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_prereq);
  curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, on_debug);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
}

void Client::Impl::begin(Transfer* t) {
  EasyShape shape = shape_of(*t);
  CURL* e = nullptr;
  // A handle last used for the same kind of request keeps its options:
  // only what belongs to this transfer is set again.
  auto same = std::find_if(spare_easy.rbegin(), spare_easy.rend(),
                           [&](const SpareEasy& s) { return s.reusable && s.shape == shape; });
  if (same != spare_easy.rend()) {
    e = same->easy;
    spare_easy.erase(std::next(same).base());
  } else {
    if (!spare_easy.empty()) {
      e = spare_easy.back().easy;
      spare_easy.pop_back();
      curl_easy_reset(e);
    } else {
      e = curl_easy_init();
    }
    configure(e, t);
  }
  t->easy = e;
  t->shape = std::move(shape);
  const Request& req = *t->request;

  curl_easy_setopt(e, CURLOPT_PRIVATE, t);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, t);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  if (t->shape.body) {
    // In memory, not through a read callback: a small body goes out in the
    // same write as the request's head. The request outlives the transfer,
    // so libcurl need not copy it.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body ? req.body->data() : "");
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(req.body ? req.body->size() : 0));
  }
  curl_easy_setopt(e, CURLOPT_SEEKDATA, t);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, t);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
  curl_easy_setopt(e, CURLOPT_DEBUGDATA, t);
  curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);  // on_prereq turns it on for HTTP/2
  // A re-send never goes out on a connection that was on hand before.
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, t->fresh_connect ? 1L : 0L);

  if (destinations.size() * kMaxIdlePerDestination < kMaxIdleConnections) {
    HostPort hp = host_port(req.url);
    destinations.insert(core::ascii_lower(scheme_of(req.url)) + " " +
                        (t->proxy ? t->proxy->curl_proxy : std::string()) + " " +
                        join_host_port(hp.host, hp.port));
  }
  active.emplace(t->id, t);
  CURLMcode mc = curl_multi_add_handle(multi, e);
  if (mc != CURLM_OK) {
    t->failure = core::make_error(std::string("net/http: ") + curl_multi_strerror(mc));
    finish(t, CURLE_FAILED_INIT);
  }
}

void Client::Impl::finish(Transfer* t, CURLcode code) {
  auto it = active.find(t->id);
  if (it == active.end()) return;
  handshaking.erase(std::remove(handshaking.begin(), handshaking.end(), t), handshaking.end());
  if (!t->canceled && code != CURLE_OK && t->easy != nullptr && resend(t, code)) return;
  active.erase(it);
  resend_waiting.erase(std::remove(resend_waiting.begin(), resend_waiting.end(), t),
                       resend_waiting.end());

  if (t->canceled) {
    t->failure = t->ctx->err();
    if (!t->failure) t->failure = core::canceled_error();
  }
  bool in_body = t->headers_done && !t->canceled;
  if (code == CURLE_OK && t->gunzip && !t->gunzip->finish()) {
    t->answer.body_error = core::make_error(t->gunzip->error());
  } else if (code != CURLE_OK && !t->failure) {
    if (in_body && t->gunzip && !t->gunzip->error().empty()) {
      t->answer.body_error = core::make_error(t->gunzip->error());
    } else {
      core::Error cause = failure_for(t, code);
      if (in_body) {
        t->answer.body_error = cause;
      } else {
        t->failure = cause;
      }
    }
  } else if (t->canceled && t->headers_done) {
    // The context ended while the body was read: the answer stands with
    // what had arrived and the context's error.
    t->answer.body_error = t->failure;
    t->failure = core::Error();
  }

  if (t->easy != nullptr) {
    curl_multi_remove_handle(multi, t->easy);
    if (spare_easy.size() < kMostSpareHandles) {
      bool reusable = code == CURLE_OK && !t->failure && t->attempts == 1 && t->resends == 0;
      spare_easy.push_back(SpareEasy{t->easy, std::move(t->shape), reusable});
    } else {
      curl_easy_cleanup(t->easy);
    }
    t->easy = nullptr;
  }
  complete(t);
}

// A request that never reached the server goes again: at once, then after
// growing waits; a connection that died unnoticed is not taken again for it.
// False when the failure stands.
bool Client::Impl::resend(Transfer* t, CURLcode code) {
  if (t->resends >= kMaxResends) return false;
  Unprocessed why = unprocessed_failure(t, code);
  if (why == Unprocessed::no) return false;
  t->fresh_connect = why == Unprocessed::dead_connection;
  curl_multi_remove_handle(multi, t->easy);
  if (spare_easy.size() < kMostSpareHandles) {
    spare_easy.push_back(SpareEasy{t->easy, std::move(t->shape), false});
  } else {
    curl_easy_cleanup(t->easy);
  }
  t->easy = nullptr;

  t->errbuf[0] = '\0';
  t->attempts = 0;
  t->last_attempt_h2 = false;
  t->local_addr.clear();
  t->remote_addr.clear();
  t->in_request = false;
  t->connect_status = 0;
  t->connect_reason.clear();
  t->cur_status = 0;
  t->cur_reason.clear();
  t->cur_headers.clear();
  t->answer = Answer{};
  t->gunzip.reset();
  t->tls_contexts = 0;
  t->proxy_hop_up = false;
  t->handshake_deadline.reset();
  t->stream_id = 0;

  int wait = kResendWaits[t->resends++];
  if (wait == 0) {
    begin(t);
    return true;
  }
  // Lengthened at random by less than a tenth, in whole seconds.
  std::uniform_real_distribution<double> tenth(0.0, 0.1);
  auto seconds = static_cast<long>(wait * (1.0 + tenth(resend_jitter)));
  t->resend_at = Clock::now() + std::chrono::seconds(seconds);
  resend_waiting.push_back(t);
  return true;
}

// libcurl's cache limit counts connections in use as well as idle ones, and
// when a returned connection finds the cache full the oldest idle one goes.
// Connections in use are not limited, so the cache may hold one per transfer
// in flight on top of the idle allowance: 2 per destination, 100 in all.
void Client::Impl::limit_pool() {
  auto idle = std::min<long>(
      kMaxIdleConnections,
      kMaxIdlePerDestination * std::max<long>(1, static_cast<long>(destinations.size())));
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(active.size()) + idle);
}

void Client::Impl::start_due_resends() {
  if (resend_waiting.empty()) return;
  auto now = Clock::now();
  std::vector<Transfer*> due;
  resend_waiting.erase(std::remove_if(resend_waiting.begin(), resend_waiting.end(),
                                      [&](Transfer* t) {
                                        if (*t->resend_at > now) return false;
                                        due.push_back(t);
                                        return true;
                                      }),
                       resend_waiting.end());
  for (Transfer* t : due) {
    t->resend_at.reset();
    begin(t);
  }
}

void Client::Impl::complete(Transfer* t) {
  // Notified under the lock: once its thread sees `done` it may destroy `t`.
  std::lock_guard<std::mutex> lock(mu);
  t->done = true;
  t->cv.notify_one();
}

core::Error Client::Impl::failure_for(Transfer* t, CURLcode code) {
  // Failures before the proxy connection stood (its TCP connection, and its
  // TLS for an https proxy) are the proxy's.
  bool proxy_up = t->proxy_hop_up;
  if (t->proxy && t->proxy->scheme != "https") {
    curl_off_t connected = 0;
    curl_easy_getinfo(t->easy, CURLINFO_CONNECT_TIME_T, &connected);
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
    curl_easy_getinfo(t->easy, CURLINFO_OS_ERRNO, &os_errno);
    err = static_cast<int>(os_errno);
  }
  auto dial_addr = [&]() {
    char* ip = nullptr;
    long port = 0;
    curl_easy_getinfo(t->easy, CURLINFO_PRIMARY_IP, &ip);
    curl_easy_getinfo(t->easy, CURLINFO_PRIMARY_PORT, &port);
    if (ip != nullptr && ip[0] != '\0' && port != 0) return join_host_port(ip, port);
    if (t->proxy) return join_host_port(t->proxy->host, t->proxy->port);
    HostPort u = host_port(t->request->url);
    return join_host_port(u.host, u.port);
  };
  auto conn_addr = [&]() {
    if (!t->local_addr.empty()) return t->local_addr + "->" + t->remote_addr;
    char* lip = nullptr;
    long lport = 0;
    curl_easy_getinfo(t->easy, CURLINFO_LOCAL_IP, &lip);
    curl_easy_getinfo(t->easy, CURLINFO_LOCAL_PORT, &lport);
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

core::Result<Answer> Client::Impl::send(const Request& req, const core::ContextPtr& ctx) {
  auto fail_with = [&](core::Error cause) {
    return core::fail<Answer>(
        core::Error(std::make_shared<TransportFailure>(req.method, req.url, std::move(cause))));
  };
  if (ctx->done()) return fail_with(ctx->err());

  Transfer t;
  t.impl = this;
  t.request = &req;
  t.ctx = ctx;
  t.id = next_id.fetch_add(1, std::memory_order_relaxed);
  t.https_target = starts_with_i(req.url, "https://");

  // Which proxy, if any: none for a request marked direct.
  if (!req.direct && (t.https_target || starts_with_i(req.url, "http://"))) {
    auto choice = choose_proxy(req.url);
    if (choice.error) return fail_with(choice.error);
    t.proxy = std::move(choice.value);
    if (t.proxy) t.tunnel = t.https_target && t.proxy->scheme != "socks5";
  }

  // Headers as given, then the client's own: its gzip offer, and the removal
  // of libcurl's defaults that this client does not send.
  bool has_accept = false, has_expect = false, has_ctype = false, has_ae = false, has_range = false;
  for (const auto& h : req.headers) {
    if (!valid_header_name(h.name)) {
      curl_slist_free_all(t.headers);
      return fail_with(core::make_error("net/http: invalid header field name \"" + h.name + "\""));
    }
    if (!valid_header_value(h.value)) {
      curl_slist_free_all(t.headers);
      return fail_with(
          core::make_error("net/http: invalid header field value for \"" + h.name + "\""));
    }
    has_accept |= core::ascii_iequals(h.name, "Accept");
    has_expect |= core::ascii_iequals(h.name, "Expect");
    has_ctype |= core::ascii_iequals(h.name, "Content-Type");
    has_ae |= core::ascii_iequals(h.name, "Accept-Encoding");
    has_range |= core::ascii_iequals(h.name, "Range");
    // An empty value is sent as "Name;" (libcurl drops "Name:").
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t.headers = curl_slist_append(t.headers, line.c_str());
  }
  if (!has_ae && !has_range && req.method != "HEAD") {
    t.headers = curl_slist_append(t.headers, "Accept-Encoding: gzip");
    t.added_gzip = true;
  }
  if (!has_accept) t.headers = curl_slist_append(t.headers, "Accept:");
  if (!has_expect) t.headers = curl_slist_append(t.headers, "Expect:");
  if (!has_ctype) t.headers = curl_slist_append(t.headers, "Content-Type:");

  start();
  bool lead = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    to_start.push_back(&t);
    lead = !running;
    running = true;
  }

  // The context's end only queues the cancel and wakes the runner.
  std::uint64_t id = t.id;
  core::Context::WakeupId wake = ctx->on_done([this, id] {
    {
      std::lock_guard<std::mutex> lock(mu);
      to_cancel.push_back(id);
    }
    curl_multi_wakeup(multi);
  });
  if (lead) {
    drive(&t, false);
  } else {
    curl_multi_wakeup(multi);
    bool handed_on = false;
    {
      std::unique_lock<std::mutex> lock(mu);
      t.cv.wait(lock, [&t] { return t.done || t.lead; });
      handed_on = !t.done;
    }
    if (handed_on) drive(&t, true);
  }
  if (wake != 0) ctx->remove_wakeup(wake);
  curl_slist_free_all(t.headers);

  if (t.failure) return fail_with(t.failure);
  core::Result<Answer> r;
  r.value = std::move(t.answer);
  return r;
}

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Client::~Client() = default;

bool Client::install_bundle(std::shared_ptr<const RootSet> bundle) {
  std::lock_guard<std::mutex> lock(impl_->setup_mu);
  if (impl_->started) return false;
  impl_->options.bundle = std::move(bundle);
  return true;
}

core::Result<Answer> Client::send_one(const Request& request, const core::ContextPtr& ctx) {
  return impl_->send(request, ctx);
}

core::Result<Answer> Client::exchange(const Request& request, const core::ContextPtr& ctx) {
  return follow_redirects(request, ctx, [this](const Request& r, const core::ContextPtr& c) {
    return impl_->send(r, c);
  });
}

Client& process_client() {
  // Never destroyed: exchanges may run on other threads until the process ends.
  static Client* client = new Client(ClientOptions{});
  return *client;
}

void install_bundle(std::shared_ptr<const RootSet> bundle) {
  process_client().install_bundle(std::move(bundle));
}

}  // namespace https

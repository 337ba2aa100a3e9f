#include "https_client/client.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/text.h"
#include "https_client/client_impl.h"
#include "https_client/failure.h"
#include "https_client/proxy.h"
#include "https_client/redirect.h"
#include "https_client/texts.h"
#include "https_client/url.h"
#include "https_client/verify.h"

namespace https {

namespace {

constexpr long kHappyEyeballsMs = 300;
constexpr long kKeepAliveSeconds = 30;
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

// Takes a transfer off one of the loop's lists.
void drop(std::vector<Transfer*>& list, Transfer* t) noexcept {
  list.erase(std::remove(list.begin(), list.end(), t), list.end());
}

// libcurl's process-wide set-up, tried again at the next exchange when it
// fails.
bool global_init() {
  static std::mutex mu;
  static bool done = false;
  std::lock_guard<std::mutex> lock(mu);
  if (!done) done = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return done;
}

// The system's error for making a socket pair now; 0 when it can be made.
int socket_pair_errno() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return errno;
  close(fds[0]);
  close(fds[1]);
  return 0;
}

bool starts_with_i(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && core::ascii_iequals(s.substr(0, prefix.size()), prefix);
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

void append_header(HeaderList& list, const char* line) {
  curl_slist* grown = curl_slist_append(list.get(), line);
  if (grown == nullptr) return;
  static_cast<void>(list.release());
  list.reset(grown);
}

const TrustStore& Client::Impl::roots() {
  if (bundle_roots) return *bundle_roots;
  std::lock_guard<std::mutex> lock(system_roots_mu);
  if (!system_roots) system_roots = TrustStore::system(*options.env);
  return *system_roots;
}

core::Result<std::shared_ptr<const ProxyChoice>> Client::Impl::choose_proxy(
    const std::string& url) {
  {
    std::lock_guard<std::mutex> lock(proxy_mu);
    // The proxy variables are read once, at the first exchange; never
    // written again, they are read without the lock from then on.
    if (!proxy_settings_read) {
      proxy_settings = ProxySettings::from_env(*options.env);
      proxy_settings_read = true;
    }
    if (!proxy_settings.http_proxy && !proxy_settings.https_proxy) return {};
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

// Sets the client up at its first exchange. What cannot be made now (the
// descriptors are used up, say) fails this exchange and is tried again at
// the next one: the client never runs without what it needs.
core::Error Client::Impl::start() {
  std::lock_guard<std::mutex> lock(setup_mu);
  if (started) return {};
  if (!global_init()) return core::make_error("the HTTP client library could not be set up");
  if (options.bundle && !bundle_roots) {
    bundle_transport = true;
    bundle_roots = TrustStore::from_roots(*options.bundle);
  }
  spare_easy.reserve(kMostSpareHandles);  // put_back then never allocates
  // libcurl makes the socket pair that wakes its poll along with the multi
  // handle, and goes on without it when the system refuses: then neither a
  // call context's end nor a new transfer could wake the driving thread,
  // and deadlines would pass unnoticed. A fresh handle's wake-up fails only
  // for want of that pair.
  for (int tries = 0;; ++tries) {
    multi.reset(curl_multi_init());
    if (!multi) return out_of_memory;
    if (curl_multi_wakeup(multi.get()) == CURLM_OK) break;
    multi.reset();
    int err = socket_pair_errno();
    if (err != 0 || tries > 0)
      return NetError::syscall("dial", "", "socket", err != 0 ? err : EMFILE);
  }
  start_lookups();
  limit_pool();
  curl_multi_setopt(multi.get(), CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  curl_multi_setopt(multi.get(), CURLMOPT_MAX_CONCURRENT_STREAMS, kMaxStreamsPerConnection);
  append_header(connect_headers, kConnectUserAgent);
  // libcurl's own "Proxy-Connection: Keep-Alive" is left out.
  append_header(connect_headers, "Proxy-Connection:");
  started = true;
  return {};
}

void Client::Impl::stop() {
  // Every exchange has returned by now: nothing drives the handle.
  std::lock_guard<std::mutex> lock(setup_mu);
  if (!started) return;
  // The handles go before the multi handle, the CONNECT headers they point
  // to last.
  spare_easy.clear();
  stop_lookups();
  multi.reset();
  connect_headers.reset();
  started = false;
}

void Client::Impl::drive(Transfer* own, bool handed_on) {
  // However the loop is left, the handle passes on: a thread still counted
  // as the driver after it has gone would leave every later transfer
  // waiting for ever.
  struct PassOn {
    Impl* impl;
    Transfer* own;
    ~PassOn() { impl->pass_on(own); }
  } pass_on_at_exit{this, own};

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
    for (Transfer* t : starts) {
      // A context that ended before its transfer began.
      if (t->ctx->done()) {
        t->canceled = true;
        t->failure = t->ctx->err();
        complete(t);
        continue;
      }
      guarded_step(t, [&] { begin(t); });
    }
    starts.clear();
    for (std::uint64_t id : cancels) {
      auto it = active.find(id);
      if (it == active.end()) continue;
      Transfer* t = it->second;
      t->canceled = true;
      guarded_step(t, [&] { finish(t, CURLE_ABORTED_BY_CALLBACK); });
    }
    cancels.clear();
    take_lookups();
    if (cancel_lost.exchange(false)) cancel_ended();
    // Only this thread sets `done` on its own transfer.
    if (own->done) break;

    ++turn;
    resume_paused();
    if (perform) {
      limit_pool();
      int running_handles = 0;
      curl_multi_perform(multi.get(), &running_handles);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        void* priv = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
        auto* t = static_cast<Transfer*>(priv);
        CURLcode result = msg->data.result;
        guarded_step(t, [&] { finish(t, result); });
      }
      end_stopped();
    }
    perform = true;
    check_handshakes();
    expire_lookups();
    start_due_resends();
    decode_waiting();
    end_whole_due();
    if (own->done) break;

    int wait_ms = 3600 * 1000;
    auto now = Clock::now();
    auto wait_until = [&](Clock::time_point when) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count() + 1;
      wait_ms = static_cast<int>(std::clamp<long long>(left, 0, wait_ms));
    };
    for (Transfer* t : handshaking) {
      if (t->handshake_deadline) wait_until(*t->handshake_deadline);
    }
    wait_ms = lookup_wait_ms(now, wait_ms);
    for (Transfer* t : resend_waiting) wait_until(*t->resend_at);
    for (Transfer* t : whole_waiting) wait_until(t->whole_at);
    // Gzip input waiting for its next slice, or a body paused for its next
    // share: look at the sockets and go on.
    if (!decoding.empty() || !paused.empty()) wait_ms = 0;
    curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr);
  }
}

// Cancels every transfer whose context has ended.
void Client::Impl::cancel_ended() {
  for (;;) {
    auto it = std::find_if(active.begin(), active.end(), [](const auto& kv) {
      return !kv.second->canceled && kv.second->ctx->done();
    });
    if (it == active.end()) break;
    Transfer* t = it->second;
    t->canceled = true;
    guarded_step(t, [&] { finish(t, CURLE_ABORTED_BY_CALLBACK); });
  }
}

// Passes the handle on to the thread of a transfer still in flight, if any.
void Client::Impl::pass_on(Transfer* own) noexcept {
  // Only when a fault left the loop: the own transfer goes with it.
  if (!own->done) abandon(own, internal_fault);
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
  // One at a time: finishing a transfer changes the list.
  for (;;) {
    auto now = Clock::now();
    auto expired = std::find_if(handshaking.begin(), handshaking.end(), [&](Transfer* t) {
      return t->handshake_deadline && *t->handshake_deadline <= now;
    });
    if (expired == handshaking.end()) break;
    Transfer* t = *expired;
    handshaking.erase(expired);
    t->handshake_timed_out = true;
    guarded_step(t, [&] { finish(t, CURLE_OPERATION_TIMEDOUT); });
  }
  handshaking.erase(std::remove_if(handshaking.begin(), handshaking.end(),
                                   [](Transfer* t) { return !t->handshake_deadline; }),
                    handshaking.end());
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
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, kHappyEyeballsMs);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleSeconds);
  curl_easy_setopt(e, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(e, CURLOPT_RESOLVER_START_FUNCTION, on_resolver_start);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);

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
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, guarded_on_ssl_ctx);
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
    if (t->proxy->scheme == "socks5") {
      // The greeting offers no authentication, and user name and password
      // only with credentials: never GSS-API, which libcurl offers by default.
      curl_easy_setopt(
          e, CURLOPT_SOCKS5_AUTH,
          static_cast<long>(t->proxy->has_credentials ? CURLAUTH_BASIC : CURLAUTH_NONE));
    }
    if (t->tunnel) {
      curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L);
      curl_easy_setopt(e, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
      curl_easy_setopt(e, CURLOPT_PROXYHEADER, connect_headers.get());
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
  curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, guarded_on_seek);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, guarded_on_socket);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, guarded_on_prereq);
  curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, guarded_on_debug);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, guarded_on_header);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, guarded_on_body);
}

void Client::Impl::begin(Transfer* t) {
  EasyShape shape = shape_of(*t);
  EasyHandle easy;
  // A handle last used for the same kind of request keeps its options:
  // only what belongs to this transfer is set again.
  auto same = std::find_if(spare_easy.rbegin(), spare_easy.rend(),
                           [&](const SpareEasy& s) { return s.reusable && s.shape == shape; });
  if (same != spare_easy.rend()) {
    easy = std::move(same->easy);
    spare_easy.erase(std::next(same).base());
  } else {
    if (!spare_easy.empty()) {
      easy = std::move(spare_easy.back().easy);
      spare_easy.pop_back();
      curl_easy_reset(easy.get());
    } else {
      easy.reset(curl_easy_init());
      if (!easy) {
        abandon(t, out_of_memory);
        return;
      }
    }
    configure(easy.get(), t);
  }
  t->easy = std::move(easy);
  CURL* e = t->easy.get();
  t->shape = std::move(shape);
  const Request& req = *t->request;
  if (req.body_end && !t->body_end) t->body_end = req.body_end();

  curl_easy_setopt(e, CURLOPT_PRIVATE, t);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, t);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers.get());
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
  // libcurl's informational lines tell which hop of a proxied connection
  // stands (on_debug); on_prereq turns them on for HTTP/2.
  curl_easy_setopt(e, CURLOPT_VERBOSE, t->proxy ? 1L : 0L);
  // A re-send never goes out on a connection that was on hand before.
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, t->fresh_connect ? 1L : 0L);
  prepare_attempt(t);

  if (destinations.size() * kMaxIdlePerDestination < kMaxIdleConnections) {
    HostPort hp = host_port(req.url);
    destinations.insert(core::ascii_lower(scheme_of(req.url)) + " " +
                        (t->proxy ? t->proxy->curl_proxy : std::string()) + " " +
                        join_host_port(hp.host, hp.port));
  }
  active.emplace(t->id, t);
  CURLMcode mc = curl_multi_add_handle(multi.get(), e);
  if (mc != CURLM_OK) {
    t->failure = core::make_error(texts::kTransferNotStarted);
    finish(t, CURLE_FAILED_INIT);
  }
}

void Client::Impl::finish(Transfer* t, CURLcode code) {
  if (active.find(t->id) == active.end()) return;
  drop(handshaking, t);
  drop(whole_waiting, t);
  if (lookup_instead(t, code)) return;
  // libcurl takes a connection's end inside an answer's header block for
  // the end of an answer: without the block's end there is no answer.
  if (code == CURLE_OK && !t->headers_done && !t->canceled) code = CURLE_PARTIAL_FILE;
  // Ended by this client itself: a bound, a fault, or a body found whole.
  bool own_end = t->stopped || t->body_whole;
  if (t->easy) {
    if (!t->canceled && !own_end && code != CURLE_OK && resend(t, code)) return;
    // The failure's text reads the handle: worked out before it goes back.
    if (!t->canceled && !own_end && code != CURLE_OK && !t->failure) {
      t->end_error = failure_for(t, code);
    }
    put_back(t,
             code == CURLE_OK && !t->stopped && !t->failure && t->attempts == 1 && t->resends == 0);
  }
  // Gzip input received before the end is decoded first, in slices.
  if (!t->canceled && !own_end && t->gunzip && t->gunzip->pending()) {
    if (!t->decode_queued) {
      decoding.push_back(t);
      t->decode_queued = true;
    }
    return;
  }
  conclude(t);
}

// Gives the transfer its outcome and wakes its thread.
void Client::Impl::conclude(Transfer* t) {
  active.erase(t->id);
  drop(resend_waiting, t);
  drop(decoding, t);
  drop(whole_waiting, t);
  drop(handshaking, t);
  drop(paused, t);
  drop(resuming, t);
  t->decode_queued = false;
  if (t->canceled) {
    t->failure = t->ctx->err();
    if (!t->failure) t->failure = core::canceled_error();
    if (t->headers_done) {
      // The context ended while the body was read: the answer stands with
      // what had arrived and the context's error.
      t->answer.body_error = t->failure;
      t->failure = core::Error();
    }
  } else if (!t->headers_done) {
    if (!t->failure) t->failure = t->stopped ? t->stopped : t->end_error;
  } else if (t->stopped) {
    t->answer.body_error = t->stopped;
  } else if (t->body_whole) {
    // The caller has all it reads of the body; the rest was left unread.
  } else if (t->end_error) {
    t->answer.body_error = t->end_error;
  } else if (t->gunzip && !t->gunzip->finish()) {
    t->answer.body_error = core::make_error(t->gunzip->error());
  }
  complete(t);
}

// Fails `t` at once, in whatever state it is, without needing memory: a
// fault in the loop's work for one transfer must not leave it, or the
// thread waiting for it, behind.
void Client::Impl::abandon(Transfer* t, const core::Error& why) noexcept {
  if (t->done) return;
  if (t->easy) {
    curl_multi_remove_handle(multi.get(), t->easy.get());
    t->easy.reset();
  }
  active.erase(t->id);
  drop(resend_waiting, t);
  drop(decoding, t);
  drop(whole_waiting, t);
  drop(handshaking, t);
  drop(paused, t);
  drop(resuming, t);
  t->decode_queued = false;
  t->stop(why);
  if (t->headers_done) {
    t->answer.body_error = why;
    t->failure = core::Error();
  } else {
    t->failure = why;
  }
  complete(t);
}

// Ends the transfers that a callback without an abort code of its own
// (on_debug) has stopped.
void Client::Impl::end_stopped() {
  if (!stop_noted) return;
  stop_noted = false;
  for (;;) {
    auto it = std::find_if(active.begin(), active.end(),
                           [](const auto& kv) { return kv.second->stopped && kv.second->easy; });
    if (it == active.end()) break;
    Transfer* t = it->second;
    guarded_step(t, [&] { finish(t, CURLE_WRITE_ERROR); });
  }
}

// One slice of gzip decoding for each transfer with input waiting, so that
// no body holds up the others for long.
void Client::Impl::decode_waiting() {
  for (std::size_t i = 0; i < decoding.size();) {
    Transfer* t = decoding[i];
    guarded_step(t, [&] { decode_step(t); });
    if (i < decoding.size() && decoding[i] == t) ++i;
  }
}

// Resumes the transfers that took their share in the last turn; each may
// pause again at once.
void Client::Impl::resume_paused() {
  if (paused.empty()) return;
  resuming.swap(paused);
  for (std::size_t i = 0; i < resuming.size();) {
    Transfer* t = resuming[i];
    if (t->paused && t->easy) {
      t->paused = false;
      guarded_step(t, [&] {
        // The bytes held back are handed over here; when that ends the
        // transfer, libcurl only says so and leaves it to this loop.
        CURLcode rc = curl_easy_pause(t->easy.get(), CURLPAUSE_CONT);
        if (rc != CURLE_OK || t->stopped) finish(t, rc != CURLE_OK ? rc : CURLE_WRITE_ERROR);
      });
    }
    if (i < resuming.size() && resuming[i] == t) ++i;
  }
  resuming.clear();
}

void Client::Impl::decode_step(Transfer* t) {
  decode_slice(t);
  if (!t->stopped && !t->body_whole && t->gunzip->pending()) return;
  drop(decoding, t);
  t->decode_queued = false;
  if (!t->easy) {
    conclude(t);  // libcurl had ended: the body is complete now
  } else if (t->stopped) {
    finish(t, CURLE_WRITE_ERROR);
  } else if (t->body_whole) {
    note_whole(t);
  }
}

// A body found whole while its transfer goes on: it ends at the next bytes,
// or, when it does not end by itself, after kWholeGrace.
void Client::Impl::note_whole(Transfer* t) {
  t->whole_at = Clock::now() + kWholeGrace;
  whole_waiting.push_back(t);
}

void Client::Impl::end_whole_due() {
  for (;;) {
    auto now = Clock::now();
    auto due = std::find_if(whole_waiting.begin(), whole_waiting.end(),
                            [&](Transfer* t) { return t->whole_at <= now; });
    if (due == whole_waiting.end()) break;
    Transfer* t = *due;
    whole_waiting.erase(due);
    guarded_step(t, [&] { finish(t, CURLE_WRITE_ERROR); });
  }
}

// Takes the transfer's handle off the multi handle and keeps it for a later
// transfer while there is room; `reusable`: its options may serve as they are.
void Client::Impl::put_back(Transfer* t, bool reusable) {
  release_lookup(t);
  if (t->paused) {
    // libcurl frees the bytes it held back for a paused transfer only when
    // no other transfer shares its connection (an HTTP/2 one often has
    // others): handing them over, to be refused, frees them in every case.
    t->discarding = true;
    curl_easy_pause(t->easy.get(), CURLPAUSE_CONT);
    t->discarding = false;
  }
  curl_multi_remove_handle(multi.get(), t->easy.get());
  drop(paused, t);
  // A handle taken off while paused is not kept: its pause would carry over.
  if (spare_easy.size() < kMostSpareHandles && !t->paused) {
    spare_easy.push_back(SpareEasy{std::move(t->easy), std::move(t->shape), reusable});
  }
  t->easy.reset();
  t->paused = false;
}

// A request that never reached the server goes again: at once, then after
// growing waits; a connection that died unnoticed is not taken again for it.
// False when the failure stands.
bool Client::Impl::resend(Transfer* t, CURLcode code) {
  if (t->resends >= kMaxResends) return false;
  Unprocessed why = unprocessed_failure(t, code);
  // A re-send that libcurl was about to make at once, held back for its wait.
  if (t->unsent_cause) why = t->refused_seen ? Unprocessed::refused : Unprocessed::dead_connection;
  if (why == Unprocessed::no) return false;
  t->fresh_connect = why == Unprocessed::dead_connection;
  put_back(t, false);

  t->errbuf[0] = '\0';
  t->attempts = 0;
  t->last_attempt_h2 = false;
  t->local_addr.clear();
  t->remote_addr.clear();
  t->unsent_cause = core::Error();
  t->refused_seen = false;
  t->in_request = false;
  t->at_status_line = true;
  t->connect_sent = false;
  t->connect_answered = false;
  t->connect_status = 0;
  t->connect_reason.clear();
  t->connect_malformed = false;
  t->malformed_status_line.reset();
  t->cur_status = 0;
  t->cur_reason.clear();
  t->cur_headers.clear();
  t->answer = Answer{};
  t->gunzip.reset();
  t->body_received = 0;
  t->body_pieces.clear();
  t->body_size = 0;
  t->body_end.reset();
  t->body_whole = false;
  t->end_error = core::Error();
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
  std::chrono::seconds seconds(static_cast<long>(wait * (1.0 + tenth(resend_jitter))));
  std::chrono::milliseconds pause = seconds;
  if (options.resend_wait) pause = options.resend_wait(seconds);
  t->resend_at = Clock::now() + pause;
  resend_waiting.push_back(t);
  return true;
}

bool resend_may_go_at_once(const Transfer& t) {
  return t.resends < kMaxResends && kResendWaits[t.resends] == 0;
}

// libcurl's cache limit counts connections in use as well as idle ones, and
// when a returned connection finds the cache full the oldest idle one goes.
// Connections in use are not limited, so the cache may hold one per transfer
// in flight on top of the idle allowance: 2 per destination, 100 in all.
void Client::Impl::limit_pool() {
  auto idle = std::min<long>(
      kMaxIdleConnections,
      kMaxIdlePerDestination * std::max<long>(1, static_cast<long>(destinations.size())));
  curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(active.size()) + idle);
}

void Client::Impl::start_due_resends() {
  for (;;) {
    auto now = Clock::now();
    auto due = std::find_if(resend_waiting.begin(), resend_waiting.end(),
                            [&](Transfer* t) { return *t->resend_at <= now; });
    if (due == resend_waiting.end()) break;
    Transfer* t = *due;
    resend_waiting.erase(due);
    t->resend_at.reset();
    guarded_step(t, [&] { begin(t); });
  }
}

void Client::Impl::complete(Transfer* t) {
  // Notified under the lock: once its thread sees `done` it may destroy `t`.
  std::lock_guard<std::mutex> lock(mu);
  t->done = true;
  t->cv.notify_one();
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
      return fail_with(core::make_error(texts::invalid_header_name(h.name)));
    }
    if (!valid_header_value(h.value)) {
      return fail_with(core::make_error(texts::invalid_header_value(h.name)));
    }
    has_accept |= core::ascii_iequals(h.name, "Accept");
    has_expect |= core::ascii_iequals(h.name, "Expect");
    has_ctype |= core::ascii_iequals(h.name, "Content-Type");
    has_ae |= core::ascii_iequals(h.name, "Accept-Encoding");
    has_range |= core::ascii_iequals(h.name, "Range");
    // An empty value is sent as "Name;" (libcurl drops "Name:").
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    append_header(t.headers, line.c_str());
  }
  if (!has_ae && !has_range && req.method != "HEAD") {
    append_header(t.headers, "Accept-Encoding: gzip");
    t.added_gzip = true;
  }
  // A request that goes to an http(s) proxy as it is carries only the
  // proxy's credentials on top, not libcurl's "Proxy-Connection".
  if (t.proxy && !t.tunnel && t.proxy->scheme != "socks5") {
    append_header(t.headers, "Proxy-Connection:");
  }
  if (!has_accept) append_header(t.headers, "Accept:");
  if (!has_expect) append_header(t.headers, "Expect:");
  if (!has_ctype) append_header(t.headers, "Content-Type:");

  if (core::Error e = start()) return fail_with(e);

  // The context's end only queues the cancel and wakes the runner. The
  // wake-up is made before the transfer is queued, so that a fault in
  // making it leaves nothing queued behind; a context that ends before its
  // transfer begins is seen when it begins. It goes on every way out.
  struct Wakeup {
    core::Context* ctx;
    core::Context::WakeupId id = 0;
    ~Wakeup() {
      if (id != 0) ctx->remove_wakeup(id);
    }
  } wake{ctx.get()};
  std::uint64_t id = t.id;
  wake.id = ctx->on_done([this, id]() noexcept {
    try {
      std::lock_guard<std::mutex> lock(mu);
      to_cancel.push_back(id);
    } catch (...) {
      // No room to say which: the runner looks at every context.
      cancel_lost.store(true);
    }
    curl_multi_wakeup(multi.get());
  });
  bool lead = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    to_start.push_back(&t);
    lead = !running;
    running = true;
  }
  if (lead) {
    drive(&t, false);
  } else {
    curl_multi_wakeup(multi.get());
    bool handed_on = false;
    {
      std::unique_lock<std::mutex> lock(mu);
      t.cv.wait(lock, [&t] { return t.done || t.lead; });
      handed_on = !t.done;
    }
    if (handed_on) drive(&t, true);
  }

  if (t.failure) return fail_with(t.failure);
  try {
    join_body(&t);
  } catch (const std::bad_alloc&) {
    t.answer.body = std::string();
    t.answer.body_error = out_of_memory;
  }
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

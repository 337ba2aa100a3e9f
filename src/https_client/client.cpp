#include "https_client/client.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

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

// Streams one HTTP/2 connection may carry before another connection is
// opened, unless the server announces fewer.
constexpr long kMaxStreamsPerConnection = 1000;
// The product token that CONNECT requests carry.
constexpr const char* kConnectUserAgent = "User-Agent: sfn-starter-http-client/1.1";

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
  if (!global_init()) return core::make_error(texts::kSetupFailed);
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

// Takes the transfer off every list of the loop's work.
void Client::Impl::unlist(Transfer* t) noexcept {
  active.erase(t->id);
  drop(resend_waiting, t);
  drop(decoding, t);
  drop(whole_waiting, t);
  drop(handshaking, t);
  drop(paused, t);
  drop(resuming, t);
  t->decode_queued = false;
}

// Gives the transfer its outcome and wakes its thread.
void Client::Impl::conclude(Transfer* t) {
  unlist(t);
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
  release_lookup(t);
  if (t->easy) {
    curl_multi_remove_handle(multi.get(), t->easy.get());
    t->easy.reset();
  }
  unlist(t);
  t->stop(why);
  if (t->headers_done) {
    t->answer.body_error = why;
    t->failure = core::Error();
  } else {
    t->failure = why;
  }
  complete(t);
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

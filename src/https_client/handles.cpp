// The easy handles of transfers: their options by the kind of request,
// taking one for a transfer (a spare one when it fits) and putting it back,
// and the bound on the connections libcurl keeps.

#include <curl/curl.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "core/text.h"
#include "https_client/client_impl.h"
#include "https_client/texts.h"

namespace https {

namespace {

constexpr long kHappyEyeballsMs = 300;
constexpr long kKeepAliveSeconds = 30;
constexpr long kIdleSeconds = 90;
constexpr long kMaxIdleConnections = 100;
constexpr long kMaxIdlePerDestination = 2;

}  // namespace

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
void Client::Impl::configure(CURL* e, const Transfer* t, const EasyShape& shape) {
  const Request& req = *t->request;
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);

  // Connections (the connect time-out is set per attempt).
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
    if (shape.body) curl_easy_setopt(e, CURLOPT_POST, 1L);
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
    configure(easy.get(), t, shape);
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

}  // namespace https

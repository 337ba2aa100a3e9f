// Name lookups of the client's own, in place of libcurl's. libcurl's threaded
// lookup cannot be abandoned: taking a transfer off the multi handle in the
// middle of one waits for it, on the thread that drives every transfer, and
// its failures all read alike. Here libcurl asks before it would look a name
// up (which it does only when it opens a new connection); the transfer then
// leaves the multi handle, the resolver looks the name up on a thread of its
// own, and the transfer comes back with the addresses in CURLOPT_RESOLVE.
// A call context that ends meanwhile ends the transfer at once; the lookup's
// result, when it comes, is dropped.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "core/text.h"
#include "https_client/client_impl.h"
#include "https_client/failure.h"

namespace https {

namespace {

bool is_ip_literal(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// libcurl makes "localhost" and IP literals addresses itself, at once.
bool needs_lookup(const std::string& host) {
  return !host.empty() && !is_ip_literal(host) && !core::ascii_iequals(host, "localhost");
}

// The first hop's host and port: the proxy's, else the target's.
HostPort first_hop(const Transfer& t) {
  if (t.proxy) return HostPort{t.proxy->host, t.proxy->port};
  return host_port(t.request->url);
}

// The key of libcurl's cache, which ignores the letter case of names.
std::string cache_key(const std::string& host, long port) {
  return core::ascii_lower(host) + ":" + std::to_string(port);
}

}  // namespace

int on_resolver_start(void* /*resolver_state*/, void* /*reserved*/, void* p) {
  auto* t = static_cast<Transfer*>(p);
  try {
    HostPort hop = first_hop(*t);
    if (!needs_lookup(hop.host)) return 0;
    // Also when this attempt already carries addresses: libcurl then looks
    // up another name than the one looked up here, and its own lookup is
    // what must not run. The attempt fails.
    if (!t->looked_up) {
      t->lookup_host = hop.host;
      t->lookup_port = hop.port;
    }
  } catch (...) {
    t->lookup_host.clear();
  }
  return 1;
}

curl_socket_t on_open_socket(void* p, curlsocktype /*purpose*/, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(p);
  // Not inherited by the processes this one starts.
  curl_socket_t fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  int saved = errno;
  if (t->dialled.empty()) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    int port = 0;
    if (address->family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
      raw = &in->sin_addr;
      port = ntohs(in->sin_port);
    } else if (address->family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
      raw = &in6->sin6_addr;
      port = ntohs(in6->sin6_port);
    }
    if (raw != nullptr && inet_ntop(address->family, raw, text, sizeof text) != nullptr) {
      try {
        t->dialled = join_host_port(text, port);
      } catch (...) {
      }
    }
  }
  errno = saved;
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

void Client::Impl::start_lookups() {
  resolver = Resolver::system(*options.env);
  inbox = std::make_shared<LookupInbox>();
  inbox->multi = multi.get();
}

void Client::Impl::stop_lookups() {
  if (!inbox) return;
  std::lock_guard<std::mutex> lock(inbox->mu);
  inbox->multi = nullptr;
  inbox->items.clear();
}

// Before each attempt: nothing looked up yet, the whole connect time-out
// ahead, and a name this client put into libcurl's cache earlier taken out
// again unless a transfer in flight still uses it, so that a new connection
// looks the name up anew.
void Client::Impl::prepare_attempt(Transfer* t) {
  CURL* e = t->easy.get();
  t->lookup_host.clear();
  t->looked_up = false;
  t->dialled.clear();
  t->dial_began = Clock::now();
  t->resolve.reset();
  if (!resolve_entries.empty()) {
    HostPort hop = first_hop(*t);
    auto it = resolve_entries.find(cache_key(hop.host, hop.port));
    if (it != resolve_entries.end() && it->second == 0) {
      append_header(t->resolve, ("-" + it->first).c_str());
      resolve_entries.erase(it);
    }
  }
  curl_easy_setopt(e, CURLOPT_RESOLVE, t->resolve.get());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_RESOLVER_START_DATA, t);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t);
}

// A transfer that failed because on_resolver_start stopped libcurl's lookup
// waits for this client's own instead. False when the failure stands.
bool Client::Impl::lookup_instead(Transfer* t, CURLcode code) {
  if (t->canceled || t->failure || t->looked_up || t->lookup_host.empty() || !t->easy ||
      (code != CURLE_COULDNT_RESOLVE_HOST && code != CURLE_COULDNT_RESOLVE_PROXY)) {
    return false;
  }
  curl_multi_remove_handle(multi.get(), t->easy.get());
  t->looking_up = true;
  std::uint64_t seq = ++t->lookup_seq;
  looking_up.push_back(t);
  std::weak_ptr<LookupInbox> weak = inbox;
  std::uint64_t id = t->id;
  resolver->lookup(t->lookup_host, [weak, id, seq](LookupResult result) {
    auto box = weak.lock();
    if (!box) return;
    std::lock_guard<std::mutex> lock(box->mu);
    if (box->multi == nullptr) return;
    try {
      box->items.push_back(LookupInbox::Item{id, seq, std::move(result)});
    } catch (...) {
      return;  // the transfer ends at its connect time-out
    }
    curl_multi_wakeup(box->multi);
  });
  return true;
}

// Results that have come in: failures end their transfers, addresses send
// them back to libcurl.
void Client::Impl::take_lookups() {
  std::vector<LookupInbox::Item> items;
  {
    std::lock_guard<std::mutex> lock(inbox->mu);
    if (inbox->items.empty()) return;
    items.swap(inbox->items);
  }
  for (auto& item : items) {
    auto it = active.find(item.id);
    if (it == active.end()) continue;
    Transfer* t = it->second;
    if (!t->looking_up || t->lookup_seq != item.seq) continue;
    drop(looking_up, t);
    t->looking_up = false;
    guarded_step(t, [&] { take_lookup(t, item.result); });
  }
}

void Client::Impl::take_lookup(Transfer* t, const LookupResult& result) {
  if (result.error) {
    t->failure = lookup_failed(t, result.error);
    finish(t, CURLE_COULDNT_RESOLVE_HOST);
    return;
  }
  // "host:port:addr,[v6addr],...", in the order to dial them.
  std::string key = cache_key(t->lookup_host, t->lookup_port);
  std::string entry = key + ":";
  for (std::size_t i = 0; i < result.addresses.size(); ++i) {
    const std::string& a = result.addresses[i];
    if (i > 0) entry += ",";
    entry += a.find(':') != std::string::npos ? "[" + a + "]" : a;
  }
  t->resolve.reset();
  append_header(t->resolve, entry.c_str());
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(options.connect_timeout -
                                                                    (Clock::now() - t->dial_began));
  CURL* e = t->easy.get();
  curl_easy_setopt(e, CURLOPT_RESOLVE, t->resolve.get());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   std::max<long>(1, static_cast<long>(left.count())));
  t->looked_up = true;
  t->resolve_key = key;
  ++resolve_entries[key];
  t->errbuf[0] = '\0';
  t->dialled.clear();
  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
    t->failure = lookup_failed(t, lookup_out_of_memory(t->lookup_host));
    finish(t, CURLE_FAILED_INIT);
  }
}

// The connect time-out covers the lookup too.
void Client::Impl::expire_lookups() {
  if (looking_up.empty()) return;
  auto now = Clock::now();
  std::vector<Transfer*> expired;
  looking_up.erase(std::remove_if(looking_up.begin(), looking_up.end(),
                                  [&](Transfer* t) {
                                    if (now - t->dial_began < options.connect_timeout) return false;
                                    expired.push_back(t);
                                    return true;
                                  }),
                   looking_up.end());
  for (Transfer* t : expired) {
    t->looking_up = false;
    guarded_step(t, [&] {
      t->failure = lookup_failed(t, lookup_timed_out(t->lookup_host));
      finish(t, CURLE_OPERATION_TIMEDOUT);
    });
  }
}

// The transfer's handle leaves the multi handle for good: it no longer
// waits for a lookup, nor uses the addresses it put into libcurl's cache.
void Client::Impl::release_lookup(Transfer* t) {
  if (t->looking_up) {
    drop(looking_up, t);
    t->looking_up = false;
  }
  if (!t->resolve_key.empty()) {
    auto it = resolve_entries.find(t->resolve_key);
    if (it != resolve_entries.end() && it->second > 0) --it->second;
    t->resolve_key.clear();
  }
  if (t->easy) curl_easy_setopt(t->easy.get(), CURLOPT_RESOLVE, nullptr);
}

}  // namespace https

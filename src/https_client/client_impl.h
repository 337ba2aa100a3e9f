// What https_client's own sources share about a transfer in flight: the
// client's state, the libcurl callbacks and the mapping of failures to texts.
// Nothing outside src/https_client includes this header.
#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "https_client/client.h"
#include "https_client/exchange.h"
#include "https_client/gunzip.h"
#include "https_client/proxy.h"
#include "https_client/resolver.h"
#include "https_client/texts.h"
#include "https_client/verify.h"

namespace https {

using Clock = std::chrono::steady_clock;

// Owners of libcurl's handles and header lists.
struct EasyCleanup {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiCleanup {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListCleanup {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;
using HeaderList = std::unique_ptr<curl_slist, ListCleanup>;

// Adds a line to a header list; the list stays as it was if it cannot grow.
void append_header(HeaderList& list, const char* line);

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
  EasyHandle easy;
  EasyShape shape;
  bool reusable = false;
};

// Easy handles kept for the next transfers. Each keeps its receive and
// upload buffers (16 and 64 KiB once used), so a burst's handles are not
// all kept: a few spare cover one call at a time and small bursts.
inline constexpr std::size_t kMostSpareHandles = 8;

// One request in flight. The exchange's thread owns it; every libcurl callback
// runs on the thread that drives the multi handle at that moment.
struct Transfer {
  std::uint64_t id = 0;
  Client::Impl* impl = nullptr;
  const Request* request = nullptr;
  core::ContextPtr ctx;
  EasyHandle easy;
  HeaderList headers;
  std::shared_ptr<const ProxyChoice> proxy;  // null: no proxy
  EasyShape shape;                           // what the easy handle was configured for
  bool tunnel = false;
  bool connect_sent = false;      // CONNECT went to the proxy on the current connection
  bool connect_answered = false;  // and its answer's header block has ended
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
  // Re-sends of this request so far, libcurl's and the client's together,
  // and when the next one waiting goes.
  int resends = 0;
  // libcurl was about to send the request again at once where the next
  // re-send must wait (or none is left): why the last send failed.
  core::Error unsent_cause;
  bool refused_seen = false;  // libcurl saw the server refuse the stream
  std::optional<Clock::time_point> resend_at;
  // HTTP/2: the current attempt's stream, and whether it opened a connection.
  std::uint32_t stream_id = 0;
  bool new_connection = false;
  bool fresh_connect = false;  // the next attempt must not take a pooled connection

  // The answer as it arrives.
  bool in_request = false;     // status lines before this are the proxy's CONNECT answer
  bool at_status_line = true;  // the next header line begins a header block
  std::string connect_reason;
  bool connect_refused = false;
  bool connect_malformed = false;                    // the proxy's answer to CONNECT is not HTTP
  std::optional<std::string> malformed_status_line;  // an answer's, not HTTP
  int cur_status = 0;
  std::string cur_reason;
  Headers cur_headers;
  bool headers_done = false;
  Answer answer;
  std::optional<Gunzip> gunzip;
  // The body as it arrives: bytes received (before decoding), the caller's
  // end test and whether it found the body whole (then the rest is left
  // unread: at the next bytes, or once kWholeGrace has passed without the
  // body ending).
  std::size_t body_received = 0;
  // The body (decoded) in pieces of at most kBodyPiece bytes, so that the
  // driving loop never copies a large body to grow it; the exchange's own
  // thread joins them into the answer.
  std::vector<std::string> body_pieces;
  std::size_t body_size = 0;
  std::unique_ptr<BodyEnd> body_end;
  bool body_whole = false;
  Clock::time_point whole_at;
  bool decode_queued = false;  // in Impl::decoding: gzip input waits for its slices
  // What it took in the loop's current turn; past kTurnIntake it waits,
  // paused, for the next turn.
  std::uint64_t intake_turn = 0;
  std::size_t intake = 0;
  bool paused = false;
  // Being taken off while paused: the bytes libcurl held back are dropped.
  bool discarding = false;
  // Why this client ended the transfer on its own (a bound, a bad gzip
  // stream, memory that could not be had): the exchange's failure before
  // the answer's headers, its body's failure after them.
  core::Error stopped;
  void stop(const core::Error& why) noexcept {
    if (!stopped) stopped = why;
  }
  // What libcurl's end of the transfer means, worked out while its handle
  // was still at hand; read once decoding is over.
  core::Error end_error;

  // TLS: one verification target per hop (an https proxy, then the target).
  struct Hop {
    Transfer* transfer = nullptr;
    bool proxy = false;
  } hops[2];
  int tls_contexts = 0;
  std::string verify_error;
  bool verify_error_proxy = false;
  // The connection to the proxy stands: its TCP connection, and its TLS
  // for an https proxy.
  bool proxy_hop_up = false;
  std::optional<Clock::time_point> handshake_deadline;
  bool handshake_proxy = false;
  bool handshake_timed_out = false;

  // Names are looked up here, not by libcurl: when libcurl is about to look
  // up the first hop's name (on_resolver_start), the transfer leaves the
  // multi handle, the name is looked up off this thread, and the transfer
  // comes back with the addresses in CURLOPT_RESOLVE.
  std::string lookup_host;  // the first hop's name, when libcurl asked for it
  long lookup_port = 0;
  bool looking_up = false;
  bool looked_up = false;  // this attempt carries the addresses
  std::uint64_t lookup_seq = 0;
  Clock::time_point dial_began;  // the lookup and the dial share the connect time-out
  HeaderList resolve;            // CURLOPT_RESOLVE of this attempt
  std::string resolve_key;       // "host:port" it put into libcurl's cache
  std::string dialled;           // the first address a socket was opened for

  bool canceled = false;
  core::Error failure;
  // Guarded by Impl::mu. `done`: the transfer is over. `lead`: the thread
  // that drove the multi handle passed it on to this transfer's thread. The
  // exchange's thread sleeps on the condition variable meanwhile.
  std::condition_variable cv;
  bool done = false;
  bool lead = false;
};

// Where lookups leave their results for the thread that drives the multi
// handle. It outlives the client: a lookup may end after the client has gone.
struct LookupInbox {
  struct Item {
    std::uint64_t id = 0;
    std::uint64_t seq = 0;
    LookupResult result;
  };
  std::mutex mu;
  CURLM* multi = nullptr;  // null once the client has stopped
  std::vector<Item> items;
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
  // at the first verification. Loaded under a mutex rather than by
  // std::call_once: a load that a fault unwinds must leave the next caller
  // to load again, which call_once does not ensure everywhere (it may hang).
  std::shared_ptr<const TrustStore> bundle_roots;
  std::mutex system_roots_mu;
  bool proxy_settings_read = false;  // under proxy_mu
  ProxySettings proxy_settings;
  // The choice per target URL (the settings never change once read), so
  // that a call does not parse its URL and walk the no-proxy list again.
  std::mutex proxy_mu;
  std::unordered_map<std::string, std::shared_ptr<const ProxyChoice>> proxy_choices;
  std::shared_ptr<const TrustStore> system_roots;

  MultiHandle multi;
  HeaderList connect_headers;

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
  // Transfers with gzip input waiting to be decoded, one slice per turn of
  // the loop, and transfers whose body is whole but has not ended.
  std::vector<Transfer*> decoding;
  std::vector<Transfer*> whole_waiting;
  // The loop's turns, and the transfers paused in this one (resumed in the
  // next, from `resuming`).
  std::uint64_t turn = 0;
  std::vector<Transfer*> paused;
  std::vector<Transfer*> resuming;
  // A callback that cannot abort its transfer (on_debug) stopped one.
  bool stop_noted = false;
  // A context's end could not be queued (no memory): look at them all.
  std::atomic<bool> cancel_lost{false};

  // Made before they are needed: failing for want of memory must not need
  // any.
  const core::Error out_of_memory = core::make_error(texts::kOutOfMemory);
  const core::Error internal_fault = core::make_error(texts::kInternalFault);
  std::minstd_rand resend_jitter{std::random_device{}()};
  std::unordered_set<std::string> destinations;
  // The last stream that the server's GOAWAY on a connection (by its
  // addresses) said it may process.
  std::unordered_map<std::string, std::uint32_t> goaway_last;
  std::atomic<std::uint64_t> next_id{1};

  // Name lookups (lookup.cpp).
  std::shared_ptr<Resolver> resolver;
  std::shared_ptr<LookupInbox> inbox;
  // The runner only: transfers waiting for a lookup, and the names this
  // client put into libcurl's cache with the transfers in flight using each
  // (an entry nobody uses is removed before the next transfer to it).
  std::vector<Transfer*> looking_up;
  std::unordered_map<std::string, int> resolve_entries;

  core::Error start();
  void stop();
  void drive(Transfer* own, bool handed_on);
  void pass_on(Transfer* own) noexcept;
  // Runs one step of the loop for `t`; a fault in it fails `t` alone.
  template <class F>
  void guarded_step(Transfer* t, F&& step) noexcept {
    try {
      step();
    } catch (const std::bad_alloc&) {
      abandon(t, out_of_memory);
    } catch (...) {
      abandon(t, internal_fault);
    }
  }
  void abandon(Transfer* t, const core::Error& why) noexcept;
  EasyShape shape_of(const Transfer& t) const;
  void configure(CURL* e, const Transfer* t, const EasyShape& shape);
  void begin(Transfer* t);
  void finish(Transfer* t, CURLcode code);
  void put_back(Transfer* t, bool reusable);
  bool resend(Transfer* t, CURLcode code);
  void start_due_resends();
  void limit_pool();
  void complete(Transfer* t);
  void conclude(Transfer* t);
  void unlist(Transfer* t) noexcept;
  void take_lookup(Transfer* t, const LookupResult& result);
  void end_stopped();
  void cancel_ended();
  void decode_waiting();
  void resume_paused();
  void decode_step(Transfer* t);
  void note_whole(Transfer* t);
  void end_whole_due();
  void check_handshakes();
  core::Error failure_for(Transfer* t, CURLcode code);
  void start_lookups();
  void stop_lookups();
  void prepare_attempt(Transfer* t);
  bool lookup_instead(Transfer* t, CURLcode code);
  void take_lookups();
  void expire_lookups();
  void release_lookup(Transfer* t);
  const TrustStore& roots();
  core::Result<std::shared_ptr<const ProxyChoice>> choose_proxy(const std::string& url);
  core::Result<Answer> send(const Request& request, const core::ContextPtr& ctx);
};

// Helpers of the driver (client.cpp, drive.cpp, handles.cpp, resend.cpp).

// Takes a transfer off one of the loop's lists.
inline void drop(std::vector<Transfer*>& list, Transfer* t) noexcept {
  list.erase(std::remove(list.begin(), list.end(), t), list.end());
}

// Whether the request's next re-send may go at once, as libcurl sends
// again by itself.
bool resend_may_go_at_once(const Transfer& t);

// "host:port", with brackets around an IPv6 address.
std::string join_host_port(std::string_view host, long port);

// The host (without brackets) and port of a request URL, for certificate
// checks and failure texts.
struct HostPort {
  std::string host;
  long port = 0;
};
HostPort host_port(const std::string& url);

std::string scheme_of(const std::string& url);

// An answer body (answer_body.cpp).

// What one transfer's body may take per turn of the driving loop: bytes
// received, and bytes decoded from gzip. Small enough that one body never
// holds up the other transfers for long.
inline constexpr std::size_t kTurnIntake = 16 * 1024;
inline constexpr std::size_t kDecodeSlice = 16 * 1024;
inline constexpr std::size_t kBodyPiece = 64 * 1024;
// How long a body found whole may take to end by itself (so that its
// connection can serve again) before it is left unread.
inline constexpr auto kWholeGrace = std::chrono::milliseconds(100);

// Takes bytes of the body as received: counts them against the bound,
// queues gzip for decoding or runs the caller's end test. Returns what the
// write callback returns: `len`, 0 when the transfer must end (`stopped`,
// or a body found whole earlier), or CURL_WRITEFUNC_PAUSE when it has taken
// its share of this turn.
std::size_t take_body(Transfer* t, const char* data, std::size_t len);
// Decodes one slice of waiting gzip input.
void decode_slice(Transfer* t);
// Joins the body's pieces into the answer: on the exchange's own thread,
// once the transfer is over.
void join_body(Transfer* t);

// The libcurl callbacks (callbacks.cpp). Each gets its Transfer as `p`.
size_t on_header(char* data, size_t size, size_t count, void* p);
size_t on_body(char* data, size_t size, size_t count, void* p);
int on_seek(void* p, curl_off_t offset, int origin);
int on_prereq(void* p, char* primary_ip, char* local_ip, int primary_port, int local_port);
int on_debug(CURL* easy, curl_infotype type, char* data, size_t size, void* p);
int on_socket(void* p, curl_socket_t fd, curlsocktype purpose);
CURLcode on_ssl_ctx(CURL* easy, void* ssl_ctx, void* p);
// lookup.cpp
int on_resolver_start(void* resolver_state, void* reserved, void* p);
curl_socket_t on_open_socket(void* p, curlsocktype purpose, curl_sockaddr* address);

// The same, each inside a guard that lets no exception out (callback_guards.cpp):
// these are what libcurl is given.
size_t guarded_on_header(char* data, size_t size, size_t count, void* p) noexcept;
size_t guarded_on_body(char* data, size_t size, size_t count, void* p) noexcept;
int guarded_on_seek(void* p, curl_off_t offset, int origin) noexcept;
int guarded_on_prereq(void* p, char* primary_ip, char* local_ip, int primary_port,
                      int local_port) noexcept;
int guarded_on_debug(CURL* easy, curl_infotype type, char* data, size_t size, void* p) noexcept;
int guarded_on_socket(void* p, curl_socket_t fd, curlsocktype purpose) noexcept;
CURLcode guarded_on_ssl_ctx(CURL* easy, void* ssl_ctx, void* p) noexcept;

// Failures (failure_map.cpp).

// What the failed attempt saw when libcurl wants to send its request again:
// the failure of the call on its connection that failed, or the connection's
// end.
core::Error dead_connection_failure(Transfer* t);

// Why a request went unanswered when libcurl wants to send it again: the
// server refused its stream, or its connection died.
core::Error unsent_failure(Transfer* t);

// A failure in which nothing of the request reached the server: the
// connection libcurl chose had died before the request went out on it, the
// server's GOAWAY named an earlier stream than the request's, or its HTTP/2
// streams were refused until libcurl gave up re-sending.
// A connection that died unnoticed may still be on offer: the re-send
// then asks for a new one. After a GOAWAY or a refusal libcurl itself takes
// no new request to that connection, and re-sends may share a new one.
enum class Unprocessed { no, refused, dead_connection };

Unprocessed unprocessed_failure(const Transfer* t, CURLcode code);

// A failed lookup of the transfer's first hop, as the exchange reports it.
core::Error lookup_failed(const Transfer* t, const core::Error& cause);

}  // namespace https

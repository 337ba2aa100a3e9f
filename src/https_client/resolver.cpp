/*
 * Resolves host names to address strings with c-ares, taking the settings from resolv.conf,
 * nsswitch.conf and a few environment variables instead of letting c-ares read them. A resolver
 * from Resolver::system stats resolv.conf at most once per recheck interval and parses it again
 * only when the file looks changed; one from Resolver::fixed keeps the config it was given.
 * Resolver::lookup queues callbacks per host in pending_, so concurrent requests for one name
 * share a single detached thread running run_lookup, and deliver hands that one result to every
 * queued callback. run_lookup drives a private channel with poll until it finishes or
 * Resolver::limit passes, and lookup_failure turns c-ares statuses into NetError values.
 */
#include "https_client/resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/text.h"
#include "https_client/failure.h"

namespace https {

namespace {

// Resolver::config does not stat resolv.conf again within this interval of its last check; lookups
// in between reuse the cached config.
constexpr std::chrono::seconds kRecheck{5};
// As the C library's resolver caps them.
constexpr std::size_t kMostServers = 3;
// option_number clamps to these bounds instead of rejecting, so "ndots:40" gives 15 and
// "attempts:9" gives 5.
constexpr int kMostNdots = 15;
constexpr int kMostTimeoutSeconds = 30;
constexpr int kMostAttempts = 5;

// Reads the whole file; nullopt when it cannot be opened, which the callers turn into an empty
// text through value_or.
std::optional<std::string> read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs of spaces, tabs and carriage returns separate words, so "  search a\tb\r" gives {"search",
// "a", "b"} and CRLF files read like LF ones.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

// The number after "name:" in a resolv.conf option, clamped; nullopt when
// the option is another one or its number does not read.
std::optional<int> option_number(const std::string& option, std::string_view name, int low,
                                 int high) {
  // Something must follow the colon: "ndots:" gives nullopt, and so does "ndotsx:1", because the
  // character after the name must be ':'.
  if (option.size() <= name.size() + 1 || option.compare(0, name.size(), name) != 0 ||
      option[name.size()] != ':') {
    return std::nullopt;
  }
  const char* digits = option.c_str() + name.size() + 1;
  char* end = nullptr;
  errno = 0;
  long n = std::strtol(digits, &end, 10);
  // Trailing text ("ndots:3x") or overflow rejects the option; a negative number reads and is
  // clamped up, so "timeout:-2" becomes 1.
  if (end == digits || *end != '\0' || errno != 0) return std::nullopt;
  return static_cast<int>(std::clamp<long>(n, low, high));
}

// "address:port" for c-ares, or nullopt when `text` is no IP address.
std::optional<std::string> server_address(const std::string& text) {
  in_addr v4{};
  in6_addr v6{};
  // An address with a port or zone suffix fails inet_pton and is skipped; IPv6 goes in brackets so
  // the port's colon stays separate: "::1" gives "[::1]:53".
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return text + ":53";
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return "[" + text + "]:53";
  return std::nullopt;
}

// The library is initialised once per process; a failed status is kept, so every later lookup
// fails with it.
std::once_flag ares_once;
int ares_init_status = ARES_ENOTINITIALIZED;

// Filled on the lookup thread by on_addrinfo and dns_recvfrom; done ends the poll loop, and the
// status stays a time-out until the callback runs.
struct Outcome {
  bool done = false;
  int status = ARES_ETIMEOUT;
  std::vector<std::string> addresses;
  // Answers that made c-ares turn to the next server. When every server has
  // been given up, c-ares reports only that no server could be contacted;
  // these tell a refusal and a server's failure from an unreachable server.
  bool servfail = false;
  bool refused = false;
};

// The sockets of a lookup: the system's calls, with a look at the code of
// each DNS answer that arrives by datagram. Non-blocking and not inherited
// (c-ares sets nothing on sockets it did not open).
ares_socket_t dns_socket(int domain, int type, int protocol, void* /*user*/) {
  return socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}
int dns_close(ares_socket_t fd, void* /*user*/) {
  return close(fd);
}
int dns_connect(ares_socket_t fd, const sockaddr* address, ares_socklen_t length, void* /*user*/) {
  return connect(fd, address, length);
}
ares_ssize_t dns_recvfrom(ares_socket_t fd, void* buffer, size_t length, int flags, sockaddr* from,
                          ares_socklen_t* from_length, void* user) {
  ssize_t n = recvfrom(fd, buffer, length, flags, from, from_length);
  // A datagram (`from` is given) that is a response: its RCODE.
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  // In a DNS header the top bit of byte 2 is the QR flag and the low four bits of byte 3 the
  // RCODE; reads shorter than four bytes are left alone.
  if (n >= 4 && from != nullptr && (bytes[2] & 0x80) != 0) {
    auto* out = static_cast<Outcome*>(user);
    int rcode = bytes[3] & 0x0F;
    // The flags stay set across servers and tries; they only matter when the lookup ends in
    // ARES_ECONNREFUSED.
    if (rcode == 2) out->servfail = true;          // SERVFAIL
    if (rcode == 1 || rcode == 4 || rcode == 5) {  // FORMERR, NOTIMP, REFUSED
      out->refused = true;
    }
  }
  return n;
}
ares_ssize_t dns_sendv(ares_socket_t fd, const iovec* parts, int count, void* /*user*/) {
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(parts);
  msg.msg_iovlen = static_cast<std::size_t>(count);
  // MSG_NOSIGNAL makes a write on a closed TCP connection return EPIPE instead of raising SIGPIPE.
  return sendmsg(fd, &msg, MSG_NOSIGNAL);
}
const ares_socket_functions kDnsSockets = {dns_socket, dns_close, dns_connect, dns_recvfrom,
                                           dns_sendv};

// c-ares calls this once per lookup. Only IPv4 and IPv6 nodes are kept, as text, in answer order,
// each address once; info is freed after a non-null result even when copying throws.
void on_addrinfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* info) {
  auto* out = static_cast<Outcome*>(arg);
  out->done = true;
  out->status = status;
  if (info == nullptr) return;
  try {
    for (const ares_addrinfo_node* n = info->nodes; n != nullptr; n = n->ai_next) {
      char text[INET6_ADDRSTRLEN] = {};
      const void* raw = nullptr;
      if (n->ai_family == AF_INET) {
        raw = &reinterpret_cast<const sockaddr_in*>(n->ai_addr)->sin_addr;
      } else if (n->ai_family == AF_INET6) {
        raw = &reinterpret_cast<const sockaddr_in6*>(n->ai_addr)->sin6_addr;
      }
      if (raw == nullptr || inet_ntop(n->ai_family, raw, text, sizeof text) == nullptr) continue;
      if (std::find(out->addresses.begin(), out->addresses.end(), text) == out->addresses.end()) {
        out->addresses.emplace_back(text);
      }
    }
  } catch (...) {
    out->status = ARES_ENOMEM;
    out->addresses.clear();
  }
  ares_freeaddrinfo(info);
  // A success without one usable address becomes ENODATA, which lookup_failure reports as "no such
  // host".
  if (out->status == ARES_SUCCESS && out->addresses.empty()) out->status = ARES_ENODATA;
}

// One lookup on this thread, with a channel of its own. Everything the
// channel knows comes from `config`: options given explicitly also keep
// c-ares from honouring LOCALDOMAIN and RES_OPTIONS itself.
LookupResult run_lookup(const ResolverConfig& config, const std::string& host) {
  std::call_once(ares_once, [] { ares_init_status = ares_library_init(ARES_LIB_INIT_ALL); });
  if (ares_init_status != ARES_SUCCESS) return {{}, lookup_failure(host, ares_init_status)};

  // The pointers borrow config.search's strings, which outlive the channel; lookups is copied
  // because the options want a mutable char pointer.
  std::vector<char*> domains;
  domains.reserve(config.search.size());
  for (const auto& d : config.search) domains.push_back(const_cast<char*>(d.c_str()));
  std::string lookups = config.lookups;
  ares_options opts{};
  opts.flags = ARES_FLAG_NOALIASES;  // HOSTALIASES is not read
  opts.timeout = config.timeout_ms;
  opts.tries = config.attempts;
  opts.ndots = config.ndots;
  opts.domains = domains.data();
  opts.ndomains = static_cast<int>(domains.size());
  opts.lookups = lookups.data();
  // No servers come through the options; ares_set_servers_ports_csv adds them below in
  // "address:port" form.
  opts.servers = nullptr;
  opts.nservers = 0;
  opts.sortlist = nullptr;
  opts.nsort = 0;
  // Everything is given: c-ares has no file of its own to read (it reads
  // /etc/hosts at each lookup).
  std::string no_file = "/dev/null";
  opts.resolvconf_path = no_file.data();
  int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS |
             ARES_OPT_DOMAINS | ARES_OPT_LOOKUPS | ARES_OPT_SERVERS | ARES_OPT_SORTLIST |
             ARES_OPT_RESOLVCONF | (config.rotate ? ARES_OPT_ROTATE : ARES_OPT_NOROTATE);
  ares_channel channel = nullptr;
  int status = ares_init_options(&channel, &opts, mask);
  if (status != ARES_SUCCESS) return {{}, lookup_failure(host, status)};
  std::string servers;
  for (const auto& s : config.servers) servers += (servers.empty() ? "" : ",") + s;
  status = ares_set_servers_ports_csv(channel, servers.c_str());
  if (status != ARES_SUCCESS) {
    ares_destroy(channel);
    return {{}, lookup_failure(host, status)};
  }

  Outcome out;
  // Installed before the query starts so every socket of it goes through kDnsSockets, with out as
  // the user pointer dns_recvfrom writes to.
  ares_set_socket_functions(channel, &kDnsSockets, &out);
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ares_getaddrinfo(channel, host.c_str(), nullptr, &hints, on_addrinfo, &out);

  // This deadline bounds the whole lookup, whatever the configured time-out and number of tries
  // add up to.
  auto deadline = std::chrono::steady_clock::now() + Resolver::limit;
  bool over_time = false;
  while (!out.done) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      over_time = true;
      break;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events != 0) fds[count++] = pollfd{socks[i], events, 0};
    }
    // ares_timeout returns the sooner of this remaining time and c-ares' own next timer, so poll
    // also wakes for re-sends. Rounding up (1500 µs gives 2 ms) keeps poll from returning just
    // before the timer falls due.
    timeval most{static_cast<time_t>(left.count() / 1000000),
                 static_cast<suseconds_t>(left.count() % 1000000)};
    timeval next{};
    timeval* wait = ares_timeout(channel, &most, &next);
    long long ms = static_cast<long long>(wait->tv_sec) * 1000 + (wait->tv_usec + 999) / 1000;
    int ready = poll(fds, count, static_cast<int>(std::min<long long>(ms, INT_MAX)));
    // EINTR goes round again; any other poll error leaves the loop, and the lookup is reported as
    // timed out.
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) {
      // Nothing ready: c-ares handles its expired timers, trying again or turning to the next
      // server.
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
      continue;
    }
    for (nfds_t i = 0; i < count && !out.done; ++i) {
      if (fds[i].revents == 0) continue;
      // Errors and hang-ups count as readable so that c-ares reads the socket and learns of the
      // failure.
      bool in = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      bool outw = (fds[i].revents & POLLOUT) != 0;
      ares_process_fd(channel, in ? fds[i].fd : ARES_SOCKET_BAD,
                      outw ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
  ares_destroy(channel);  // a lookup still under way ends here
  // A lookup stopped by the deadline is a time-out whatever the channel's ending reported.
  if (over_time || !out.done) return {{}, lookup_failure(host, ARES_ETIMEOUT)};
  // Servers did answer, so a refusal or failure is reported rather than unreachable servers;
  // SERVFAIL wins when both were seen, as it may pass.
  if (out.status == ARES_ECONNREFUSED && (out.servfail || out.refused)) {
    out.status = out.servfail ? ARES_ESERVFAIL : ARES_EREFUSED;
  }
  if (out.status != ARES_SUCCESS) return {{}, lookup_failure(host, out.status)};
  return {std::move(out.addresses), core::Error()};
}

}  // namespace

// Comment lines count only with '#' or ';' in the first column. "domain" and "search" each replace
// the list before, so the last one wins; a bare "search" leaves an empty list that still counts as
// given. Unknown options are ignored.
ResolverConfig parse_resolv_conf(const std::optional<std::string>& text,
                                 std::string_view hostname) {
  ResolverConfig c;
  bool search_given = false;
  std::istringstream in(text.value_or(std::string()));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    auto w = words(line);
    if (w.empty()) continue;
    if (w[0] == "nameserver" && w.size() > 1) {
      auto server = server_address(w[1]);
      // Only the first kMostServers addresses that read are kept.
      if (server && c.servers.size() < kMostServers) c.servers.push_back(*server);
    } else if (w[0] == "domain" && w.size() > 1) {
      c.search = {w[1]};
      search_given = true;
    } else if (w[0] == "search") {
      c.search.assign(w.begin() + 1, w.end());
      search_given = true;
    } else if (w[0] == "options") {
      for (std::size_t i = 1; i < w.size(); ++i) {
        if (auto n = option_number(w[i], "ndots", 0, kMostNdots)) {
          c.ndots = *n;
        } else if (auto t = option_number(w[i], "timeout", 1, kMostTimeoutSeconds)) {
          c.timeout_ms = *t * 1000;
        } else if (auto a = option_number(w[i], "attempts", 1, kMostAttempts)) {
          c.attempts = *a;
        } else if (w[i] == "rotate") {
          c.rotate = true;
        }
      }
    }
  }
  // Without a usable nameserver line, the local host is asked on both families.
  if (c.servers.empty()) c.servers = {"127.0.0.1:53", "[::1]:53"};
  if (!search_given) {
    std::size_t dot = hostname.find('.');
    // Hostname "box.example.org" gives search {"example.org"}; "box" and "box." give none.
    if (dot != std::string_view::npos && dot + 1 < hostname.size()) {
      c.search = {std::string(hostname.substr(dot + 1))};
    }
  }
  return c;
}

// The result is c-ares' lookups string, 'f' for the hosts file and 'b' for DNS. LOCALDOMAIN counts
// when merely set, the other two only when non-empty. Only the first "hosts:" line decides,
// repeats and other sources are skipped: "hosts: files mdns4 dns" gives "fb".
std::string lookup_order(const core::Environment& env,
                         const std::optional<std::string>& nsswitch_conf) {
  if (env.has("LOCALDOMAIN") || !env.get("RES_OPTIONS").empty() ||
      !env.get("HOSTALIASES").empty()) {
    return "fb";
  }
  std::istringstream in(nsswitch_conf.value_or(std::string()));
  std::string line;
  while (std::getline(in, line)) {
    std::size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    auto w = words(line);
    if (w.empty() || w[0] != "hosts:") continue;
    std::string order;
    for (std::size_t i = 1; i < w.size(); ++i) {
      if (w[i] == "files" && order.find('f') == std::string::npos) order += 'f';
      if (w[i] == "dns" && order.find('b') == std::string::npos) order += 'b';
    }
    return order.empty() ? "bf" : order;
  }
  return "bf";
}

core::Error lookup_timed_out(const std::string& host) {
  return NetError::lookup(host, "i/o timeout", true, true);
}

core::Error lookup_out_of_memory(const std::string& host) {
  return NetError::lookup(host, "out of memory", true);
}

// Any status not listed here, ENODATA and ENOTFOUND among them, reads as "no such host".
core::Error lookup_failure(const std::string& host, int status) {
  switch (status) {
    case ARES_ETIMEOUT:
      return lookup_timed_out(host);
    case ARES_ESERVFAIL:
      // The server could not answer now: it may next time.
      return NetError::lookup(host, "server misbehaving", true);
    case ARES_EREFUSED:
    case ARES_EFORMERR:
    case ARES_ENOTIMP:
    case ARES_EBADRESP:
      return NetError::lookup(host, "server misbehaving", false);
    case ARES_ECONNREFUSED:
      // No server could be reached at all.
      return NetError::lookup(host, "connection refused", true);
    case ARES_ENOMEM:
      return lookup_out_of_memory(host);
    default:
      return NetError::lookup(host, "no such host", false);
  }
}

// Present only for resolvers made by Resolver::system; env is kept as a pointer, so the
// environment must outlive the resolver.
struct Resolver::Source {
  const core::Environment* env = nullptr;
  ResolverFiles files;
  std::function<Clock::time_point()> now;
  std::string order;  // empty until the first lookup
  std::string hostname;
  std::optional<Clock::time_point> checked;
  // What resolv.conf looked like when it was last read.
  bool existed = false;
  struct timespec mtime {};
  off_t size = 0;
  ino_t inode = 0;
};

Resolver::~Resolver() = default;

std::shared_ptr<Resolver> Resolver::system(const core::Environment& env, ResolverFiles files,
                                           std::function<Clock::time_point()> now) {
  std::shared_ptr<Resolver> r(new Resolver());
  r->source_ = std::make_unique<Source>();
  r->source_->env = &env;
  r->source_->files = std::move(files);
  r->source_->now = std::move(now);
  return r;
}

std::shared_ptr<Resolver> Resolver::fixed(ResolverConfig config) {
  std::shared_ptr<Resolver> r(new Resolver());
  r->config_ = std::move(config);
  return r;
}

// Runs under mu_. A fixed resolver returns its config as given. A system resolver parses
// resolv.conf again when its existence, mtime, size or inode changed, or when config_ has no
// servers, which happens only before the first parse because parse_resolv_conf always supplies
// some.
ResolverConfig Resolver::config() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!source_) return config_;
  Source& s = *source_;
  if (s.order.empty()) {
    // Once: the variables, nsswitch.conf and the host's name.
    s.order = lookup_order(*s.env, read_text(s.files.nsswitch_conf));
    char name[256] = {};
    // One byte is kept back so the name ends with a NUL even when gethostname truncates it.
    if (gethostname(name, sizeof name - 1) == 0) s.hostname = name;
  }
  auto now = s.now();
  if (s.checked && now - *s.checked < kRecheck) return config_;
  s.checked = now;
  struct stat st {};
  bool exists = ::stat(s.files.resolv_conf.c_str(), &st) == 0;
  bool same = exists == s.existed && (!exists || (st.st_mtim.tv_sec == s.mtime.tv_sec &&
                                                  st.st_mtim.tv_nsec == s.mtime.tv_nsec &&
                                                  st.st_size == s.size && st.st_ino == s.inode));
  if (same && !config_.servers.empty()) return config_;
  s.existed = exists;
  s.mtime = exists ? st.st_mtim : timespec{};
  s.size = exists ? st.st_size : 0;
  s.inode = exists ? st.st_ino : 0;
  config_ = parse_resolv_conf(read_text(s.files.resolv_conf), s.hostname);
  config_.lookups = s.order;
  return config_;
}

// Callbacks for one host queue in pending_; only the first starts a thread. config() is called
// after the block because it locks the same non-recursive mutex.
void Resolver::lookup(const std::string& host, Done done) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto& waiting = pending_[host];
    waiting.push_back(std::move(done));
    if (waiting.size() > 1) return;  // joins the lookup under way
  }
  try {
    ResolverConfig cfg = config();
    // The thread holds a shared_ptr to the resolver, so it lives until deliver has run.
    std::thread([self = shared_from_this(), host, cfg = std::move(cfg)] {
      LookupResult result;
      try {
        result = run_lookup(cfg, host);
      } catch (...) {
        result = {{}, lookup_failure(host, ARES_ENOMEM)};
      }
      self->deliver(host, result);
    }).detach();
  } catch (...) {
    // Creating the thread threw: the callbacks then run on the calling thread with a failure
    // marked as passing.
    deliver(host, {{}, NetError::lookup(host, errno_text(EAGAIN), true)});
  }
}

// Callbacks are moved out and run after the lock is released, so one may call lookup for the same
// host again and start a new lookup.
void Resolver::deliver(const std::string& host, const LookupResult& result) {
  std::vector<Done> waiting;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = pending_.find(host);
    if (it == pending_.end()) return;
    waiting.swap(it->second);
    pending_.erase(it);
  }
  for (auto& done : waiting) done(result);
}

}  // namespace https

/*
 * Resolves the monitoring agent's address, connects a UDP socket to it and runs one sender thread
 * that turns queued records into datagrams. start fills in the default host and port, checks the
 * port, and tries each resolved address until one connects; it then builds a Monitor whose sink
 * sends on that socket, and the Monitor owns the socket. post and run share the deque and the stop
 * flag under one mutex. post never waits beyond that lock, and run pops one record at a time and
 * sends it with the lock released. The destructor stops and joins the sender before any member,
 * the socket included, is destroyed.
 */
#include "aws_client/monitoring/sender.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include "aws_client/base/fixed_texts.h"
#include "core/text.h"

namespace aws {

namespace {

struct Resolved {
  std::string host;
  std::string port;
};

// Shared by start and monitor_address, so an error text names the same host and port that were
// dialed.
Resolved resolved_target(const MonitorSettings& s) {
  Resolved r{s.host, s.port};
  if (r.host.empty() || core::ascii_iequals(r.host, "localhost")) r.host = "127.0.0.1";
  if (r.port.empty()) r.port = "31000";
  return r;
}

// Frees the getaddrinfo list on every return path, including the one that returns a connected
// Monitor.
struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

}  // namespace

// An IPv6 literal such as "::1" with the default port gives "[::1]:31000", so the colon before the
// port stays unambiguous.
std::string monitor_address(const MonitorSettings& s) {
  Resolved r = resolved_target(s);
  if (r.host.find(':') != std::string::npos) return "[" + r.host + "]:" + r.port;
  return r.host + ":" + r.port;
}

core::Result<std::shared_ptr<Monitor>> Monitor::start(const MonitorSettings& settings) {
  Resolved target = resolved_target(settings);
  std::string address = monitor_address(settings);
  // Every lookup or socket failure becomes one op error that carries the bracketed address and a
  // reason.
  auto dial_error = [&](std::string_view reason) {
    return core::fail<std::shared_ptr<Monitor>>(
        core::make_error(texts::dial_failed(address, reason), texts::kOpErrorKind));
  };

  // A port is a decimal number up to 65535; the resolver would wrap a larger
  // one and look up any other text as a service name.
  const std::string& port = target.port;
  unsigned long number = 0;
  // "31000" parses whole. "80x" stops early, so end differs from the text's end. "70000" passes
  // the parse but exceeds the bound. "" and "-1" fail the parse.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (ec != std::errc() || end != port.data() + port.size() || number > 65535) {
    return core::fail<std::shared_ptr<Monitor>>(
        core::make_error(texts::dial_bad_port(address), texts::kOpErrorKind));
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  // The port has already been checked as digits, so AI_NUMERICSERV keeps it from ever being looked
  // up as a service name.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(target.host.c_str(), target.port.c_str(), &hints, &list);
  // EAI_SYSTEM means the reason is in errno rather than in the resolver's own codes.
  if (rc != 0) return dial_error(rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
  std::unique_ptr<addrinfo, AddrInfoFree> owned(list);

  // Afterwards this holds the errno of the last address that failed, so the error reports the
  // final failure.
  int last_errno = EADDRNOTAVAIL;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    // A socket is made per address because its family must match the address it connects to.
    // SOCK_CLOEXEC keeps it out of child processes.
    core::UniqueFd socket(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    // For UDP, connect sends nothing; it fixes the peer, so later sends need no address.
    if (!socket || ::connect(socket.get(), a->ai_addr, a->ai_addrlen) != 0) {
      last_errno = errno;
      continue;
    }
    // The sink captures only the raw descriptor. The UniqueFd moves into the Monitor, which keeps
    // it open for as long as the sender can call the sink.
    auto sink = [fd = socket.get()](std::string_view datagram) {
      // A datagram needs no answer; a failed send is simply lost.
      (void)::send(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL);
    };
    return {std::make_shared<Monitor>(settings, std::move(sink), std::move(socket)), {}};
  }
  return dial_error(std::strerror(last_errno));
}

Monitor::Monitor(MonitorSettings settings, Sink sink, core::UniqueFd fd)
    : settings_(std::move(settings)), sink_(std::move(sink)), fd_(std::move(fd)) {
  // If the thread cannot be created, stop_ makes post refuse every record, and the destructor
  // finds nothing to join.
  try {
    sender_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    stop_ = true;  // no sender: records are dropped, as when the queue is full
  }
}

// stop_ is set under the lock before notifying, so the waiting sender sees it. Records still
// queued are discarded, because run returns as soon as stop_ is set.
Monitor::~Monitor() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (sender_.joinable()) sender_.join();  // the socket closes after the sender ends
}

bool Monitor::post(std::string record) {
  {
    std::lock_guard lock(mu_);
    // With kQueueLimit at 100, a 101st record posted before the sender catches up is refused, not
    // waited for.
    if (stop_ || queue_.size() >= kQueueLimit) return false;
    queue_.push_back(std::move(record));
  }
  cv_.notify_one();
  return true;
}

void Monitor::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    // The predicate guards against spurious wakeups.
    cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    std::string record = std::move(queue_.front());
    queue_.pop_front();
    // Releasing the lock during the send lets post keep queueing while a datagram is in flight.
    lock.unlock();
    sink_(record);
    lock.lock();
  }
}

}  // namespace aws

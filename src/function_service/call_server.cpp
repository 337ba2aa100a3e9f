#include "function_service/call_server.h"

#include <linux/futex.h>
#include <malloc.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/logger.h"
#include "function_service/net.h"
#include "function_service/runtime_records.h"

namespace fnsvc {

namespace {

core::Error syscall_error(std::string_view call, int err) {
  return core::make_error(std::string(call) + ": " + errno_text(err), "SyscallError");
}

core::Error out_of_memory_error() {
  return core::make_error("rpc: cannot obtain memory for the connection");
}

}  // namespace

core::Error FdWriter::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a peer that has gone away is an error here, not a signal.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The socket does not wait for reading; a reply is written whole,
        // so this write waits until the peer takes bytes again.
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return syscall_error("poll", errno);
        continue;
      }
      return syscall_error("write", errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

core::Result<std::size_t> FdReader::read(char* buf, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return {static_cast<std::size_t>(got), {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return core::fail<std::size_t>(would_block_error());
    return core::fail<std::size_t>(syscall_error("read", errno));
  }
}

core::Error BufferedWriter::write(std::string_view bytes) {
  if (err_) return err_;
  while (bytes.size() > kSize - buf_.size()) {
    if (buf_.empty()) {
      // Nothing buffered: a large piece goes straight out.
      if (auto e = out_.write(bytes)) err_ = e;
      return err_;
    }
    std::size_t room = kSize - buf_.size();
    buf_.append(bytes.substr(0, room));
    bytes.remove_prefix(room);
    if (auto e = flush()) return e;
  }
  buf_.append(bytes);
  return {};
}

core::Error BufferedWriter::flush() {
  if (err_) return err_;
  if (buf_.empty()) return {};
  if (auto e = out_.write(buf_)) err_ = e;
  buf_.clear();
  return err_;
}

void return_freed_memory_promptly() {
  constexpr int kOwnMapping = 128 * 1024;
  (void)::mallopt(M_MMAP_THRESHOLD, kOwnMapping);
  (void)::mallopt(M_TRIM_THRESHOLD, kOwnMapping);
  (void)::mallopt(M_ARENA_MAX, 2);
}

core::Error CallServer::register_service(Service service) {
  if (services_.count(service.name) != 0)
    return core::make_error("rpc: service already defined: " + service.name);
  if (service.operations.empty())
    return core::make_error("rpc: service " + service.name + " has no operations");
  std::string name = service.name;
  services_.emplace(std::move(name), std::move(service));
  return {};
}

const Operation* CallServer::find(std::string_view name, std::string& failure) const {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) {
    failure = "rpc: service/method request ill-formed: " + std::string(name);
    return nullptr;
  }
  auto svc = services_.find(name.substr(0, dot));
  if (svc == services_.end()) {
    failure = "rpc: can't find service " + std::string(name);
    return nullptr;
  }
  auto it = svc->second.operations.find(name.substr(dot + 1));
  if (it == svc->second.operations.end()) {
    failure = "rpc: can't find method " + std::string(name);
    return nullptr;
  }
  return &it->second;
}

namespace {

// One reply waiting to be written: the call's header, the failure text or
// empty, and the call whose result is the body (none for a failure found
// while reading).
struct Reply {
  Request req;
  std::string error;
  std::unique_ptr<Call> call;
  std::size_t argument_bytes = 0;  // the size of the call's argument message
};

// Where the reading of a connection's next call stands.
enum class Phase : std::uint8_t {
  header,    // reading a call header
  argument,  // reading the argument of the call found
  skip,      // reading and throwing away the argument of a call that failed
};

}  // namespace

// Everything one connection owns. Whichever thread holds its reading role
// uses the decoder and the call being read; replies are written by one thread
// at a time. As the decoder's room it holds messages to the connection's and
// the process's bounds.
struct Connection final : MessageRoom, std::enable_shared_from_this<Connection> {
  Connection(const CallServer& s, Workers& w, int fd_in)
      : server(s),
        workers(w),
        fd(fd_in),
        reader(fd_in),
        socket_writer(fd_in),
        writer(socket_writer),
        encoder(writer),
        decoder(reader) {
    decoder.set_room(this);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() override;

  Answer take(std::size_t bytes, std::size_t kept) override;
  void give(std::size_t bytes) override;

  const CallServer& server;
  Workers& workers;
  int fd;
  FdReader reader;
  FdWriter socket_writer;
  BufferedWriter writer;
  RecordEncoder encoder;
  RecordDecoder decoder;
  // Keeps the connection alive while its socket is registered for reading.
  std::shared_ptr<Connection> self;
  // Counts the times the reading went back to the epoll set. The kernel
  // orders the thread that let go before the one that gets the socket's
  // event; this says so in a form that the thread sanitizer also follows.
  std::atomic<std::uint64_t> rearmed{0};

  // The reading role's own: the call being read, kept while its bytes arrive.
  Phase phase = Phase::header;
  Reply pending;
  std::size_t granted = 0;  // process-wide room granted while the connection waited

  std::mutex mu;
  std::size_t inflight = 0;        // calls started and failures found, not yet written
  std::size_t inflight_bytes = 0;  // the argument messages of the calls started
  bool paused = false;             // reading waits for replies to drain
  bool reading_done = false;
  bool finished = false;
  bool writing = false;       // a thread is writing the queued replies
  std::vector<Reply> queued;  // replies waiting for that thread
  std::vector<Reply> batch;   // the replies being written, the writer's own

  std::mutex reply_mu;  // held around the writing of replies
  bool closed = false;  // guarded by reply_mu

  // Stops the connection at once; its descriptor is released by finish().
  void close_locked() {
    if (closed) return;
    closed = true;
    ::shutdown(fd, SHUT_RDWR);
  }

  void finish();

  void encode_reply(Reply& r);
};

namespace {

// Wakes one waiting thread: a flag and a futex on it. Waking costs one system
// call and waiting spins not at all (the library's semaphores yield in a
// loop before they sleep, which costs more than the calls they wait for).
class Wakeup {
 public:
  void post() {
    state_.store(1, std::memory_order_release);
    (void)::syscall(SYS_futex, word(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

  // True once posted, taking the post; false when `timeout` passed first.
  bool wait_for(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (state_.exchange(0, std::memory_order_acquire) == 0) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return false;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      (void)::syscall(SYS_futex, word(), FUTEX_WAIT_PRIVATE, 0, &ts, nullptr, 0);
    }
    return true;
  }

  void wait() {
    while (state_.exchange(0, std::memory_order_acquire) == 0) {
      (void)::syscall(SYS_futex, word(), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
    }
  }

 private:
  std::uint32_t* word() { return reinterpret_cast<std::uint32_t*>(&state_); }

  std::atomic<std::uint32_t> state_{0};
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
};

}  // namespace

// The threads that read calls and run them. A thread that reads a call
// passes the reading on and runs the call itself, so the call costs no
// wake-up beyond the one that its bytes caused, and the reading never waits
// for a call. Sockets are read without waiting: a thread holds a
// connection's reading only while its bytes are there, so a peer that stops
// in the middle of a call holds no thread. The reading passes on in one of
// two ways: with nothing read ahead, the socket goes back into one epoll set
// (one-shot, so only one thread at a time reads a connection), in which up to
// kPollers threads wait; with bytes read ahead, the connection is handed to
// an idle thread, which is woken on a futex of its own. A thread about to
// run a call first makes sure that another waits in the epoll set; nothing
// else starts threads, so connections that end cost none. Idle threads wait
// most recently idle first and end after kIdle without work: a burst keeps
// the threads it needs until it is over.
class Workers : public std::enable_shared_from_this<Workers> {
 public:
  static std::shared_ptr<Workers> make() {
    auto w = std::shared_ptr<Workers>(new Workers());
    w->ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (w->ep_ < 0) return nullptr;
    return w;
  }

  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() {
    if (ep_ >= 0) ::close(ep_);
  }

  // Makes sure that a thread waits for sockets, or is on its way there.
  // False only when there is no thread at all and none can be started: then
  // nothing would ever read.
  bool ensure_poller() {
    if (pollers_.load(std::memory_order_acquire) > 0) return true;
    Idle* idle = nullptr;
    {
      std::lock_guard lock(mu_);
      if (pollers_.load(std::memory_order_relaxed) > 0) return true;
      pollers_.fetch_add(1, std::memory_order_relaxed);
      if (!idle_.empty()) {
        idle = idle_.back();
        idle_.pop_back();
        idle->job = Job{nullptr, true};
      }
    }
    if (idle != nullptr) {
      idle->wake.post();
      return true;
    }
    if (start_thread(Job{nullptr, true})) return true;
    pollers_.fetch_sub(1, std::memory_order_release);
    return threads_.load() > 0;
  }

  bool add(Connection& c) { return control(EPOLL_CTL_ADD, c); }

  void remove(Connection& c) { (void)::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr); }

  // The next reader continues from the bytes the decoder has read ahead, or
  // from the room granted to it.
  void hand_off(std::shared_ptr<Connection> c) {
    Idle* idle = nullptr;
    {
      std::lock_guard lock(mu_);
      if (idle_.empty()) {
        handoffs_.push_back(std::move(c));
      } else {
        idle = idle_.back();
        idle_.pop_back();
        idle->job = Job{std::move(c), false};
      }
    }
    if (idle != nullptr) {
      idle->wake.post();
    } else {
      // No thread idle: start one. Should that fail, the next thread to end
      // its call takes the connection.
      (void)start_thread(Job{});
    }
  }

  // Lets another thread read the connection's next call: one woken at once
  // when the next message is here already, else the first to see its bytes.
  void pass_reading_on(const std::shared_ptr<Connection>& c) {
    if (c->decoder.message_buffered()) {
      hand_off(c);
      return;
    }
    rearm(c);
  }

  // The connection waits in the epoll set for its next bytes.
  void rearm(const std::shared_ptr<Connection>& c) {
    c->rearmed.fetch_add(1, std::memory_order_release);
    // Should the socket not go back into the set, a thread reads it at once.
    if (!control(EPOLL_CTL_MOD, *c)) hand_off(c);
  }

  // Room for a message that does not fit a read-ahead, from what the whole
  // process may hold. When there is none, the connection waits in turn and
  // is handed back to be read once its room is taken for it.
  bool take_input(const std::shared_ptr<Connection>& c, std::size_t bytes) {
    std::lock_guard lock(input_mu_);
    if (input_waiting_.empty() && bytes <= kIncompleteInputBytes - input_held_) {
      input_held_ += bytes;
      return true;
    }
    input_waiting_.emplace_back(c, bytes);
    return false;
  }

  void give_input(std::size_t bytes) {
    std::vector<std::shared_ptr<Connection>> ready;
    {
      std::lock_guard lock(input_mu_);
      input_held_ -= bytes;
      while (!input_waiting_.empty() &&
             input_waiting_.front().second <= kIncompleteInputBytes - input_held_) {
        auto& [conn, want] = input_waiting_.front();
        input_held_ += want;
        conn->granted = want;
        ready.push_back(std::move(conn));
        input_waiting_.pop_front();
      }
    }
    for (auto& c : ready) hand_off(std::move(c));
  }

  // Counts the calls running in the whole process. When the last one ends
  // after a burst (many calls side by side, or large arguments, since the
  // last trim), the allocator gives its free pages back: what the burst's
  // threads freed stays in the pools otherwise, below the trim threshold of
  // each piece. Calls one at a time reuse the same memory: no trim for them.
  void call_begun() {
    if (calls_.fetch_add(1, std::memory_order_relaxed) > 0 &&
        !overlapped_.load(std::memory_order_relaxed)) {
      overlapped_.store(true, std::memory_order_relaxed);
    }
  }
  void call_ended(std::size_t argument_bytes) {
    const std::size_t calls = calls_since_trim_.fetch_add(1, std::memory_order_relaxed) + 1;
    const std::size_t bytes =
        bytes_since_trim_.fetch_add(argument_bytes, std::memory_order_relaxed) + argument_bytes;
    if (calls_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    const bool burst = calls >= kTrimAfterCalls && overlapped_.load(std::memory_order_relaxed);
    if (burst || bytes >= kTrimAfterBytes) trim();
  }

  // A thread's end frees its stack and pools: given back too when no call
  // runs (rare next to calls).
  void trim_if_idle() {
    if (calls_.load(std::memory_order_acquire) == 0) trim();
  }

  // A connection's end frees what it held: given back once ends have freed
  // enough to be worth a trim, so that many connections closing together
  // cost a trim now and then rather than one each.
  void connection_ended(std::size_t bytes) {
    const std::size_t freed = bytes_since_trim_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    if (freed >= kTrimAfterBytes) trim_if_idle();
  }

 private:
  static constexpr int kPollers = 2;  // so that one call at a time wakes no one but its reader
  static constexpr auto kIdle = std::chrono::seconds(10);  // then a thread not needed ends
  // A trim walks every pool: worth it once some calls or megabytes went by.
  static constexpr std::size_t kTrimAfterCalls = 64;
  static constexpr std::size_t kTrimAfterBytes = 1024 * 1024;

  // What a thread does next: read a connection, or wait for sockets.
  struct Job {
    std::shared_ptr<Connection> conn;
    bool poll = false;
  };

  // An idle thread: the job is set, under mu_, by whoever takes the thread
  // off the idle list, then `wake` is posted.
  struct Idle {
    Job job;
    Wakeup wake;
  };

  Workers() = default;

  // At most one trim at a time: it holds the allocator's locks while it
  // walks, so trims side by side would only queue there. A trim asked for
  // while one runs is done by that one, once more, when it is over.
  void trim() {
    trim_again_.store(true, std::memory_order_release);
    while (trim_again_.load(std::memory_order_acquire)) {
      if (trimming_.exchange(true, std::memory_order_acq_rel)) return;
      while (trim_again_.exchange(false, std::memory_order_acq_rel)) {
        calls_since_trim_.store(0, std::memory_order_relaxed);
        bytes_since_trim_.store(0, std::memory_order_relaxed);
        overlapped_.store(false, std::memory_order_relaxed);
        (void)::malloc_trim(0);
      }
      trimming_.store(false, std::memory_order_release);
      // A request made after the last look and before the release above
      // found the trim running: take it on here.
    }
  }

  bool control(int op, Connection& c) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = &c;
    return ::epoll_ctl(ep_, op, c.fd, &ev) == 0;
  }

  bool start_thread(Job first) {
    threads_.fetch_add(1);
    try {
      std::thread([self = shared_from_this(), first = std::move(first)]() mutable {
        self->run(std::move(first));
      }).detach();
    } catch (const std::system_error&) {
      threads_.fetch_sub(1);
      return false;  // the pool goes on with the threads it has
    } catch (const std::bad_alloc&) {
      threads_.fetch_sub(1);
      return false;
    }
    return true;
  }

  // The next job: a connection handed off, else waiting for sockets when
  // too few threads do, else idle until handed one. No job: the thread ends.
  bool next_job(Job& job, Idle& idle) {
    {
      std::lock_guard lock(mu_);
      if (!handoffs_.empty()) {
        job = Job{std::move(handoffs_.front()), false};
        handoffs_.pop_front();
        return true;
      }
      if (pollers_.load(std::memory_order_relaxed) < kPollers) {
        pollers_.fetch_add(1, std::memory_order_relaxed);
        job = Job{nullptr, true};
        return true;
      }
      idle_.push_back(&idle);
    }
    if (!idle.wake.wait_for(kIdle)) {
      std::unique_lock lock(mu_);
      auto it = std::find(idle_.begin(), idle_.end(), &idle);
      if (it != idle_.end()) {
        idle_.erase(it);
        return false;
      }
      // Taken off the list just now: its job is on the way.
      lock.unlock();
      idle.wake.wait();
    }
    job = std::move(idle.job);
    return true;
  }

  // One thread's life.
  void run(Job job) {
    Idle idle;  // lives as long as the thread, so that a late wake finds it
    for (;;) {
      if (job.poll) {
        epoll_event ev{};
        const int n = ::epoll_wait(ep_, &ev, 1, static_cast<int>(kIdle.count() * 1000));
        const int others = pollers_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (n > 0) {
          handle(ev);
        } else if (n == 0 && others > 0) {
          break;  // idle for long, and another thread waits for sockets
        }
      } else if (job.conn != nullptr) {
        read_calls(job.conn);
      }
      job = Job{};
      if (!next_job(job, idle)) break;
    }
    threads_.fetch_sub(1);
    trim_if_idle();
  }

  void handle(const epoll_event& ev);
  static void read_calls(const std::shared_ptr<Connection>& conn);

  int ep_ = -1;
  std::atomic<int> threads_{0};
  std::atomic<int> pollers_{0};  // threads in epoll_wait, or on their way there
  std::atomic<std::size_t> calls_{0};
  std::atomic<std::size_t> calls_since_trim_{0};
  std::atomic<std::size_t> bytes_since_trim_{0};
  std::atomic<bool> overlapped_{false};  // calls ran side by side since the last trim
  std::atomic<bool> trimming_{false};
  std::atomic<bool> trim_again_{false};
  std::mutex mu_;
  std::deque<std::shared_ptr<Connection>> handoffs_;  // guarded by mu_
  std::vector<Idle*> idle_;  // guarded by mu_; the last idle is woken first

  std::mutex input_mu_;
  std::size_t input_held_ = 0;  // guarded by input_mu_
  std::deque<std::pair<std::shared_ptr<Connection>, std::size_t>> input_waiting_;
};

Connection::~Connection() {
  // The message in progress gives its room back while the connection, its
  // room, is still whole.
  decoder.release_message();
  workers.connection_ended(sizeof(Connection) + kReadAheadBytes + BufferedWriter::kSize);
}

MessageRoom::Answer Connection::take(std::size_t bytes, std::size_t kept) {
  if (granted != 0) {
    // Taken for it while it waited.
    granted = 0;
    return Answer::granted;
  }
  if (kept > kConnectionInputBytes || bytes > kConnectionInputBytes - kept) return Answer::never;
  {
    std::lock_guard lock(mu);
    if (inflight > 0 &&
        bytes + kept > kConnectionInputBytes - std::min(inflight_bytes, kConnectionInputBytes)) {
      paused = true;  // the reply that drains it passes the reading on
      return Answer::later;
    }
  }
  return workers.take_input(shared_from_this(), bytes) ? Answer::granted : Answer::later;
}

void Connection::give(std::size_t bytes) {
  workers.give_input(bytes);
}

namespace {

void send_reply(const std::shared_ptr<Connection>& conn, Reply reply, bool counted);

// Reading stops: the connection ends once its started calls have replied.
void stop_reading(const std::shared_ptr<Connection>& conn) {
  conn->workers.remove(*conn);
  conn->decoder.release_message();
  conn->pending = Reply{};
  std::shared_ptr<Connection> keep = std::move(conn->self);
  bool finish = false;
  {
    std::lock_guard lock(conn->mu);
    conn->reading_done = true;
    finish = conn->inflight == 0 && !conn->finished;
    if (finish) conn->finished = true;
  }
  if (finish) conn->finish();
}

// The decode stopped before its bytes or its room were there: true when it
// did, and then the reading is parked where it will be taken up again.
bool parked(const std::shared_ptr<Connection>& conn, const core::Error& e) {
  if (is_would_block(e)) {
    conn->workers.rearm(conn);
    return true;
  }
  // Whoever frees the room passes the reading on.
  return is_waiting_for_room(e);
}

// Runs on the thread that holds the connection's reading role: reads calls
// until one can run, passes the reading on and runs that call here. Returns
// as soon as the bytes run out, keeping what was read of the call.
void read_calls(const std::shared_ptr<Connection>& conn) {
  for (;;) {
    if (conn->phase == Phase::header) {
      std::lock_guard lock(conn->mu);
      if (conn->inflight >= kMaxCallsInFlight || conn->inflight_bytes >= kConnectionInputBytes) {
        conn->paused = true;  // the reply that drains it passes the reading on
        return;
      }
    }
    try {
      switch (conn->phase) {
        case Phase::header: {
          core::Error e = conn->decoder.decode(conn->pending.req);
          if (e) {
            if (!parked(conn, e)) stop_reading(conn);
            return;
          }
          const Operation* op =
              conn->server.find(conn->pending.req.ServiceMethod, conn->pending.error);
          if (op == nullptr) {
            conn->phase = Phase::skip;
          } else {
            conn->pending.call = op->make_call();
            conn->phase = Phase::argument;
          }
          continue;
        }
        case Phase::skip: {
          core::Error e = conn->decoder.skip();
          if (e && parked(conn, e)) return;  // another failure is ignored
          conn->phase = Phase::header;
          send_reply(conn, std::exchange(conn->pending, Reply{}), false);
          continue;
        }
        case Phase::argument:
          break;
      }
      core::Error e = conn->pending.call->decode_argument(conn->decoder);
      if (e && parked(conn, e)) return;
      conn->phase = Phase::header;
      Reply reply = std::exchange(conn->pending, Reply{});
      if (e) {
        reply.error = e.text();
        reply.call.reset();
        send_reply(conn, std::move(reply), false);
        continue;
      }
      reply.argument_bytes = conn->decoder.message_bytes();
      {
        std::lock_guard lock(conn->mu);
        ++conn->inflight;
        conn->inflight_bytes += reply.argument_bytes;
      }
      Workers& workers = conn->workers;
      workers.call_begun();
      workers.pass_reading_on(conn);
      // The call may take long: someone else waits for sockets meanwhile.
      (void)workers.ensure_poller();
      core::Error ran = reply.call->run();
      reply.call->release_argument();
      if (ran) reply.error = ran.text();
      const std::size_t argument_bytes = reply.argument_bytes;
      send_reply(conn, std::move(reply), true);
      workers.call_ended(argument_bytes);
      return;
    } catch (const std::bad_alloc&) {
      // What this connection asked for cannot be had: it ends, the process goes on.
      stop_reading(conn);
      return;
    }
  }
}

// Queues the reply; the first thread to find no writer at work writes every
// queued reply, so a replying call never waits behind another's write.
// `counted`: the reply's call is already among the connection's in-flight.
void send_reply(const std::shared_ptr<Connection>& conn, Reply reply, bool counted) {
  {
    std::lock_guard lock(conn->mu);
    if (!counted) ++conn->inflight;
    conn->queued.push_back(std::move(reply));
    if (conn->writing) return;
    conn->writing = true;
  }
  for (;;) {
    {
      std::lock_guard lock(conn->mu);
      if (conn->queued.empty()) {
        conn->writing = false;
        return;
      }
      conn->batch.swap(conn->queued);
    }
    {
      std::lock_guard lock(conn->reply_mu);
      for (Reply& r : conn->batch) conn->encode_reply(r);
      (void)conn->writer.flush();
    }
    const std::size_t written = conn->batch.size();
    std::size_t bytes = 0;
    for (const Reply& r : conn->batch) bytes += r.call != nullptr ? r.argument_bytes : 0;
    conn->batch.clear();  // the calls' records go before anything else happens
    bool resume = false;
    bool finish = false;
    {
      std::lock_guard lock(conn->mu);
      conn->inflight -= written;
      conn->inflight_bytes -= bytes;
      if (conn->paused && conn->inflight < kMaxCallsInFlight &&
          conn->inflight_bytes < kConnectionInputBytes) {
        conn->paused = false;
        resume = true;
      }
      if (conn->reading_done && conn->inflight == 0 && !conn->finished) {
        conn->finished = true;
        finish = true;
      }
    }
    if (resume) conn->workers.pass_reading_on(conn);
    if (finish) conn->finish();
  }
}

}  // namespace

void Connection::finish() {
  {
    std::lock_guard lock(reply_mu);
    close_locked();
  }
  ::close(fd);
}

// Encodes one reply into the connection's buffer; called with reply_mu held.
void Connection::encode_reply(Reply& r) {
  Response header;
  header.ServiceMethod = std::move(r.req.ServiceMethod);
  header.Seq = r.req.Seq;
  header.Error = std::move(r.error);
  bool header_done = false;
  core::Error e;
  try {
    e = encoder.encode(header);
    if (!e) {
      header_done = true;
      if (header.Error.empty() && r.call != nullptr) {
        e = r.call->encode_result(encoder);
      } else {
        e = encoder.encode(Placeholder{});
      }
    }
  } catch (const std::bad_alloc&) {
    e = out_of_memory_error();
  }
  if (!e) return;
  // A failed flush is not logged and leaves the connection open: the writer
  // keeps the failure, so later replies are lost the same way.
  if (writer.flush()) return;
  core::error_log().print(std::string(header_done ? "rpc: cannot encode reply body: "
                                                  : "rpc: cannot encode reply header: ") +
                          e.text());
  close_locked();
}

void Workers::handle(const epoll_event& ev) {
  // Registered one-shot: this thread alone holds the reading role now.
  std::shared_ptr<Connection> conn = static_cast<Connection*>(ev.data.ptr)->self;
  if (conn == nullptr) return;
  (void)conn->rearmed.load(std::memory_order_acquire);
  read_calls(conn);
}

void Workers::read_calls(const std::shared_ptr<Connection>& conn) {
  fnsvc::read_calls(conn);
}

bool CallServer::serve(int fd) {
  try {
    if (workers_ == nullptr) workers_ = Workers::make();
    if (workers_ != nullptr && workers_->ensure_poller()) {
      auto conn = std::make_shared<Connection>(*this, *workers_, fd);
      conn->self = conn;
      if (workers_->add(*conn)) return true;
      conn->self.reset();
    }
  } catch (const std::bad_alloc&) {
  }
  ::close(fd);
  return false;
}

void CallServer::accept(int listen_fd) {
  // Exhaustion of descriptors, buffers or memory passes: wait and accept
  // again, as connections close, rather than end the process.
  constexpr auto kPause = std::chrono::milliseconds(100);
  const std::string where = "accept tcp " + local_address(listen_fd);
  bool pausing = false;
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      // An interrupted wait and a connection that the peer dropped while it
      // was queued are not failures of the listener.
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        if (!pausing) {
          core::error_log().print("rpc.Serve: accept:" + where + ": accept4: " + errno_text(err) +
                                  "; retrying in 100ms");
        }
        pausing = true;
        std::this_thread::sleep_for(kPause);
        continue;
      }
      core::error_log().print("rpc.Serve: accept:" + where + ": accept4: " + errno_text(err));
      return;
    }
    pausing = false;
    // No thread to serve it: that connection ends, and accepting pauses as
    // it does when descriptors run out.
    if (!serve(fd)) std::this_thread::sleep_for(kPause);
  }
}

}  // namespace fnsvc

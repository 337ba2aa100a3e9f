// The threads that read the calls of every connection and run them.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/fd.h"
#include "function_service/call_connection.h"

namespace fnsvc {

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
// run a call first makes sure that another waits in the epoll set; beyond
// that, threads start only for a hand-off that finds none idle, so
// connections that end cost none. Idle threads wait
// most recently idle first and end after kIdle without work: a burst keeps
// the threads it needs until it is over.
class Workers : public std::enable_shared_from_this<Workers> {
 public:
  static std::shared_ptr<Workers> make();

  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Makes sure that a thread waits for sockets, or is on its way there.
  // False only when there is no thread at all and none can be started: then
  // nothing would ever read.
  bool ensure_poller();

  bool add(Connection& c) { return control(EPOLL_CTL_ADD, c); }

  void remove(Connection& c) { (void)::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr); }

  // The next reader continues from the bytes the decoder has read ahead, or
  // from the room granted to it.
  void hand_off(std::shared_ptr<Connection> c);

  // Lets another thread read the connection's next call: one woken at once
  // when the next message is here already, else the first to see its bytes.
  void pass_reading_on(const std::shared_ptr<Connection>& c);

  // The connection waits in the epoll set for its next bytes.
  void rearm(const std::shared_ptr<Connection>& c);

  // Room for a message that does not fit a read-ahead, from what the whole
  // process may hold. When there is none, the connection waits in turn and
  // is handed back to be read once its room is taken for it.
  bool take_input(const std::shared_ptr<Connection>& c, std::size_t bytes);

  void give_input(std::size_t bytes);

  // Counts the calls running in the whole process. When the last one ends
  // after a burst (many calls side by side, or large arguments, since the
  // last trim), the allocator gives its free pages back: what the burst's
  // threads freed stays in the pools otherwise, below the trim threshold of
  // each piece. Calls one at a time reuse the same memory: no trim for them.
  void call_begun();
  void call_ended(std::size_t argument_bytes);

  // A thread's end frees its stack and pools: given back too when no call
  // runs (rare next to calls).
  void trim_if_idle();

  // A connection's end frees what it held: given back once ends have freed
  // enough to be worth a trim, so that many connections closing together
  // cost a trim now and then rather than one each.
  void connection_ended(std::size_t bytes);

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

  struct Idle;  // a thread waiting for a job, on a futex of its own

  Workers() = default;

  // At most one trim at a time: it holds the allocator's locks while it
  // walks, so trims side by side would only queue there. A trim asked for
  // while one runs is done by that one, once more, when it is over.
  void trim();

  bool control(int op, Connection& c);

  bool start_thread(Job first);

  // The next job: a connection handed off, else waiting for sockets when
  // too few threads do, else idle until handed one. No job: the thread ends.
  bool next_job(Job& job, Idle& idle);

  // One thread's life.
  void run(Job job);

  void handle(const epoll_event& ev);

  core::UniqueFd ep_;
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

}  // namespace fnsvc

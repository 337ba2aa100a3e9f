#include "function_service/call_workers.h"

#include <linux/futex.h>
#include <malloc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <new>
#include <system_error>
#include <thread>

namespace fnsvc {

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

// An idle thread: the job is set, under mu_, by whoever takes the thread
// off the idle list, then `wake` is posted.
struct Workers::Idle {
  Job job;
  Wakeup wake;
};

std::shared_ptr<Workers> Workers::make() {
  auto w = std::shared_ptr<Workers>(new Workers());
  w->ep_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!w->ep_) return nullptr;
  return w;
}

bool Workers::ensure_poller() {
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

void Workers::hand_off(std::shared_ptr<Connection> c) {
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

void Workers::pass_reading_on(const std::shared_ptr<Connection>& c) {
  if (c->decoder.message_buffered()) {
    hand_off(c);
    return;
  }
  rearm(c);
}

void Workers::rearm(const std::shared_ptr<Connection>& c) {
  c->rearmed.fetch_add(1, std::memory_order_release);
  // Should the socket not go back into the set, a thread reads it at once.
  if (!control(EPOLL_CTL_MOD, *c)) hand_off(c);
}

bool Workers::take_input(const std::shared_ptr<Connection>& c, std::size_t bytes) {
  std::lock_guard lock(input_mu_);
  if (input_waiting_.empty() && bytes <= kIncompleteInputBytes - input_held_) {
    input_held_ += bytes;
    return true;
  }
  input_waiting_.emplace_back(c, bytes);
  return false;
}

// One waiter at a time, with no list of its own: this runs where memory may
// have run out (a connection's or a decoder's end).
void Workers::give_input(std::size_t bytes) {
  for (;;) {
    std::shared_ptr<Connection> ready;
    {
      std::lock_guard lock(input_mu_);
      input_held_ -= bytes;
      bytes = 0;
      if (input_waiting_.empty() ||
          input_waiting_.front().second > kIncompleteInputBytes - input_held_) {
        return;
      }
      auto& [conn, want] = input_waiting_.front();
      input_held_ += want;
      conn->granted = want;
      ready = std::move(conn);
      input_waiting_.pop_front();
    }
    hand_off(std::move(ready));
  }
}

void Workers::call_begun() {
  if (calls_.fetch_add(1, std::memory_order_relaxed) > 0 &&
      !overlapped_.load(std::memory_order_relaxed)) {
    overlapped_.store(true, std::memory_order_relaxed);
  }
}

void Workers::call_ended(std::size_t argument_bytes) {
  const std::size_t calls = calls_since_trim_.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::size_t bytes =
      bytes_since_trim_.fetch_add(argument_bytes, std::memory_order_relaxed) + argument_bytes;
  if (calls_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  const bool burst = calls >= kTrimAfterCalls && overlapped_.load(std::memory_order_relaxed);
  if (burst || bytes >= kTrimAfterBytes) trim();
}

void Workers::trim_if_idle() {
  if (calls_.load(std::memory_order_acquire) == 0) trim();
}

void Workers::connection_ended(std::size_t bytes) {
  const std::size_t freed = bytes_since_trim_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (freed >= kTrimAfterBytes) trim_if_idle();
}

void Workers::trim() {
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

bool Workers::control(int op, Connection& c) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = &c;
  return ::epoll_ctl(ep_.get(), op, c.fd.get(), &ev) == 0;
}

bool Workers::start_thread(Job first) {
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

bool Workers::next_job(Job& job, Idle& idle) {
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

void Workers::run(Job job) {
  Idle idle;  // lives as long as the thread, so that a late wake finds it
  for (;;) {
    if (job.poll) {
      epoll_event ev{};
      const int n = ::epoll_wait(ep_.get(), &ev, 1, static_cast<int>(kIdle.count() * 1000));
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

void Workers::handle(const epoll_event& ev) {
  // Registered one-shot: this thread alone holds the reading role now.
  std::shared_ptr<Connection> conn = static_cast<Connection*>(ev.data.ptr)->self;
  if (conn == nullptr) return;
  (void)conn->rearmed.load(std::memory_order_acquire);
  read_calls(conn);
}

}  // namespace fnsvc

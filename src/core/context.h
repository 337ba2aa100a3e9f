// Invocation and call contexts: a deadline, a cancellation signal and values,
// with wake-ups so that whatever waits learns of the end at once.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"

namespace core {

// "context deadline exceeded", kind "DeadlineExceeded".
Error deadline_exceeded_error();
// "context canceled", kind "Canceled".
Error canceled_error();

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::system_clock;
  using WakeupId = std::uint64_t;

  // A context that never ends.
  static std::shared_ptr<Context> background();
  // A root context that expires at `deadline` (at once when it has passed).
  static std::shared_ptr<Context> with_deadline(Clock::time_point deadline);
  // A child that ends when `parent` ends or when it is cancelled.
  static std::shared_ptr<Context> with_cancel(const std::shared_ptr<Context>& parent);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // Ends the context with "context canceled" unless it has already ended;
  // releases its timer and its link to its parent.
  void cancel();

  bool done() const { return done_.load(std::memory_order_acquire); }
  // Why the context ended; no error while it is live.
  Error err() const;
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Runs `fn` once when the context ends. When it has already ended, `fn`
  // runs at once on this thread and 0 is returned; 0 is also returned for a
  // context that can never end (nothing is registered then). A wake-up only
  // notifies (sets a flag, signals a condition variable, wakes an event
  // loop) and never blocks: it runs on the thread that ends the context.
  WakeupId on_done(std::function<void()> fn);
  // Unregisters a wake-up. When it returns, `fn` is not running on another
  // thread and will not run.
  void remove_wakeup(WakeupId id);

  // Blocks until `t` or until the context ends; true when it has ended.
  bool wait_until(Clock::time_point t);

  // Values are attached before the context is shared, and read afterwards;
  // a child sees its ancestors' values.
  void set_value(std::string key, std::any value);
  const std::any* value(std::string_view key) const;

  struct Private;  // construction token

  explicit Context(Private);

 private:
  void end(Error reason);

  mutable std::mutex mu_;
  std::condition_variable callback_done_;
  std::atomic<bool> done_{false};
  Error err_;
  bool can_end_ = true;
  std::optional<Clock::time_point> deadline_;
  std::uint64_t timer_id_ = 0;
  std::map<WakeupId, std::function<void()>> wakeups_;
  WakeupId next_wakeup_ = 1;
  WakeupId running_wakeup_ = 0;
  std::thread::id running_thread_;
  std::shared_ptr<Context> parent_;
  WakeupId parent_wakeup_ = 0;
  std::map<std::string, std::any, std::less<>> values_;
};

using ContextPtr = std::shared_ptr<Context>;

// Cancels a context when the scope ends, on every way out (an unwinding fault included).
class CancelOnExit {
 public:
  explicit CancelOnExit(ContextPtr ctx) : ctx_(std::move(ctx)) {}
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;
  ~CancelOnExit() { ctx_->cancel(); }

 private:
  ContextPtr ctx_;
};

}  // namespace core

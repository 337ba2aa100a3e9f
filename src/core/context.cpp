#include "core/context.h"

#include <condition_variable>
#include <map>
#include <system_error>
#include <utility>

#include "core/fixed_texts.h"

namespace core {

struct Context::Private {};

namespace {

// The deadline's end says it is temporary and a time-out, as network
// time-outs do; a cancellation says nothing of the kind.
class DeadlineExceeded final : public ErrorBase {
 public:
  std::string text() const override { return std::string(texts::kDeadlineExceeded); }
  std::string type_name() const override { return std::string(texts::kDeadlineExceededKind); }
  bool reports_temporary() const override { return true; }
  bool temporary() const override { return true; }
  bool timeout() const override { return true; }
};

}  // namespace

Error deadline_exceeded_error() {
  static const Error e(std::make_shared<DeadlineExceeded>());
  return e;
}

Error canceled_error() {
  static const Error e =
      make_error(std::string(texts::kCanceled), std::string(texts::kCanceledKind));
  return e;
}

namespace {

// The one timer thread that marks contexts expired at their deadlines. It is
// started on first use and lives as long as the process.
class TimerService {
 public:
  static TimerService& instance() {
    static TimerService* service = new TimerService();  // never destroyed: outlives all users
    return *service;
  }

  std::uint64_t add(Context::Clock::time_point when, std::weak_ptr<Context> ctx,
                    std::function<void(const std::shared_ptr<Context>&)> fire) {
    std::lock_guard lock(mu_);
    std::uint64_t id = ++next_id_;
    entries_.emplace(std::make_pair(when, id), Entry{std::move(ctx), std::move(fire)});
    if (!started_) {
      // Without a thread the entry waits, and the next deadline tries again:
      // contexts then end late rather than the process at once.
      try {
        std::thread([this] { run(); }).detach();
        started_ = true;
      } catch (const std::system_error&) {
      }
    } else if (when < wake_at_) {
      // Wake the thread only when it would otherwise sleep past this deadline:
      // most deadlines lie after the one it already waits for.
      cv_.notify_one();
    }
    return id;
  }

  void remove(Context::Clock::time_point when, std::uint64_t id) {
    std::lock_guard lock(mu_);
    entries_.erase(std::make_pair(when, id));
  }

 private:
  struct Entry {
    std::weak_ptr<Context> ctx;
    std::function<void(const std::shared_ptr<Context>&)> fire;
  };

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        // Keep the earlier wake-up time: a removed entry does not wake the
        // thread, so it may still sleep until then and wakes up idle once.
        if (wake_at_ == Context::Clock::time_point::max() || Context::Clock::now() >= wake_at_) {
          wake_at_ = Context::Clock::time_point::max();
          cv_.wait(lock);
        } else {
          cv_.wait_until(lock, wake_at_);
        }
        continue;
      }
      auto when = entries_.begin()->first.first;
      if (Context::Clock::now() < when) {
        wake_at_ = when;
        cv_.wait_until(lock, when);
        continue;
      }
      Entry e = std::move(entries_.begin()->second);
      entries_.erase(entries_.begin());
      lock.unlock();
      if (auto ctx = e.ctx.lock()) e.fire(ctx);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<Context::Clock::time_point, std::uint64_t>, Entry> entries_;
  std::uint64_t next_id_ = 0;
  bool started_ = false;
  // When the timer thread next wakes on its own; max while it waits for work.
  Context::Clock::time_point wake_at_ = Context::Clock::time_point::max();
};

}  // namespace

Context::Context(Private) {}

Context::~Context() {
  if (timer_id_ != 0 && deadline_) TimerService::instance().remove(*deadline_, timer_id_);
  if (parent_ && parent_wakeup_ != 0) parent_->remove_wakeup(parent_wakeup_);
}

std::shared_ptr<Context> Context::background() {
  auto ctx = std::make_shared<Context>(Private{});
  ctx->can_end_ = false;
  return ctx;
}

std::shared_ptr<Context> Context::with_deadline(Clock::time_point deadline) {
  auto ctx = std::make_shared<Context>(Private{});
  ctx->deadline_ = deadline;
  if (Clock::now() >= deadline) {
    ctx->end(deadline_exceeded_error());
    return ctx;
  }
  std::uint64_t id = TimerService::instance().add(
      deadline, ctx, [](const std::shared_ptr<Context>& c) { c->end(deadline_exceeded_error()); });
  std::lock_guard lock(ctx->mu_);
  if (!ctx->done()) ctx->timer_id_ = id;
  return ctx;
}

std::shared_ptr<Context> Context::with_cancel(const std::shared_ptr<Context>& parent) {
  auto ctx = std::make_shared<Context>(Private{});
  ctx->deadline_ = parent->deadline_;
  ctx->parent_ = parent;
  std::weak_ptr<Context> weak = ctx;
  Context* p = parent.get();
  WakeupId id = parent->on_done([weak, p] {
    if (auto c = weak.lock()) c->end(p->err());
  });
  if (id != 0) {
    std::lock_guard lock(ctx->mu_);
    if (!ctx->done()) ctx->parent_wakeup_ = id;
  }
  return ctx;
}

void Context::cancel() {
  if (!can_end_) return;
  end(canceled_error());
}

Error Context::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

void Context::end(Error reason) {
  std::map<WakeupId, std::function<void()>> wakeups;
  std::uint64_t timer_id = 0;
  WakeupId parent_wakeup = 0;
  {
    std::lock_guard lock(mu_);
    if (done()) return;
    err_ = std::move(reason);
    done_.store(true, std::memory_order_release);
    wakeups.swap(wakeups_);
    std::swap(timer_id, timer_id_);
    std::swap(parent_wakeup, parent_wakeup_);
  }
  // Release the timer and the parent link at once: a finished call keeps nothing alive.
  if (timer_id != 0) TimerService::instance().remove(*deadline_, timer_id);
  if (parent_wakeup != 0) parent_->remove_wakeup(parent_wakeup);
  for (auto& [id, fn] : wakeups) {
    {
      std::lock_guard lock(mu_);
      running_wakeup_ = id;
      running_thread_ = std::this_thread::get_id();
    }
    fn();
    {
      std::lock_guard lock(mu_);
      running_wakeup_ = 0;
    }
    callback_done_.notify_all();
  }
}

Context::WakeupId Context::on_done(std::function<void()> fn) {
  if (!can_end_) return 0;
  {
    std::lock_guard lock(mu_);
    if (!done()) {
      WakeupId id = next_wakeup_++;
      wakeups_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::remove_wakeup(WakeupId id) {
  if (id == 0) return;
  std::unique_lock lock(mu_);
  if (wakeups_.erase(id) != 0) return;
  // It may be running right now on the ending thread; wait for it unless
  // that is this thread (a wake-up that unregisters itself).
  callback_done_.wait(
      lock, [&] { return running_wakeup_ != id || running_thread_ == std::this_thread::get_id(); });
}

bool Context::wait_until(Clock::time_point t) {
  std::mutex m;
  std::condition_variable cv;
  bool ended = false;
  WakeupId id = on_done([&] {
    std::lock_guard lock(m);
    ended = true;
    cv.notify_all();
  });
  if (done() && id == 0) return true;
  {
    std::unique_lock lock(m);
    cv.wait_until(lock, t, [&] { return ended; });
  }
  remove_wakeup(id);
  return done();
}

void Context::set_value(std::string key, std::any value) {
  std::lock_guard lock(mu_);
  values_[std::move(key)] = std::move(value);
}

const std::any* Context::value(std::string_view key) const {
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    std::lock_guard lock(c->mu_);
    auto it = c->values_.find(key);
    if (it != c->values_.end()) return &it->second;
  }
  return nullptr;
}

}  // namespace core

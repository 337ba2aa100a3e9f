#include "aws_client/call/deps.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <limits>
#include <string>

#include "core/fd.h"
#include "https_client/client.h"

namespace aws {

namespace {

class ContextSleeper final : public Sleeper {
 public:
  core::Error sleep_for(const core::ContextPtr& ctx, std::chrono::nanoseconds duration) override {
    if (duration.count() <= 0) return {};
    if (ctx->done()) return ctx->err();
    struct Wait {
      std::mutex mu;
      std::condition_variable cv;
      bool ended = false;
    };
    auto wait = std::make_shared<Wait>();
    // Only notifies: the context's ending thread never waits for us.
    const auto id = ctx->on_done([wait] {
      std::lock_guard lock(wait->mu);
      wait->ended = true;
      wait->cv.notify_all();
    });
    {
      std::unique_lock lock(wait->mu);
      // Beyond a century the end of the context is the only way out; this
      // also keeps the timer's arithmetic clear of overflow.
      constexpr auto kForever = std::chrono::hours(24 * 365 * 100);
      if (duration >= kForever) {
        wait->cv.wait(lock, [&] { return wait->ended; });
      } else {
        wait->cv.wait_for(lock, duration, [&] { return wait->ended; });
      }
    }
    ctx->remove_wakeup(id);
    bool ended = false;
    {
      std::lock_guard lock(wait->mu);
      ended = wait->ended;
    }
    return ended ? ctx->err() : core::Error{};
  }
};

// Made at process start, before any call, as the process's one source.
[[maybe_unused]] RandomSource& made_at_start = process_random();

}  // namespace

Sleeper& context_sleeper() {
  static ContextSleeper sleeper;
  return sleeper;
}

SeededRandomSource::SeededRandomSource(std::uint64_t seed) : gen_(seed) {}

std::int64_t SeededRandomSource::below(std::int64_t n) {
  if (n <= 1) return 0;
  std::uniform_int_distribution<std::int64_t> dist(0, n - 1);
  std::lock_guard lock(mu_);
  return dist(gen_);
}

RandomSource& process_random() {
  static SeededRandomSource source(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count()));
  return source;
}

OutputWriter stdout_writer() {
  return [](std::string_view text) {
    while (!text.empty()) {
      const ssize_t n =
          core::retry_eintr([&] { return ::write(STDOUT_FILENO, text.data(), text.size()); });
      if (n <= 0) return;  // a notice that cannot be written is dropped
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  };
}

std::shared_ptr<https::Transport> default_transport() {
  // The process's one client lives as long as the process: nothing owns it.
  static const std::shared_ptr<https::Transport> transport(&https::process_client(),
                                                           [](https::Transport*) {});
  return transport;
}

}  // namespace aws

// What the Step Functions client reads from outside itself, in one place, so
// that tests replace each part: clocks, the wait between attempts, the random
// source of the pauses, standard output, the environment and the transport.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string_view>

#include "core/context.h"
#include "core/env.h"
#include "core/error.h"
#include "https_client/exchange.h"

namespace aws {

using WallClock = std::function<std::chrono::system_clock::time_point()>;
using MonoClock = std::function<std::chrono::steady_clock::time_point()>;
using OutputWriter = std::function<void(std::string_view text)>;

// Waits between attempts.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Returns no error when `duration` has passed, or the context's error when
  // the context ended first. A duration of zero or less returns at once; a
  // context already ended ends a positive wait at once.
  virtual core::Error sleep_for(const core::ContextPtr& ctx, std::chrono::nanoseconds duration) = 0;
};

// The real wait: a timer on the monotonic clock together with a wake-up on
// the context. The wake-up only notifies (it takes a lock held for no more
// than a flag's update), so ending a context never blocks on a waiter.
Sleeper& context_sleeper();

// Uniform whole numbers for the pauses' random parts.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // A uniformly distributed whole number from 0 to n - 1; n is at least 1.
  virtual std::int64_t below(std::int64_t n) = 0;
};

// A pseudo-random generator seeded once, with the wall-clock time in
// nanoseconds since the epoch; every draw holds its lock.
class SeededRandomSource final : public RandomSource {
 public:
  explicit SeededRandomSource(std::uint64_t seed);
  std::int64_t below(std::int64_t n) override;

 private:
  std::mutex mu_;
  std::mt19937_64 gen_;
};

// The one random source of the process, made when the process starts.
RandomSource& process_random();

// Writes straight to standard output (file descriptor 1), no prefix.
OutputWriter stdout_writer();

// The transport every client uses unless told otherwise. This is the one
// place that picks the process's HTTPS client.
std::shared_ptr<https::Transport> default_transport();

struct ClientDeps {
  WallClock wall_now = [] { return std::chrono::system_clock::now(); };  // signing time
  MonoClock mono_now = [] {
    return std::chrono::steady_clock::now();
  };  // signature age, attempt times
  Sleeper* sleeper = &context_sleeper();
  RandomSource* random = &process_random();
  OutputWriter write_stdout = stdout_writer();                  // "request expired, resigning"
  const core::Environment* env = &core::process_environment();  // AWS_EXECUTION_ENV, per call
  std::shared_ptr<https::Transport> transport = default_transport();
};

}  // namespace aws

// The retry policy of the outgoing call: which failures are retried, how
// long the client waits before the next attempt, and how often it tries.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "aws_client/call/deps.h"
#include "core/error.h"
#include "https_client/exchange.h"

namespace aws {

struct CallState;

using Nanos = std::chrono::nanoseconds;

class RetryPolicy {
 public:
  static constexpr int kDefaultRetryLimit = 3;
  static constexpr Nanos kBaseOrdinary = std::chrono::milliseconds(30);
  static constexpr Nanos kBaseThrottling = std::chrono::milliseconds(500);
  static constexpr Nanos kCapOrdinary = std::chrono::seconds(300);
  static constexpr Nanos kCapThrottling = std::chrono::seconds(300);

  // A negative limit stands for the service default.
  explicit RetryPolicy(int retry_limit = kDefaultRetryLimit)
      : retry_limit_(retry_limit < 0 ? kDefaultRetryLimit : retry_limit) {}

  int retryLimit() const { return retry_limit_; }
  // Status 500, a retryable error value, or throttling.
  bool wantsRetry(const CallState& st) const;
  // The pause before the next attempt, from the state's retry count, latest
  // answer and error value; draws from the client's random source.
  Nanos pauseBeforeRetry(const CallState& st) const;

 private:
  int retry_limit_;
};

// The pause rule itself: base and cap by class, doubled per retry, a random
// part of up to one base, plus `extra` (the Retry-After time). Sums that
// overflow saturate at the 64-bit limits.
Nanos pause_for(bool throttled, int retry_count, Nanos extra, RandomSource& random);

bool isRetryableError(const core::Error& e);
bool isThrottled(const CallState& st);
bool isThrottled(int status, const core::Error& e);
bool isExpiredCredentials(const core::Error& e);
// For status 429 and 503 only: the first "Retry-After" value when it is an
// optional sign and decimal digits fitting 64 bits, as that many seconds.
// Seconds whose nanoseconds do not fit 64 bits saturate at the limit.
std::optional<Nanos> retryAfter(int status, const https::Headers& headers);
// The wait between attempts, bounded by the call context.
core::Error sleepFor(Sleeper& sleeper, const core::ContextPtr& ctx, Nanos duration);

// The substring test on a failure's text for connection resets.
bool reset_test(std::string_view text);

}  // namespace aws

/*
 * Decides whether a failed attempt is retried and how long to wait before the next one.
 * isRetryableError classifies an error value by its code and first cause, by transport, dial and
 * cancel failures, and by a connection-reset text test. isThrottled and retryAfter read the
 * status, code and headers. pause_for turns these into an exponential back-off with a random part.
 * RetryPolicy ties them to a CallState: wantsRetry decides, and pauseBeforeRetry sizes the wait
 * from the retry count.
 */
#include "aws_client/call/retry.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "aws_client/base/codes.h"
#include "aws_client/base/errors.h"
#include "aws_client/call/call.h"
#include "https_client/failure.h"

namespace aws {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The checks run before the addition, so no signed overflow happens. For example, a = kMax - 5 and
// b = 10 return kMax.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > kMax - b) return kMax;
  if (b < 0 && a < kMin - b) return kMin;
  return a + b;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The code of an error value and its first cause, when it has a code.
struct Coded {
  std::string code;
  core::Error cause;
};

// The coded kinds are tried in this order. A CodedError gives only its first cause, while
// ModelledError and InvalidParams give none. nullopt sends isRetryableError on to its uncoded
// tests.
std::optional<Coded> coded(const core::Error& e) {
  if (auto* c = e.as<CodedError>()) {
    return Coded{c->code(), c->causes().empty() ? core::Error{} : c->causes().front()};
  }
  if (auto* r = e.as<RequestFailure>()) return Coded{r->code(), r->cause()};
  if (auto* m = e.as<ModelledError>()) return Coded{m->code(), {}};
  if (e.as<InvalidParams>() != nullptr) return Coded{std::string(InvalidParams::kCode), {}};
  return std::nullopt;
}

// A failure of the connecting step (name lookup, TCP connect), the proxy's
// included when one is used.
bool is_dial_failure(const core::Error& e) {
  if (const auto* n = e.as<https::NetError>()) return n->op() == "dial";
  // Unwraps a proxy failure and judges its cause, so a failed dial to the proxy counts like a
  // direct one.
  if (const auto* p = e.as<https::ProxyConnectFailure>()) return is_dial_failure(p->cause());
  return false;
}

bool transient_or_expired(std::string_view code) {
  return codes::in(code, codes::kTransient) || codes::in(code, codes::kExpiredCredential);
}

// On the cause of a serialization code.
bool nested_rule(const core::Error& cause) {
  // A coded cause counts only for transient or expired-credential codes. An uncoded one counts
  // when it reports itself temporary or passes the reset test.
  if (auto c = coded(cause)) return transient_or_expired(c->code);
  if (cause.reports_temporary()) return cause.temporary() || reset_test(cause.text());
  return reset_test(cause.text());
}

bool coded_rules(const Coded& c) {
  // Cancellation is never retried, whatever its cause.
  if (c.code == codes::kRequestCanceled) return false;
  // A serialization code with a qualifying cause retries at once, before the request-error rule
  // below can refuse it.
  if (codes::in(c.code, codes::kSerialization) && c.cause && nested_rule(c.cause)) return true;
  bool cause_retryable = false;
  if (c.cause) {
    cause_retryable = isRetryableError(c.cause);
    // A request-error code follows its cause alone: a cause that is not retryable ends the test
    // here.
    if (c.code == codes::kRequestError && !cause_retryable) return false;
  }
  // With no cause, cause_retryable stays false, so only transient or expired codes retry.
  if (transient_or_expired(c.code)) return true;
  return cause_retryable;
}

}  // namespace

bool reset_test(std::string_view text) {
  // Resets seen while reading are excluded first. So "read: connection reset by peer" fails the
  // test, while "write: connection reset" passes.
  if (contains(text, "read: connection reset")) return false;
  return contains(text, "connection reset") || contains(text, "broken pipe");
}

bool isRetryableError(const core::Error& e) {
  // An empty error value counts as retryable. wantsRetry only calls this with an error present.
  if (!e) return true;
  if (auto c = coded(e)) return coded_rules(*c);
  if (auto* t = e.as<https::TransportFailure>()) {
    if (contains(e.text(), "connection refused")) return true;
    return isRetryableError(t->cause());
  }
  if (e.reports_temporary()) {
    if (is_dial_failure(e)) return true;
    if (e.temporary()) return true;
    return reset_test(e.text());
  }
  // Client cancellation stops retries; any other error not recognised above is retried.
  if (e.as<https::ClientCanceled>() != nullptr) return false;
  return true;
}

bool isThrottled(int status, const core::Error& e) {
  if (status == 429 || status == 502 || status == 503 || status == 504) return true;
  if (auto c = coded(e)) return codes::in(c->code, codes::kThrottling);
  return false;
}

bool isThrottled(const CallState& st) {
  return isThrottled(st.status(), st.error);
}

bool isExpiredCredentials(const core::Error& e) {
  if (auto c = coded(e)) return codes::in(c->code, codes::kExpiredCredential);
  return false;
}

// Only digits with an optional sign are accepted. For example, "+30" gives 30,000,000,000 ns,
// while "30s" or a bare "-" give nullopt.
std::optional<Nanos> retryAfter(int status, const https::Headers& headers) {
  if (status != 429 && status != 503) return std::nullopt;
  auto value = https::find_header(headers, "Retry-After");
  if (!value) return std::nullopt;
  std::string_view v = *value;
  bool negative = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return std::nullopt;
  for (const char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsed with its sign so that the most negative 64-bit value fits.
  std::string text(negative ? "-" : "");
  text += v;
  std::int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Seconds beyond what 64 bits of nanoseconds hold wait as long as they can.
  constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
  // Saturation keeps the multiply below from overflowing. For example, 10^13 seconds exceeds
  // kMax/10^9 (about 9.2×10^9) and returns kMax.
  if (seconds > kMax / kNanosPerSecond) return Nanos(kMax);
  if (seconds < kMin / kNanosPerSecond) return Nanos(kMin);
  return Nanos(seconds * kNanosPerSecond);
}

Nanos pause_for(bool throttled, int retry_count, Nanos extra, RandomSource& random) {
  const std::int64_t base =
      (throttled ? RetryPolicy::kBaseThrottling : RetryPolicy::kBaseOrdinary).count();
  const std::int64_t cap =
      (throttled ? RetryPolicy::kCapThrottling : RetryPolicy::kCapOrdinary).count();
  // Negative retry counts are clamped to zero before shifting.
  const std::int64_t k = retry_count < 0 ? 0 : retry_count;
  auto capped = [&] { return cap / 2 + random.below(cap / 2); };
  std::int64_t pause = 0;
  const auto log2_base = static_cast<std::int64_t>(std::log2(static_cast<double>(base)));
  // Skips the shift whenever it could reach 2^63. For throttling, base is 5×10^8 ns and its log2
  // truncates to 28, so retry counts of 34 and up take the capped draw directly.
  if (log2_base + 1 >= 63 - k) {
    pause = capped();
  } else {
    // Below 2^63 by the test above: base + below(base) < 2^(log2 base + 1).
    const std::int64_t p = (base + random.below(base)) << k;
    pause = p > cap ? capped() : p;
  }
  return Nanos(saturating_add(pause, extra.count()));
}

bool RetryPolicy::wantsRetry(const CallState& st) const {
  // Status 500 retries even when no error value was set.
  if (st.status() == 500) return true;
  if (st.error && isRetryableError(st.error)) return true;
  return isThrottled(st);
}

Nanos RetryPolicy::pauseBeforeRetry(const CallState& st) const {
  const bool throttled = isThrottled(st);
  Nanos extra{0};
  if (throttled) {
    // Retry-After only lengthens throttled pauses; retryAfter itself also requires status 429 or
    // 503.
    if (auto after = retryAfter(st.status(), st.answer.headers)) extra = *after;
  }
  return pause_for(throttled, st.retry_count, extra, *st.client.deps.random);
}

core::Error sleepFor(Sleeper& sleeper, const core::ContextPtr& ctx, Nanos duration) {
  return sleeper.sleep_for(ctx, duration);
}

}  // namespace aws

// The retry policy: which failures are retried and with which pause class,
// the pause ranges, Retry-After, the random source and the wait.
#include "aws_client/call/retry.h"

#include <gtest/gtest.h>

#include <thread>

#include "aws_client/base/codes.h"
#include "aws_client/base/errors.h"
#include "call_support.h"
#include "https_client/failure.h"

namespace {

using aws_test::answer;
using aws_test::CallHarness;
using aws_test::transport_failure;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Builds a syscall network error on a fixed TCP address. A dial error gets the syscall name
// connect, and other operations reuse their own name, so net("read", ECONNRESET) reads as a failed
// read.
core::Error net(std::string op, int err) {
  return https::NetError::syscall(op, "tcp 127.0.0.1:5000->127.0.0.1:443",
                                  op == "dial" ? "connect" : op, err);
}

// Table for isRetryableError. No error at all counts as retryable. A transport failure is retried
// if "connection refused" appears anywhere, else according to its cause. A coded error is judged
// first by its code, then by its cause.
TEST(IsRetryableError, EveryRow) {
  // A certificate error has no code, so it falls to the default rows and is retried, bare or
  // wrapped.
  const core::Error cert = core::make_error("x509: certificate signed by unknown authority");
  const core::Error canceled_by_client =
      core::Error(std::make_shared<https::ClientCanceled>("request canceled"));
  // A JSON syntax error used as the cause of serialization failures. A malformed body is retried,
  // whether on a success or an error status.
  const core::Error syntax = core::make_error("invalid character '<'", "SyntaxError");
  struct Case {
    const char* what;
    core::Error e;
    bool retry;
  } cases[] = {
      {"none", {}, true},
      // Transport failures: "connection refused" anywhere, else the cause.
      {"refused", transport_failure(net("dial", ECONNREFUSED)), true},
      {"refused text only",
       transport_failure(core::make_error("proxyconnect tcp: connection refused")), true},
      {"dial", transport_failure(https::NetError::lookup("host.invalid", "no such host", false)),
       true},
      // The connecting step to a proxy is a connecting step.
      {"proxy lookup",
       transport_failure(https::proxy_connect_failure(
           https::NetError::lookup("proxy.invalid", "no such host", false))),
       true},
      {"proxy unreachable",
       transport_failure(https::proxy_connect_failure(net("dial", ENETUNREACH))), true},
      {"proxy dial timed out",
       transport_failure(
           https::proxy_connect_failure(https::NetError::io_timeout("dial", "10.0.0.1:3128"))),
       true},
      {"proxy TLS", transport_failure(https::proxy_connect_failure(cert)), true},
      {"proxy read reset", transport_failure(https::proxy_connect_failure(net("read", ECONNRESET))),
       false},
      {"read temporary", transport_failure(net("read", EAGAIN)), true},
      {"read timed out", transport_failure(net("read", ETIMEDOUT)), true},
      {"read EINTR", transport_failure(net("read", EINTR)), true},
      {"write EMFILE", transport_failure(net("write", EMFILE)), true},
      {"i/o timeout", transport_failure(https::NetError::io_timeout("read", "tcp 1->2")), true},
      {"read reset", transport_failure(net("read", ECONNRESET)), false},
      {"write reset", transport_failure(net("write", ECONNRESET)), true},
      {"write broken pipe", transport_failure(net("write", EPIPE)), true},
      {"read aborted", transport_failure(net("read", ECONNABORTED)), false},
      {"client time-out", transport_failure(https::client_timeout("TLS handshake timed out")),
       true},
      {"deadline", transport_failure(core::deadline_exceeded_error()), true},
      {"context canceled", transport_failure(core::canceled_error()), true},
      {"client canceled", transport_failure(canceled_by_client), false},
      {"certificate", transport_failure(cert), true},
      {"bare client canceled", canceled_by_client, false},
      {"other", cert, true},
      // Coded failures.
      {"RequestCanceled", aws::request_canceled(core::deadline_exceeded_error()), false},
      {"RequestError of a refused dial",
       aws::coded_error("RequestError", "send request failed",
                        transport_failure(net("dial", ECONNREFUSED))),
       true},
      {"RequestError of a read reset",
       aws::coded_error("RequestError", "send request failed",
                        transport_failure(net("read", ECONNRESET))),
       false},
      {"RequestError of a client cancel",
       aws::coded_error("RequestError", "send request failed",
                        transport_failure(canceled_by_client)),
       false},
      {"RequestError without cause", aws::coded_error("RequestError", "x"), true},
      {"transient code", aws::request_failure("RequestTimeoutException", "m", 400, ""), true},
      {"expired code", aws::request_failure("ExpiredToken", "m", 400, ""), true},
      {"throttling code alone", aws::request_failure("ThrottlingException", "m", 400, ""), false},
      {"modelled", aws::modelled_error("StateMachineDoesNotExist", "m", 400, ""), false},
      {"other code", aws::request_failure("AccessDeniedException", "m", 400, ""), false},
      {"parameter error", aws::invalid_params("R", {{"m", "F"}}), false},
      {"other code, retryable cause", aws::coded_error("Other", "m", cert), true},
      {"other code, unretryable cause", aws::coded_error("Other", "m", canceled_by_client), false},
      // Serialization codes and the nested rule.
      {"success body undecodable",
       aws::request_failure("SerializationError", "failed decoding JSON RPC response", 200, "",
                            syntax),
       true},
      {"success body read reset",
       aws::request_failure("SerializationError", "f", 200, "", net("read", ECONNRESET)), false},
      {"success body read temporary",
       aws::request_failure("SerializationError", "f", 200, "", net("read", EAGAIN)), true},
      {"success body broken pipe text",
       aws::request_failure("SerializationError", "f", 200, "",
                            core::make_error("write: broken pipe")),
       true},
      {"error body empty",
       aws::request_failure("SerializationError", "f", 400, "",
                            aws::unmarshal_error("error message missing", "")),
       false},
      {"error body malformed",
       aws::request_failure("SerializationError", "f", 400, "",
                            aws::unmarshal_error("failed decoding error message", "<", syntax)),
       true},
      {"error body read reset",
       aws::request_failure(
           "SerializationError", "f", 400, "",
           aws::unmarshal_error("failed decoding error message", "{", net("read", ECONNRESET))),
       false},
      {"serialization, transient coded cause",
       aws::coded_error("SerializationError", "f", aws::coded_error("RequestTimeout", "t")), true},
      {"serialization, expired coded cause",
       aws::coded_error("ReadError", "f", aws::coded_error("ExpiredToken", "t")), true},
      {"serialization, no cause", aws::coded_error("SerializationError", "f"), false},
  };
  // Each row carries its name, so a failed expectation shows which case broke.
  for (const auto& c : cases) EXPECT_EQ(aws::isRetryableError(c.e), c.retry) << c.what;
}

// Checks the code lists' sizes. Also checks that isThrottled and isExpiredCredentials read only
// the error's own code, matched exactly.
TEST(IsThrottledAndExpired, Codes) {
  for (auto code : aws::codes::of(aws::codes::kThrottling)) {
    EXPECT_TRUE(aws::isThrottled(400, aws::request_failure(std::string(code), "", 400, "")))
        << code;
  }
  // The counts are fixed, so any change to a code list shows up here as well as in the tables that
  // loop over it.
  EXPECT_EQ(aws::codes::of(aws::codes::kThrottling).size(), 11u);
  EXPECT_EQ(aws::codes::of(aws::codes::kTransient).size(), 4u);
  EXPECT_EQ(aws::codes::of(aws::codes::kExpiredCredential).size(), 3u);
  EXPECT_EQ(aws::codes::of(aws::codes::kSerialization).size(), 2u);
  EXPECT_EQ(aws::codes::of(aws::codes::kModelled).size(), 23u);
  // 429, 502, 503 and 504 count as throttled by status alone, with no error; 0, 200, 400, 500 and
  // 501 do not.
  for (int status : {429, 502, 503, 504}) EXPECT_TRUE(aws::isThrottled(status, {})) << status;
  for (int status : {0, 200, 400, 500, 501}) EXPECT_FALSE(aws::isThrottled(status, {})) << status;
  // Only the error's own code counts, not its causes'.
  EXPECT_FALSE(
      aws::isThrottled(0, aws::coded_error("X", "m", aws::coded_error("Throttling", "t"))));
  // Matching is case-sensitive: lowercase "throttling" is not a throttling code.
  EXPECT_FALSE(aws::isThrottled(0, aws::request_failure("throttling", "", 400, "")));
  for (auto code : aws::codes::of(aws::codes::kExpiredCredential)) {
    EXPECT_TRUE(aws::isExpiredCredentials(aws::modelled_error(std::string(code), {}, 400, "")));
  }
  // InvalidToken is not among the expired-credential codes.
  EXPECT_FALSE(aws::isExpiredCredentials(aws::request_failure("InvalidToken", "", 400, "")));
  // A codeless error whose text happens to be ExpiredToken does not count; only the code is read,
  // never the message.
  EXPECT_FALSE(aws::isExpiredCredentials(core::make_error("ExpiredToken")));
}

// The expected outcome of a failure row. none means a single request and no pause; ordinary and
// throttling mean a retried call, first pausing 30 ms or 500 ms.
enum class Pause { none, ordinary, throttling };

// One row of the failure table, driven through a whole call: retried rows
// make four requests and pause first by the class's base (random part 0).
struct FailureRow {
  const char* what;
  // Loads the fake transport with the answer or failure the call will meet; retried rows see it on
  // every attempt.
  std::function<void(aws_test::FakeTransport&)> script;
  Pause pause;
};

// Attaches an error that the transport reports while the body is read, after the status and
// headers have arrived.
https::Answer with_read_error(https::Answer a, core::Error e) {
  a.body_error = std::move(e);
  return a;
}

// Runs each row through a full StartExecution call. Checks both whether the failure was retried
// and which pause class applied.
TEST(FailureTable, DecisionAndPauseClass) {
  // reply queues one answer and fail queues one transport failure; a single push is enough for the
  // four requests of a retried row.
  auto reply = [](https::Answer a) { return [a](aws_test::FakeTransport& t) { t.push(a); }; };
  auto fail = [](core::Error e) { return [e](aws_test::FakeTransport& t) { t.push_failure(e); }; };
  // Builds a JSON error body whose __type is the given code.
  auto typed = [](std::string code) { return R"({"__type":")" + code + R"(","message":"m"})"; };
  // A 400 body of only spaces, tabs, CR and LF counts as empty and is not retried, while a form
  // feed or vertical tab makes it a malformed body that is retried. A 500 is retried with the
  // ordinary pause even when it carries a modelled code. 429 and 502 to 504 always use the
  // throttling pause, whatever the body.
  std::vector<FailureRow> rows = {
      {"500 empty", reply(answer(500, "")), Pause::ordinary},
      {"500 unknown code", reply(answer(500, typed("InternalFailure"))), Pause::ordinary},
      {"500 modelled code", reply(answer(500, typed("InvalidArn"))), Pause::ordinary},
      {"500 throttling code", reply(answer(500, typed("ThrottlingException"))), Pause::throttling},
      {"500 with Retry-After", reply(answer(500, "", {{"Retry-After", "5"}})), Pause::ordinary},
      {"429 empty", reply(answer(429, "")), Pause::throttling},
      {"502 empty", reply(answer(502, "")), Pause::throttling},
      {"503 modelled", reply(answer(503, typed("StateMachineDoesNotExist"))), Pause::throttling},
      {"504 html", reply(answer(504, "<html></html>")), Pause::throttling},
      {"400 transient code", reply(answer(400, typed("RequestTimeout"))), Pause::ordinary},
      {"503 transient code", reply(answer(503, typed("ResponseTimeout"))), Pause::throttling},
      {"400 expired code", reply(answer(400, typed("RequestExpired"))), Pause::ordinary},
      {"400 modelled", reply(answer(400, typed("StateMachineDoesNotExist"))), Pause::none},
      {"400 other code", reply(answer(400, typed("AccessDeniedException"))), Pause::none},
      {"404 other code", reply(answer(404, typed("UnknownOperationException"))), Pause::none},
      {"400 empty", reply(answer(400, "")), Pause::none},
      {"400 blanks", reply(answer(400, " \t\r\n")), Pause::none},
      {"400 form feed", reply(answer(400, "\f")), Pause::ordinary},
      {"400 vertical tab", reply(answer(400, "\v")), Pause::ordinary},
      {"200 form feed", reply(answer(200, "\f")), Pause::ordinary},
      {"200 vertical tab", reply(answer(200, " \v ")), Pause::ordinary},
      {"301 empty", reply(answer(301, "")), Pause::none},
      {"403 html", reply(answer(403, "<html><body>Forbidden</body></html>")), Pause::ordinary},
      {"400 not an object", reply(answer(400, "[1]")), Pause::ordinary},
      {"400 __type not a string", reply(answer(400, R"({"__type":{}})")), Pause::ordinary},
      {"400 message not a string", reply(answer(400, R"({"__type":"X","message":1})")),
       Pause::ordinary},
      {"429 malformed", reply(answer(429, "{")), Pause::throttling},
      {"error body read reset", reply(with_read_error(answer(400, "{"), net("read", ECONNRESET))),
       Pause::none},
      {"error body read timed out",
       reply(with_read_error(answer(400, "{"), https::NetError::io_timeout("read", "x"))),
       Pause::ordinary},
      {"200 bad startDate", reply(answer(200, R"({"startDate":"yesterday"})")), Pause::ordinary},
      {"200 wrong type", reply(answer(200, R"({"executionArn":[]})")), Pause::ordinary},
      {"200 body read reset",
       reply(with_read_error(answer(200, "{\"exec"), net("read", ECONNRESET))), Pause::none},
      {"connection refused", fail(transport_failure(net("dial", ECONNREFUSED))), Pause::ordinary},
      {"lookup failed",
       fail(transport_failure(https::NetError::lookup("h", "no such host", false))),
       Pause::ordinary},
      {"proxy lookup failed",
       fail(transport_failure(
           https::proxy_connect_failure(https::NetError::lookup("p", "no such host", false)))),
       Pause::ordinary},
      {"proxy unreachable",
       fail(transport_failure(https::proxy_connect_failure(net("dial", EHOSTUNREACH)))),
       Pause::ordinary},
      {"read temporary", fail(transport_failure(net("read", EAGAIN))), Pause::ordinary},
      {"read reset", fail(transport_failure(net("read", ECONNRESET))), Pause::none},
      {"read other", fail(transport_failure(net("read", EHOSTUNREACH))), Pause::none},
      {"write reset", fail(transport_failure(net("write", ECONNRESET))), Pause::ordinary},
      {"broken pipe", fail(transport_failure(net("write", EPIPE))), Pause::ordinary},
      {"certificate", fail(transport_failure(core::make_error("x509: certificate has expired"))),
       Pause::ordinary},
      {"closed before answer", fail(transport_failure(core::make_error("EOF"))), Pause::ordinary},
      {"client canceled",
       fail(transport_failure(core::Error(std::make_shared<https::ClientCanceled>(
           "request canceled while waiting for a connection")))),
       Pause::none},
  };
  // Every throttling code at status 400 adds a row that is retried with the throttling pause.
  for (auto code : aws::codes::of(aws::codes::kThrottling)) {
    rows.push_back(
        {"400 throttling code", reply(answer(400, typed(std::string(code)))), Pause::throttling});
  }
  // A fresh harness per row keeps requests and recorded pauses from mixing between rows.
  for (const auto& row : rows) {
    CallHarness h;
    row.script(*h.transport);
    auto client = h.client();
    auto r = client.StartExecution(core::Context::background(), aws_test::demo_input());
    EXPECT_FALSE(r.ok()) << row.what;
    // An unretried row makes one request and never sleeps.
    if (row.pause == Pause::none) {
      EXPECT_EQ(h.transport->requests.size(), 1u) << row.what;
      EXPECT_TRUE(h.sleeper.pauses.empty()) << row.what;
      continue;
    }
    // A retried row runs out at four requests, with three pauses between them.
    EXPECT_EQ(h.transport->requests.size(), 4u) << row.what;
    ASSERT_EQ(h.sleeper.pauses.size(), 3u) << row.what;
    // Only the first pause is compared, since it shows the class base before any doubling: 30 ms
    // ordinary, 500 ms throttling.
    EXPECT_EQ(h.sleeper.pauses[0],
              row.pause == Pause::ordinary ? milliseconds(30) : milliseconds(500))
        << row.what;
  }
}

// The expected values fit (base + r) × 2^k, with r in [0, base) and a single draw per call. For k
// = 1 ordinary, the low end is 30 ms × 2 = 60 ms and the high end is (30 ms + 30 ms − 1 ns) × 2 =
// 120 ms − 2 ns.
TEST(Pause, RangesPerRetry) {
  struct Case {
    bool throttled;
    int k;
    nanoseconds min, max;
  } cases[] = {
      {false, 0, milliseconds(30), milliseconds(60) - nanoseconds(1)},
      {false, 1, milliseconds(60), milliseconds(120) - nanoseconds(2)},
      {false, 2, milliseconds(120), milliseconds(240) - nanoseconds(4)},
      {true, 0, milliseconds(500), milliseconds(1000) - nanoseconds(1)},
      {true, 1, seconds(1), seconds(2) - nanoseconds(2)},
      {true, 2, seconds(2), seconds(4) - nanoseconds(4)},
  };
  // low and high pin the draw to the bottom and the top of its range, and each records how many
  // draws it served.
  for (const auto& c : cases) {
    aws_test::FixedRandom low(false), high(true);
    EXPECT_EQ(aws::pause_for(c.throttled, c.k, {}, low), c.min) << c.k;
    EXPECT_EQ(aws::pause_for(c.throttled, c.k, {}, high), c.max) << c.k;
    EXPECT_EQ(low.draws.size(), 1u);
  }
}

// Once the pause passes the 300 s cap, it lies in [150 s, 300 s): exactly half the cap with low
// and one nanosecond under the cap with high. The k values reach 60 for ordinary pauses and 34 for
// throttled ones, both draw counts appearing for each class.
TEST(Pause, CapRule) {
  const nanoseconds half = seconds(150), top = seconds(300) - nanoseconds(1);
  struct Case {
    bool throttled;
    int k;
    std::size_t draws;  // 2 when the doubled pause went over the cap
  } cases[] = {
      {false, 14, 2}, {false, 37, 2}, {false, 38, 1}, {false, 60, 1},
      {true, 10, 2},  {true, 33, 2},  {true, 34, 1},
  };
  for (const auto& c : cases) {
    aws_test::FixedRandom low(false), high(true);
    EXPECT_EQ(aws::pause_for(c.throttled, c.k, {}, low), half) << c.k;
    EXPECT_EQ(aws::pause_for(c.throttled, c.k, {}, high), top) << c.k;
    EXPECT_EQ(low.draws.size(), c.draws) << c.k;
  }
  // Just under the cap: 2^13 × 30 ms is 245.76 s.
  aws_test::FixedRandom low(false);
  // k = 13 stays under the cap: 30 ms × 8192 = 245760 ms, about 245.76 s, so the plain doubling
  // range applies.
  EXPECT_EQ(aws::pause_for(false, 13, {}, low), milliseconds(245760));
}

// Retry-After is added to the throttled pause: 500 ms + 2 s = 2500 ms, and 500 ms − 2 s = −1500
// ms.
TEST(Pause, RetryAfterAddsAndSaturates) {
  aws_test::FixedRandom low(false);
  EXPECT_EQ(aws::pause_for(true, 0, seconds(2), low), milliseconds(2500));
  EXPECT_EQ(aws::pause_for(true, 0, seconds(-2), low), milliseconds(-1500));
  // The sum saturates at INT64_MAX instead of wrapping around.
  EXPECT_EQ(aws::pause_for(true, 2, nanoseconds(INT64_MAX), low), nanoseconds(INT64_MAX));
  // INT64_MIN plus the positive k = 2 pause of 2 s stays in range, so the sum is exact.
  EXPECT_EQ(aws::pause_for(true, 2, nanoseconds(INT64_MIN), low),
            nanoseconds(INT64_MIN) + seconds(2));
}

// retryAfter reads the header only on 429 and 503, matches its name without regard to case, and
// uses the first occurrence. The value must be an optional sign followed by decimal digits only:
// no spaces, dates, fractions or hex.
TEST(RetryAfter, Forms) {
  struct Case {
    int status;
    https::Headers headers;
    std::optional<nanoseconds> after;
  } cases[] = {
      {429, {{"Retry-After", "2"}}, seconds(2)},
      {503, {{"retry-after", "+7"}}, seconds(7)},
      {503, {{"RETRY-AFTER", "-3"}}, seconds(-3)},
      {503, {{"Retry-After", "0"}}, seconds(0)},
      {503, {{"Retry-After", "4"}, {"Retry-After", "9"}}, seconds(4)},
      {500, {{"Retry-After", "2"}}, std::nullopt},
      {502, {{"Retry-After", "2"}}, std::nullopt},
      {200, {{"Retry-After", "2"}}, std::nullopt},
      {429, {}, std::nullopt},
      {429, {{"Retry-After", ""}}, std::nullopt},
      {429, {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, std::nullopt},
      {429, {{"Retry-After", "1.5"}}, std::nullopt},
      {429, {{"Retry-After", " 2"}}, std::nullopt},
      {429, {{"Retry-After", "2 "}}, std::nullopt},
      {429, {{"Retry-After", "1 0"}}, std::nullopt},
      {429, {{"Retry-After", "+"}}, std::nullopt},
      {429, {{"Retry-After", "+-1"}}, std::nullopt},
      {429, {{"Retry-After", "0x10"}}, std::nullopt},
      {429, {{"Retry-After", "9223372036"}}, seconds(9223372036)},
      // Seconds that fit 64 bits but whose nanoseconds do not: saturated.
      {429, {{"Retry-After", "9223372037"}}, nanoseconds(INT64_MAX)},
      {429, {{"Retry-After", "9223372036854775807"}}, nanoseconds(INT64_MAX)},
      {429, {{"Retry-After", "-9223372036854775808"}}, nanoseconds(INT64_MIN)},
      // Not a 64-bit number at all: none.
      {429, {{"Retry-After", "9223372036854775808"}}, std::nullopt},
      {429, {{"Retry-After", "-9223372036854775809"}}, std::nullopt},
  };
  // 9223372036 s is 9223372036000000000 ns, below INT64_MAX (9223372036854775807), so it is kept
  // exactly; one more second passes the limit and saturates.
  for (const auto& c : cases) {
    // A failing row shows its status and its first header value.
    EXPECT_EQ(aws::retryAfter(c.status, c.headers), c.after)
        << c.status << " " << (c.headers.empty() ? "" : c.headers[0].value);
  }
}

// A 429 with Retry-After −5 gives 500 ms − 5 s, a negative pause; the retry still happens, after
// one recorded pause of zero or less.
TEST(RetryAfter, NegativeSumStartsTheNextAttemptAtOnce) {
  CallHarness h;
  h.transport->push(answer(429, "", {{"Retry-After", "-5"}}));
  h.transport->push(answer(200, "{}"));
  auto client = h.client();
  ASSERT_TRUE(client.StartExecution(core::Context::background(), aws_test::demo_input()).ok());
  ASSERT_EQ(h.sleeper.pauses.size(), 1u);
  EXPECT_LE(h.sleeper.pauses[0].count(), 0);
}

// below(n) returns values in [0, n): below(1) can only be 0, and 2000 draws of below(10) reach
// both ends.
TEST(RandomSource, DrawsInRange) {
  aws::SeededRandomSource r(42);
  EXPECT_EQ(r.below(1), 0);
  std::int64_t lowest = 10, highest = -1;
  for (int i = 0; i < 2000; ++i) {
    const auto v = r.below(10);
    lowest = std::min(lowest, v);
    highest = std::max(highest, v);
  }
  EXPECT_EQ(lowest, 0);
  EXPECT_EQ(highest, 9);
  // The process's source over the widest range it may be asked for.
  for (int i = 0; i < 100; ++i) {
    // INT64_MAX is the widest bound asked for; results must stay in [0, INT64_MAX).
    const std::int64_t big = aws::process_random().below(INT64_MAX);
    EXPECT_TRUE(big >= 0 && big < INT64_MAX) << big;
  }
}

// sleepFor returns an empty error when the pause ends, and the context's error when the context
// ends first.
TEST(ContextSleeper, TimerAndContext) {
  aws::Sleeper& s = aws::context_sleeper();
  auto ended = core::Context::with_cancel(core::Context::background());
  ended->cancel();
  // Zero or less fires at once, even on an ended context.
  EXPECT_FALSE(aws::sleepFor(s, ended, nanoseconds(0)));
  EXPECT_FALSE(aws::sleepFor(s, ended, seconds(-1)));
  // A positive pause on a context that has already been canceled returns at once with the cancel
  // error.
  EXPECT_EQ(aws::sleepFor(s, ended, seconds(100)).text(), "context canceled");
  // A short pause on a live context ends without error.
  EXPECT_FALSE(aws::sleepFor(s, core::Context::background(), milliseconds(5)));

  // The context's end wakes the wait at once, however long the pause.
  auto ctx = core::Context::with_cancel(core::Context::background());
  // Cancels after 20 ms while the sleeper waits the longest pause it can be given.
  std::thread canceler([ctx] {
    std::this_thread::sleep_for(milliseconds(20));
    ctx->cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(aws::sleepFor(s, ctx, nanoseconds(INT64_MAX)).text(), "context canceled");
  canceler.join();
  // 20 s leaves room for a loaded machine; waiting out INT64_MAX nanoseconds would take roughly
  // 292 years.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(20));

  // A deadline 20 ms ahead ends a 60 s pause with the deadline error rather than the cancel error.
  auto deadline = core::Context::with_deadline(std::chrono::system_clock::now() + milliseconds(20));
  EXPECT_EQ(aws::sleepFor(s, deadline, seconds(60)).text(), "context deadline exceeded");
}

}  // namespace

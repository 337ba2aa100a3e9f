// The whole StartExecution call over a scripted transport: the request on
// the wire, the attempt loop, pauses, cancellation, credentials and phases.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "aws_client/base/errors.h"
#include "aws_client/base/headers.h"
#include "aws_client/call/call.h"
#include "call_support.h"

namespace {

using aws_test::answer;
using aws_test::CallHarness;
using aws_test::transport_failure;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

const std::string kBody136 =
    R"({"input":"{\"Comment\":\"hi\",\"Number\":1,\"WaitTime\":5}",)"
    R"("stateMachineArn":"arn:aws:states:eu-west-1:000000000000:stateMachine:Demo"})";

std::string header(const https::Request& r, std::string_view name) {
  return std::string(https::find_header(r.headers, name).value_or("<none>"));
}

// The script holds one entry, and the last entry repeats, so any extra attempt would also get this
// 200; only the request count below shows that exactly one exchange took place.
TEST(Call, SuccessSendsOneSignedRequest) {
  CallHarness h;
  h.transport->push(answer(
      200,
      R"({"executionArn":"arn:aws:states:eu-west-1:000000000000:execution:Demo:1","startDate":1.7e9})",
      {{"X-Amzn-Requestid", "rid-1"}}));
  auto client = h.client();
  auto r = client.StartExecution(core::Context::background(), aws_test::demo_input());
  ASSERT_TRUE(r.ok()) << r.error.text();
  EXPECT_EQ(r.value.executionArn, "arn:aws:states:eu-west-1:000000000000:execution:Demo:1");
  ASSERT_TRUE(r.value.startDate);
  // The answer's startDate of 1.7e9 is expected back as whole seconds, 1700000000, since the
  // epoch.
  EXPECT_EQ(r.value.startDate->seconds.time_since_epoch().count(), 1700000000);

  ASSERT_EQ(h.transport->requests.size(), 1u);
  const auto& req = h.transport->requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "https://states.eu-west-1.amazonaws.com/");
  ASSERT_TRUE(req.body);
  // The sent body must match kBody136 byte for byte, so the field order and escaping of the inner
  // event text are fixed; the name field is left out because demo_input gives no name.
  EXPECT_EQ(*req.body, kBody136);
  // The Content-Length value is the byte length of kBody136, which is where the constant's name
  // comes from.
  EXPECT_EQ(header(req, "Content-Length"), "136");
  EXPECT_EQ(header(req, "X-Amz-Target"), "AWSStepFunctions.StartExecution");
  EXPECT_EQ(header(req, "Content-Type"), "application/x-amz-json-1.0");
  EXPECT_EQ(header(req, "User-Agent"), aws::user_agent_text());
  // No pause ran, so the harness wall clock has not moved and the signing time is its starting
  // value, to the second.
  EXPECT_EQ(header(req, "X-Amz-Date"), "20150830T123600Z");
  EXPECT_EQ(header(req, "X-Amz-Security-Token"), aws_test::kToken);
  // rfind with position 0 works as a starts-with test: the credential scope and the sorted list of
  // signed header names are fixed, but the signature after "Signature=" is not compared.
  EXPECT_EQ(
      header(req, "Authorization")
          .rfind("AWS4-HMAC-SHA256 Credential=AKIDCALLTEST/20150830/eu-west-1/states/aws4_request, "
                 "SignedHeaders=content-length;content-type;host;x-amz-date;x-amz-security-token;"
                 "x-amz-target, Signature=",
                 0),
      0u)
      << header(req, "Authorization");
  EXPECT_EQ(header(req, "Host"), "<none>");  // the URL's host goes on the wire
  // A first-try success must not pause, draw a random value, fetch credentials more than once or
  // write anything to stdout.
  EXPECT_TRUE(h.sleeper.pauses.empty());
  EXPECT_TRUE(h.random.draws.empty());
  EXPECT_EQ(h.source->fetches, 1);
  EXPECT_EQ(h.stdout_text, "");
}

TEST(Call, UserAgentCarriesTheExecutionEnvironment) {
  // The empty string means the variable is never set, which must leave the exec-env suffix off the
  // agent text.
  for (std::string env : {"", "AWS_Lambda_provided.al2"}) {
    CallHarness h;
    if (!env.empty()) h.env.set("AWS_EXECUTION_ENV", env);
    auto client = h.client();
    ASSERT_TRUE(client.StartExecution(core::Context::background(), aws_test::demo_input()).ok());
    const std::string ua = header(h.transport->requests.at(0), "User-Agent");
    EXPECT_EQ(ua,
              env.empty() ? aws::user_agent_text() : aws::user_agent_text() + " exec-env/" + env);
    // Whatever the environment, the agent text starts with the product token and the runtime
    // version, and it has the OS and architecture names at the end of its parenthesised part.
    EXPECT_EQ(ua.rfind("sfn-starter/1.0.0 (" + std::string(aws::runtime_version()) + "; ", 0), 0u);
    EXPECT_NE(
        ua.find("; " + std::string(aws::os_name()) + "; " + std::string(aws::arch_name()) + ")"),
        std::string::npos);
  }
  // The system and architecture are the build's.
#if defined(__linux__) && !defined(__ANDROID__) && defined(__x86_64__)
  EXPECT_EQ(aws::os_name(), "linux");
  EXPECT_EQ(aws::arch_name(), "amd64");
#endif
  // On any build the OS and architecture names must be known ones, not the "unknown" fallback.
  EXPECT_NE(aws::os_name(), "unknown");
  EXPECT_NE(aws::arch_name(), "unknown");
}

TEST(Call, NoSessionTokenNoTokenHeader) {
  CallHarness h;
  // With the token cleared, the token header is not sent, and it is also left out of the signed
  // header list.
  h.source->value.session_token.clear();
  auto client = h.client();
  ASSERT_TRUE(client.StartExecution(core::Context::background(), aws_test::demo_input()).ok());
  const auto& req = h.transport->requests.at(0);
  EXPECT_EQ(header(req, "X-Amz-Security-Token"), "<none>");
  // The trailing comma after x-amz-target shows that x-amz-security-token no longer follows it in
  // SignedHeaders.
  EXPECT_NE(header(req, "Authorization")
                .find("SignedHeaders=content-length;content-type;host;x-amz-date;x-amz-target,"),
            std::string::npos);
}

TEST(Call, FourAttemptsOn500) {
  CallHarness h;
  // The single 500 entry repeats, so every attempt fails, and the call gives up after its fourth
  // request.
  h.transport->push(answer(500, R"({"__type":"InternalFailure","message":"boom"})",
                           {{"X-Amzn-Requestid", "rid-500"}}));
  auto client = h.client();
  auto r = client.StartExecution(core::Context::background(), aws_test::demo_input());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.text(), "InternalFailure: boom\n\tstatus code: 500, request id: rid-500");
  ASSERT_EQ(h.transport->requests.size(), 4u);
  // Four attempts make three pauses, because no pause follows the last attempt. With FixedRandom
  // drawing its low end, the pauses double: 30, 60, 120 ms.
  EXPECT_EQ(h.sleeper.pauses,
            (std::vector<nanoseconds>{milliseconds(30), milliseconds(60), milliseconds(120)}));
  // Each pause draws once, and each time it asks for a value below the same range of 30,000,000.
  EXPECT_EQ(h.random.draws, (std::vector<std::int64_t>{30'000'000, 30'000'000, 30'000'000}));

  // Same body bytes and build headers; a fresh date and signature each time;
  // no header ever doubled.
  std::set<std::string> dates, signatures;
  for (const auto& req : h.transport->requests) {
    EXPECT_EQ(*req.body, kBody136);
    for (const auto& hd : req.headers)
      EXPECT_EQ(aws::count_header(req.headers, hd.name), 1u) << hd.name;
    // Seven headers: Content-Length, X-Amz-Target, Content-Type, User-Agent, X-Amz-Date,
    // X-Amz-Security-Token and Authorization; a header added again on a retry would raise the
    // count.
    EXPECT_EQ(req.headers.size(), 7u);
    EXPECT_EQ(header(req, "User-Agent"), header(h.transport->requests[0], "User-Agent"));
    dates.insert(header(req, "X-Amz-Date"));
    signatures.insert(header(req, "Authorization"));
  }
  // The dates differ only because each pause moves the harness wall clock by the pause plus one
  // second. A 30 ms pause alone would leave the second-resolution date unchanged.
  EXPECT_EQ(dates.size(), 4u);
  EXPECT_EQ(signatures.size(), 4u);
  EXPECT_EQ(h.source->fetches, 1);  // cached between attempts
}

TEST(Call, RetryAfterOn503LengthensThePause) {
  CallHarness h;
  // The 503 with Retry-After answers only the first attempt. The 200 behind it, being the last
  // entry, answers every later one.
  h.transport->push(answer(503, "", {{"Retry-After", "2"}}));
  h.transport->push(answer(200, "{}"));
  auto client = h.client();
  ASSERT_TRUE(client.StartExecution(core::Context::background(), aws_test::demo_input()).ok());
  // The expected single pause of 2500 ms is far longer than the 30 ms that follows a 500 in
  // FourAttemptsOn500, so the header's value shapes the pause.
  EXPECT_EQ(h.sleeper.pauses, (std::vector<nanoseconds>{milliseconds(2500)}));
}

TEST(Call, ExpiredTokenFetchesCredentialsAnew) {
  CallHarness h;
  h.transport->push(
      answer(400, R"({"__type":"com.amazon.coral#ExpiredTokenException","message":"expired"})"));
  h.transport->push(answer(200, "{}"));
  auto client = h.client();
  auto r = client.StartExecution(core::Context::background(), aws_test::demo_input());
  ASSERT_TRUE(r.ok()) << r.error.text();
  // Two fetches: the expired-token answer makes the second attempt get credentials anew instead of
  // reusing the cached ones, and it still pauses 30 ms first.
  EXPECT_EQ(h.source->fetches, 2);
  EXPECT_EQ(h.sleeper.pauses, (std::vector<nanoseconds>{milliseconds(30)}));
  EXPECT_EQ(h.transport->requests.size(), 2u);
}

// The call context ends during a pause: the pause ends at that moment and
// so does the call, with no further request. Deadlines lie on the fake
// sleeper's time, so no wall clock decides which pause they fall in.
TEST(Call, ContextEndingDuringAPauseEndsTheCall) {
  const std::string deadline_text =
      "RequestCanceled: request context canceled\ncaused by: context deadline exceeded";
  // The fields give the pause, if any, at which FakeSleeper ends the call, the expected error
  // text, how many requests and pauses happen, and the total time slept.
  struct Case {
    const char* what;
    https::Answer answer;
    std::optional<nanoseconds> deadline_after;
    std::optional<std::size_t> cancel_at;
    std::string text;
    std::size_t requests;
    nanoseconds slept;
  } cases[] = {
      // Pauses of 30 and 60 ms: the deadline falls 10 ms into the second.
      {"deadline in the second pause", answer(500, ""), milliseconds(40), std::nullopt,
       deadline_text, 2, milliseconds(40)},
      {"deadline at the second pause's end", answer(500, ""), milliseconds(90), std::nullopt,
       deadline_text, 2, milliseconds(90)},
      // A Retry-After longer than the time left ends the call when the deadline passes.
      {"Retry-After beyond the deadline", answer(503, "", {{"Retry-After", "20"}}),
       std::chrono::seconds(5), std::nullopt, deadline_text, 1, std::chrono::seconds(5)},
      {"cancelled in the second pause", answer(500, ""), std::nullopt, 1,
       "RequestCanceled: request context canceled\ncaused by: context canceled", 2,
       milliseconds(30)},
  };
  // Trace of the first case: the first pause sleeps 30 ms. The second asks for 60 ms, but 30 + 60
  // reaches the 40 ms deadline, so it lasts 10 ms and returns the deadline error, leaving slept at
  // 40 ms. In the 90 ms case the sum equals the deadline exactly, which also counts as reaching
  // it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CallHarness h;
    h.transport->push(c.answer);
    h.sleeper.deadline_after = c.deadline_after;
    h.sleeper.cancel_at = c.cancel_at;
    auto client = h.client();
    // The call context is cancellable so that FakeSleeper's cancel_at can cancel it. The deadline
    // cases get their error from the sleeper instead.
    auto r = client.StartExecution(core::Context::with_cancel(core::Context::background()),
                                   aws_test::demo_input());
    EXPECT_EQ(r.error.text(), c.text);
    EXPECT_EQ(h.transport->requests.size(), c.requests) << "no request after the pause";
    // One pause follows each request, and the last pause is the one that ended the call, so the
    // two counts match.
    EXPECT_EQ(h.sleeper.pauses.size(), c.requests);
    EXPECT_EQ(h.sleeper.slept, c.slept);
    // The monotonic clock moves only through on_pause, so it has advanced by exactly the time
    // slept. In the cancel case that is just the first 30 ms, because the cancelling pause returns
    // before it adds anything.
    EXPECT_EQ(h.mono - std::chrono::steady_clock::time_point{}, c.slept);
  }
}

// The deadline has passed when the exchange fails: the call ends with the
// context's error and is not retried.
TEST(Call, DeadlinePassedAtTheExchangeIsNotRetried) {
  CallHarness h;
  h.transport->push([](const https::Request&, const core::ContextPtr& ctx) {
    // The deadline was set to the moment of the call, so by the time of the exchange the context
    // the transport sees is already done.
    EXPECT_TRUE(ctx->done());
    return core::fail<https::Answer>(transport_failure(ctx->err()));
  });
  auto client = h.client();
  auto r = client.StartExecution(core::Context::with_deadline(std::chrono::system_clock::now()),
                                 aws_test::demo_input());
  EXPECT_EQ(r.error.text(),
            "RequestCanceled: request context canceled\ncaused by: context deadline exceeded");
  // Although a transport failure with some causes gets four attempts (see
  // SendFailuresAreRetriedFromTheirCause), a failure whose context has ended gets one request and
  // no pause.
  EXPECT_EQ(h.transport->requests.size(), 1u);
  EXPECT_TRUE(h.sleeper.pauses.empty());
}

TEST(Call, ContextEndedAtAFailedExchangeIsNotRetried) {
  CallHarness h;
  h.transport->push([](const https::Request&, const core::ContextPtr& ctx) {
    // Here the transport itself cancels the context before failing. The error's cause reads
    // "context canceled", not the deadline text.
    ctx->cancel();
    return core::fail<https::Answer>(transport_failure(ctx->err()));
  });
  auto client = h.client();
  auto r = client.StartExecution(core::Context::with_cancel(core::Context::background()),
                                 aws_test::demo_input());
  EXPECT_EQ(r.error.text(),
            "RequestCanceled: request context canceled\ncaused by: context canceled");
  EXPECT_EQ(h.transport->requests.size(), 1u);
  EXPECT_TRUE(h.sleeper.pauses.empty());
}

TEST(Call, SendFailuresAreRetriedFromTheirCause) {
  struct Case {
    const char* what;
    core::Error cause;
    std::size_t requests;
  } cases[] = {
      {"connection refused",
       https::NetError::syscall("dial", "tcp 127.0.0.1:1", "connect", ECONNREFUSED), 4},
      {"reset by a read", https::NetError::syscall("read", "tcp 1->2", "read", ECONNRESET), 1},
      {"broken pipe", https::NetError::syscall("write", "tcp 1->2", "write", EPIPE), 4},
      {"certificate", core::make_error("x509: certificate signed by unknown authority"), 4},
      {"client canceled", core::Error(std::make_shared<https::ClientCanceled>("request canceled")),
       1},
  };
  // The cause decides the attempts. Refused connections, broken pipes and certificate errors run
  // all four attempts. A reset seen by a read, and a client-side cancel, stop after one.
  for (const auto& c : cases) {
    CallHarness h;
    h.transport->push_failure(transport_failure(c.cause));
    auto client = h.client();
    auto r = client.StartExecution(core::Context::background(), aws_test::demo_input());
    // The error wraps the cause as "Post <url>: <cause>", under a RequestError heading.
    EXPECT_EQ(r.error.text(),
              "RequestError: send request failed\ncaused by: Post "
              "https://states.eu-west-1.amazonaws.com/: " +
                  c.cause.text())
        << c.what;
    EXPECT_EQ(h.transport->requests.size(), c.requests) << c.what;
  }
}

TEST(Call, RedirectWithoutLocationIsAnErrorAnswer) {
  CallHarness h;
  h.transport->push_failure(
      transport_failure(core::make_error("301 response missing Location header")));
  auto client = h.client();
  auto r = client.StartExecution(core::Context::background(), aws_test::demo_input());
  // The missing-Location failure is expected to be reported as a 301 answer with an empty request
  // id and no error message, and it is not retried.
  EXPECT_EQ(r.error.text(),
            "SerializationError: failed to unmarshal response error\n\tstatus code: 301, request "
            "id: \ncaused by: UnmarshalError: error message missing");
  EXPECT_EQ(h.transport->requests.size(), 1u);
}

TEST(Call, CredentialsFailureEndsTheCallAtOnce) {
  CallHarness h;
  // fail_after stays 0, so the very first fetch fails.
  h.source->fail = aws::coded_error("EmptyStaticCreds", "static credentials are empty");
  auto client = h.client();
  auto r = client.StartExecution(core::Context::background(), aws_test::demo_input());
  EXPECT_EQ(r.error.text(), "EmptyStaticCreds: static credentials are empty");
  // Credentials are needed before anything is sent, so their failure leaves the transport
  // untouched and causes no pause.
  EXPECT_TRUE(h.transport->requests.empty());
  EXPECT_TRUE(h.sleeper.pauses.empty());
}

TEST(Call, OldSignatureIsSignedAgain) {
  CallHarness h;
  // The fetch runs while the request is being signed. Moving both clocks five minutes inside it
  // makes that signature old by the time of sending, so the request is signed again and a note
  // goes to stdout.
  h.source->during_fetch = [&h] {
    h.mono += std::chrono::minutes(5);
    h.wall += std::chrono::minutes(5);
  };
  auto client = h.client();
  ASSERT_TRUE(client.StartExecution(core::Context::background(), aws_test::demo_input()).ok());
  EXPECT_EQ(h.stdout_text, "request expired, resigning\n");
  ASSERT_EQ(h.transport->requests.size(), 1u);
  // Signed twice: the second signing time is the one sent.
  EXPECT_EQ(header(h.transport->requests[0], "X-Amz-Date"), "20150830T124100Z");

  CallHarness young;
  // Only the monotonic clock moves, by one nanosecond under five minutes. That is expected not to
  // count as old, so no re-signing happens and stdout stays empty.
  young.source->during_fetch = [&young] { young.mono += std::chrono::minutes(5) - nanoseconds(1); };
  auto c2 = young.client();
  ASSERT_TRUE(c2.StartExecution(core::Context::background(), aws_test::demo_input()).ok());
  EXPECT_EQ(young.stdout_text, "");
}

// The re-signing of an old signature cannot get credentials: nothing goes
// out and the call ends with that failure, as any signing failure ends it.
TEST(Call, FailedResigningEndsTheCall) {
  CallHarness h;
  h.source->expires_at = std::chrono::system_clock::time_point{};  // fetched anew every time
  // Trace: fetch 1 succeeds and moves the monotonic clock five minutes, so the signature is old.
  // The re-signing makes fetch 2, and 2 > fail_after fails it. No request is sent and no pause
  // runs.
  h.source->during_fetch = [&h] { h.mono += std::chrono::minutes(5); };
  h.source->fail = aws::coded_error("NoCredentialProviders", "no valid providers in chain");
  h.source->fail_after = 1;
  auto client = h.client();
  auto r = client.StartExecution(core::Context::background(), aws_test::demo_input());
  EXPECT_EQ(r.error.text(), "NoCredentialProviders: no valid providers in chain");
  EXPECT_EQ(h.stdout_text, "request expired, resigning\n");
  EXPECT_TRUE(h.transport->requests.empty());
  EXPECT_TRUE(h.sleeper.pauses.empty());
  EXPECT_EQ(h.source->fetches, 2);
}

TEST(Call, AnswerRecordKeepsWhatAFailedDecodingSet) {
  CallHarness h;
  // The first answer sets executionArn and then fails on startDate, so the attempt is retried. The
  // second answer has no executionArn, yet the result still carries "arn-1", so a later decode
  // does not clear fields set by an earlier one.
  h.transport->push(answer(200, R"({"executionArn":"arn-1","startDate":"bad"})"));
  h.transport->push(answer(200, R"({"startDate":0})"));
  auto client = h.client();
  auto r = client.StartExecution(core::Context::background(), aws_test::demo_input());
  ASSERT_TRUE(r.ok()) << r.error.text();
  EXPECT_EQ(r.value.executionArn, "arn-1");
  EXPECT_EQ(h.transport->requests.size(), 2u);
}

TEST(Call, ValidatePhase) {
  using In = aws::StartExecutionInput;
  const std::string empty_arn_text =
      "InvalidParameter: 1 validation error(s) found.\n"
      "- minimum field size of 1, StartExecutionInput.StateMachineArn.\n";
  struct Case {
    const char* what;
    std::string region;
    In in;
    std::string text;
    std::string kind;
  } cases[] = {
      {"empty ARN", "eu-west-1", In{"{}", std::nullopt, ""}, empty_arn_text, "InvalidParams"},
      {"no region comes first", "", In{"{}", std::nullopt, ""},
       "MissingRegion: could not find region configuration", "AWSError"},
      {"absent ARN and empty name", "eu-west-1", In{"{}", "", std::nullopt},
       "InvalidParameter: 2 validation error(s) found.\n"
       "- minimum field size of 1, StartExecutionInput.Name.\n"
       "- missing required field, StartExecutionInput.StateMachineArn.\n",
       "InvalidParams"},
      {"bad region makes a bad URL", "eu west", In{"{}", std::nullopt, aws_test::kArn},
       "InvalidEndpointURL: invalid endpoint uri\ncaused by: parse "
       "\"https://states.eu west.amazonaws.com/\": invalid character \" \" in host name",
       "AWSError"},
  };
  for (const auto& c : cases) {
    CallHarness h;
    h.region = c.region;
    auto client = h.client();
    auto r = client.StartExecution(core::Context::background(), c.in);
    EXPECT_EQ(r.error.text(), c.text) << c.what;
    EXPECT_EQ(r.error.type_name(), c.kind) << c.what;
    EXPECT_TRUE(h.transport->requests.empty()) << c.what;
    // Validation runs before signing, so no case ever fetches credentials.
    EXPECT_EQ(h.source->fetches, 0) << c.what;
  }
  // A blank ARN passes and is sent unchanged.
  CallHarness h;
  auto client = h.client();
  // The minimum-size rule counts characters, so an ARN of three spaces passes and is not trimmed.
  ASSERT_TRUE(
      client.StartExecution(core::Context::background(), In{"{}", std::nullopt, "   "}).ok());
  EXPECT_EQ(*h.transport->requests.at(0).body, R"({"input":"{}","stateMachineArn":"   "})");
}

TEST(Phases, SessionDefaultsAndClientSteps) {
  // The session's default phases hold only the shared steps. The client adds its JSON build, sigv4
  // signing and answer-reading steps, checked below.
  const auto p = aws::session_phases();
  using V = std::vector<std::string>;
  EXPECT_EQ(p.validate.step_names(), (V{"region", "parameters"}));
  EXPECT_EQ(p.build.step_names(), (V{"user-agent", "exec-env"}));
  EXPECT_EQ(p.sign.step_names(), (V{"content-length"}));
  EXPECT_EQ(p.send.step_names(), (V{"signature-age", "send"}));
  EXPECT_EQ(p.check_response.step_names(), (V{"status"}));
  EXPECT_EQ(p.after_retry_decision.step_names(), (V{"back-off", "retry-count"}));
  EXPECT_TRUE(p.attempt_complete.step_names().empty());
  EXPECT_TRUE(p.call_complete.step_names().empty());
  // Only validate and build stop at their first failing step. Sign, send and call_complete keep
  // running their later steps after one fails.
  EXPECT_TRUE(p.validate.stop_on_error() && p.build.stop_on_error());
  EXPECT_FALSE(p.sign.stop_on_error() || p.send.stop_on_error() || p.call_complete.stop_on_error());

  CallHarness h;
  auto client = h.client();
  const auto& c = client.phases();
  EXPECT_EQ(c.build.step_names(), (V{"user-agent", "exec-env", "json-request"}));
  EXPECT_EQ(c.sign.step_names(), (V{"content-length", "sigv4"}));
  EXPECT_EQ(c.read_answer_metadata.step_names(), (V{"request-id"}));
  EXPECT_EQ(c.read_answer.step_names(), (V{"json-answer"}));
  EXPECT_EQ(c.read_error_answer.step_names(), (V{"json-error"}));

  CallHarness none;
  // With no region, the client's validate phase gets an extra endpoint-selection step after the
  // defaults.
  none.region = "";
  EXPECT_EQ(none.client().phases().validate.step_names(),
            (V{"region", "parameters", "endpoint-selection"}));
}

TEST(Phases, MonitoringStepsRunFirstOncePerAttemptAndCall) {
  CallHarness h;
  h.transport->push(answer(500, ""));
  h.transport->push(answer(200, "{}"));
  aws::SessionConfig config = h.config();
  std::vector<std::string> seen;
  // "later" is pushed at the back and the monitoring steps at the front, so each monitoring step
  // is expected to run before any step already queued in its phase.
  config.phases.attempt_complete.push_back(
      {"later", [&](aws::CallState&) { seen.push_back("later"); }});
  config.phases.attempt_complete.push_front(
      {"monitoring-attempt",
       [&](aws::CallState& st) { seen.push_back("attempt " + std::to_string(st.status())); }});
  config.phases.call_complete.push_front({"monitoring-call", [&](aws::CallState& st) {
                                            seen.push_back("call " + std::to_string(st.attempts));
                                          }});
  aws::SfnClient client(aws::Session(config), h.deps());
  ASSERT_TRUE(client.StartExecution(core::Context::background(), aws_test::demo_input()).ok());
  // attempt_complete runs after every attempt and sees that attempt's status. call_complete runs
  // once at the end, when the attempt count is 2.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"attempt 500", "later", "attempt 200", "later", "call 2"}));

  // A call that ends before anything is sent still completes once.
  seen.clear();
  // The same client fails validation with an empty ARN and sends nothing, yet call_complete still
  // runs once and reports one attempt.
  ASSERT_FALSE(client.StartExecution(core::Context::background(), {"{}", std::nullopt, ""}).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"call 1"}));
}

// Every way the call can fail, with the secret, the session token and every
// signature sent: none of them may appear in any error text.
TEST(Call, NoSecretInAnyErrorText) {
  using Reply = std::function<void(aws_test::FakeTransport&)>;
  // Each entry scripts one failing outcome for a fresh harness: error answers, a bad date, a read
  // error while the body arrives, a timeout, and a redirect failure.
  const std::vector<Reply> failures = {
      [](auto& t) { t.push(answer(500, "")); },
      [](auto& t) {
        t.push(answer(400, R"({"__type":"InvalidSignatureException","message":"no"})"));
      },
      [](auto& t) {
        t.push(answer(400, R"({"__type":"x#StateMachineDoesNotExist","Message":"gone"})"));
      },
      [](auto& t) { t.push(answer(403, "<html><body>Forbidden</body></html>")); },
      [](auto& t) {
        // __type is a number here, not a string, so the error answer's type cannot be read as
        // text.
        t.push(answer(429, "{\"__type\":1}", {{"Retry-After", "1"}}));
      },
      [](auto& t) { t.push(answer(200, R"({"startDate":"2024-13-01T00:00:00Z"})")); },
      [](auto& t) { t.push(answer(400, R"({"__type":"ExpiredTokenException"})")); },
      [](auto& t) {
        https::Answer a = answer(200, R"({"executionArn":"ar)");
        // The status is 200, but the body is cut short and a read error is attached to it.
        a.body_error = https::NetError::syscall("read", "tcp 1->2", "read", ECONNRESET);
        t.push(a);
      },
      [](auto& t) {
        t.push_failure(transport_failure(https::client_timeout("TLS handshake timed out")));
      },
      [](auto& t) {
        t.push_failure(transport_failure(core::make_error("302 response missing Location header")));
      },
  };
  for (std::size_t i = 0; i < failures.size(); ++i) {
    CallHarness h;
    failures[i](*h.transport);
    auto client = h.client();
    auto r = client.StartExecution(core::Context::background(), aws_test::demo_input());
    ASSERT_FALSE(r.ok()) << i;
    // The type name is added to the text so that the whole visible error is searched.
    const std::string text = r.error.text() + r.error.type_name();
    EXPECT_EQ(text.find(aws_test::kSecret), std::string::npos) << text;
    EXPECT_EQ(text.find(aws_test::kToken), std::string::npos) << text;
    EXPECT_EQ(text.find("Signature="), std::string::npos) << text;
    for (const auto& req : h.transport->requests) {
      const std::string auth = header(req, "Authorization");
      // The offset 10 is the length of "Signature=", so the search looks for each sent signature
      // value on its own.
      EXPECT_EQ(text.find(auth.substr(auth.find("Signature=") + 10)), std::string::npos) << text;
    }
  }
  // Credentials failures too.
  CallHarness h;
  h.source->fail = aws::coded_error("NoCredentialProviders", "no valid providers in chain");
  auto client = h.client();
  auto r = client.StartExecution(core::Context::background(), aws_test::demo_input());
  EXPECT_EQ(r.error.text().find(aws_test::kSecret), std::string::npos);
}

}  // namespace

namespace {

// Concurrent calls on one client keep their own retry state: each makes its
// four attempts, with the real sleeper and the process's random source.
TEST(Call, ConcurrentCallsKeepTheirOwnRetries) {
  // This transport stands apart from the harness: the deps set only the transport and the
  // environment, and the session still uses the harness's counting credentials.
  auto transport = std::make_shared<aws_test::FakeTransport>();
  transport->push(answer(500, ""));
  CallHarness h;
  aws::ClientDeps deps;
  deps.transport = transport;
  deps.env = &h.env;
  aws::SfnClient client(aws::Session(h.config()), deps);
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int i = 0; i < 6; ++i) {
    // Six threads call StartExecution on the one client at the same moment.
    // FakeTransport::exchange takes its lock before it appends, so the shared request list stays
    // whole.
    threads.emplace_back([&] {
      auto r = client.StartExecution(core::Context::background(), aws_test::demo_input());
      if (r.error.type_name() == "RequestFailure") ++failed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 6);
  // Every thread gets the repeating 500 four times, so 6 × 4 = 24 requests; fewer would mean calls
  // shared or cut short each other's retries.
  EXPECT_EQ(transport->requests.size(), 24u);
}

}  // namespace

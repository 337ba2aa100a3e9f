/*
 * Tests the starter handler, which encodes an event as its compact JSON text, starts a Step
 * Functions execution with that text and the ARN read from the environment, logs, and answers with
 * a proxy response whose body is the same text. Every test builds its own fixture: a fake client
 * that records each request and context and returns a set answer, a map environment, and a capture
 * log with a fixed clock, all passed to the handler through HandlerDeps. The tests cover the
 * request and response contents, the log lines, the passing through of errors and deadlines, and
 * concurrent calls.
 */
#include "starter/handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "support/capture_log.h"

namespace starter {
namespace {

// Stands in for the Step Functions client: records each call, answers as told.
struct FakeSfn final : aws::StepFunctionsApi {
  // Guards inputs and contexts, since ConcurrentInvocationsAreIndependent calls StartExecution
  // from eight threads.
  std::mutex mu;
  std::vector<aws::StartExecutionInput> inputs;
  std::vector<core::ContextPtr> contexts;
  // Left as constructed, it is a success with an empty executionArn, which
  // AnswerWithoutExecutionArnIsStillSuccess relies on.
  core::Result<aws::StartExecutionOutput> answer;

  core::Result<aws::StartExecutionOutput> StartExecution(
      const core::ContextPtr& ctx, const aws::StartExecutionInput& in) override {
    std::lock_guard lock(mu);
    inputs.push_back(in);
    contexts.push_back(ctx);
    // Mimics a client that honours cancellation: a context that is already done fails the call
    // with that context's error.
    if (ctx->done()) return core::fail<aws::StartExecutionOutput>(ctx->err());
    return answer;
  }
};

struct HandlerTest : ::testing::Test {
  FakeSfn sfn;
  core::MapEnvironment env;
  test_support::CaptureLog log;
  HandlerDeps deps{&sfn, &env, &log.logger(), "demo-fn"};
  // A deadline an hour ahead keeps the invocation context live for the length of any test.
  core::ContextPtr ctx =
      core::Context::with_deadline(core::Context::Clock::now() + std::chrono::hours(1));
};

TEST_F(HandlerTest, SuccessSendsTheEventTextAndAnswersWithIt) {
  env.set("STATE_MACHINE_ARN", "arn:aws:states:eu-west-1:000000000000:stateMachine:Demo");
  sfn.answer.value.executionArn = "arn:exec:1";
  records::Event ev{"a<b", -1, 5};
  auto r = handler(deps, ctx, ev);
  ASSERT_FALSE(r.error);
  const std::string text = R"({"Comment":"a\u003cb","Number":-1,"WaitTime":5})";
  ASSERT_EQ(sfn.inputs.size(), 1u);
  EXPECT_EQ(sfn.inputs[0].input, text);
  EXPECT_EQ(sfn.inputs[0].stateMachineArn,
            "arn:aws:states:eu-west-1:000000000000:stateMachine:Demo");
  EXPECT_FALSE(sfn.inputs[0].name.has_value());
  EXPECT_EQ(r.value.statusCode, 200);
  EXPECT_FALSE(r.value.headers.has_value());
  EXPECT_FALSE(r.value.isBase64Encoded);
  EXPECT_EQ(r.value.body, text);
  // Exactly two records: one naming the function, then one with the returned execution ARN.
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0], "2026/01/01 00:00:00 Processing demo-fn\n");
  EXPECT_EQ(log.lines()[1],
            "2026/01/01 00:00:00 Started State Machine execution | ARN: arn:exec:1\n");
  // The call context was derived from the invocation's and cancelled on return.
  EXPECT_TRUE(sfn.contexts[0]->done());
  EXPECT_FALSE(ctx->done());
}

TEST_F(HandlerTest, ArnIsReadOnEveryCallAndPassedUnchanged) {
  sfn.answer.value.executionArn = "x";
  // The variable is read on each call and passed verbatim, so empty and blank-only values reach
  // the client as given.
  for (const char* arn : {"", "   ", "arn:1"}) {
    env.set("STATE_MACHINE_ARN", arn);
    (void)handler(deps, ctx, records::Event{});
    ASSERT_TRUE(sfn.inputs.back().stateMachineArn.has_value());
    EXPECT_EQ(*sfn.inputs.back().stateMachineArn, arn);
  }
  env.unset("STATE_MACHINE_ARN");
  (void)handler(deps, ctx, records::Event{});
  // An unset variable still yields a present ARN, holding an empty string.
  EXPECT_EQ(sfn.inputs.back().stateMachineArn, std::string());
}

TEST_F(HandlerTest, ClientErrorIsReturnedUnchangedWithoutSecondLine) {
  core::Error err = core::make_error("StateMachineDoesNotExist: nope", "StateMachineDoesNotExist");
  sfn.answer = core::fail<aws::StartExecutionOutput>(err);
  auto r = handler(deps, ctx, records::Event{});
  EXPECT_EQ(r.error, err);  // the very same value
  // On error the response keeps its zero values (status 0, empty body), and only the first log
  // record is written.
  EXPECT_EQ(r.value.statusCode, 0);
  EXPECT_EQ(r.value.body, "");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "2026/01/01 00:00:00 Processing demo-fn\n");
}

TEST_F(HandlerTest, ExpiredInvocationEndsTheCall) {
  // The deadline has already passed, so the fake client fails with the context's error, and the
  // handler returns it after logging one record.
  auto past = core::Context::with_deadline(core::Context::Clock::now() - std::chrono::seconds(1));
  env.set("STATE_MACHINE_ARN", "arn:1");
  auto r = handler(deps, past, records::Event{});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error.text(), "context deadline exceeded");
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(HandlerTest, AnswerWithoutExecutionArnIsStillSuccess) {
  env.set("STATE_MACHINE_ARN", "arn:1");
  auto r = handler(deps, ctx, records::Event{});
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.value.body, R"({"Comment":"","Number":0,"WaitTime":0})");
  ASSERT_EQ(log.lines().size(), 2u);
  // An empty execution ARN is logged as nothing after "ARN: ".
  EXPECT_EQ(log.lines()[1], "2026/01/01 00:00:00 Started State Machine execution | ARN: \n");
}

// Eight threads share one set of deps and one context. Each must get back the body of its own
// event, and each writes two records, 16 in all.
TEST_F(HandlerTest, ConcurrentInvocationsAreIndependent) {
  env.set("STATE_MACHINE_ARN", "arn:1");
  sfn.answer.value.executionArn = "e";
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto r = handler(deps, ctx, records::Event{"c", i, 0});
      if (!r.error &&
          r.value.body == R"({"Comment":"c","Number":)" + std::to_string(i) + R"(,"WaitTime":0})")
        ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(log.lines().size(), 16u);
}

}  // namespace
}  // namespace starter

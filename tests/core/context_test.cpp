/*
 * Exercises core::Context: background contexts that never end, deadlines, cancellation, how an
 * ending and its reason pass from parent to child, wakeups registered with on_done, and values
 * looked up through the parent chain. Waits are bounded at 60 s, so a wait that returns early
 * shows the context ended.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using core::Context;
using namespace std::chrono_literals;

namespace {

TEST(Context, BackgroundNeverEnds) {
  auto ctx = Context::background();
  ctx->cancel();
  EXPECT_FALSE(ctx->done());
  EXPECT_FALSE(ctx->err());
  // A background context ignores cancel, so on_done registers nothing and returns 0.
  EXPECT_EQ(ctx->on_done([] { FAIL(); }), 0u);
}

TEST(Context, PastDeadlineIsExpiredFromTheStart) {
  auto ctx = Context::with_deadline(Context::Clock::now() - 1s);
  EXPECT_TRUE(ctx->done());
  EXPECT_EQ(ctx->err().text(), "context deadline exceeded");
  bool ran = false;
  // An already-ended context runs the callback at once, inside on_done, and returns 0 because
  // nothing stays registered.
  EXPECT_EQ(ctx->on_done([&] { ran = true; }), 0u);
  EXPECT_TRUE(ran);
}

TEST(Context, DeadlineWakesWaiterAtOnce) {
  auto ctx = Context::with_deadline(Context::Clock::now() + 50ms);
  EXPECT_FALSE(ctx->done());
  // wait_until returns true once the context ends; the 50 ms deadline ends it long before the 60 s
  // bound.
  EXPECT_TRUE(ctx->wait_until(Context::Clock::now() + 60s));
  EXPECT_EQ(ctx->err().text(), "context deadline exceeded");
  EXPECT_EQ(ctx->err().type_name(), "DeadlineExceeded");
}

TEST(Context, CancelEndsOnceWithCanceled) {
  auto ctx = Context::with_deadline(Context::Clock::now() + 60s);
  int calls = 0;
  // A live context registers the callback and returns a nonzero id; the second cancel below must
  // not run it again.
  EXPECT_NE(ctx->on_done([&] { ++calls; }), 0u);
  ctx->cancel();
  ctx->cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ctx->err().text(), "context canceled");
  EXPECT_EQ(ctx->err().type_name(), "Canceled");
}

TEST(Context, ChildEndsWithParentReason) {
  auto parent = Context::with_deadline(Context::Clock::now() + 30ms);
  auto child = Context::with_cancel(parent);
  EXPECT_EQ(child->deadline(), parent->deadline());
  EXPECT_TRUE(child->wait_until(Context::Clock::now() + 60s));
  EXPECT_EQ(child->err().text(), "context deadline exceeded");
}

TEST(Context, CancellingChildLeavesParentLive) {
  auto parent = Context::with_deadline(Context::Clock::now() + 60s);
  auto child = Context::with_cancel(parent);
  // Cancelling the child does not reach the parent, and the parent's later cancel leaves the
  // child's first reason in place.
  child->cancel();
  EXPECT_TRUE(child->done());
  EXPECT_FALSE(parent->done());
  parent->cancel();
  EXPECT_EQ(child->err().text(), "context canceled");
}

TEST(Context, ChildOfEndedParentIsEnded) {
  auto parent = Context::with_deadline(Context::Clock::now() - 1s);
  auto child = Context::with_cancel(parent);
  EXPECT_TRUE(child->done());
  EXPECT_EQ(child->err().text(), "context deadline exceeded");
}

TEST(Context, RemovedWakeupNeverRuns) {
  auto ctx = Context::with_deadline(Context::Clock::now() + 60s);
  auto id = ctx->on_done([] { FAIL(); });
  ctx->remove_wakeup(id);
  ctx->cancel();
}

TEST(Context, WaitUntilTimesOutWhileLive) {
  auto ctx = Context::with_deadline(Context::Clock::now() + 60s);
  EXPECT_FALSE(ctx->wait_until(Context::Clock::now() + 10ms));
}

TEST(Context, ValuesAreSeenByChildren) {
  auto root = Context::with_deadline(Context::Clock::now() + 60s);
  root->set_value("x-amzn-trace-id", std::string("Root=1"));
  auto child = Context::with_cancel(root);
  const std::any* v = child->value("x-amzn-trace-id");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*v), "Root=1");
  EXPECT_EQ(child->value("other"), nullptr);
}

TEST(Context, CancelRacesWithWaitersFromManyThreads) {
  for (int round = 0; round < 50; ++round) {
    auto ctx = Context::with_deadline(Context::Clock::now() + 60s);
    std::atomic<int> woke{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        auto child = Context::with_cancel(ctx);
        if (child->wait_until(Context::Clock::now() + 60s)) ++woke;
      });
    }
    // The cancel may come before or after each thread makes its child, so both a child of an ended
    // parent and a waiting live child are raced; all four must wake in each of the 50 rounds.
    ctx->cancel();
    for (auto& t : threads) t.join();
    EXPECT_EQ(woke.load(), 4);
  }
}

}  // namespace

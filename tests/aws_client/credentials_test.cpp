/*
 * Tests the credential cache that sits in front of a CredentialSource. Concurrent callers share
 * one running fetch. A canceled or expired context ends only that caller's wait while the fetch
 * goes on. Failures and unusable values are fetched again rather than served from the cache. Time
 * is read from an injected clock, and expire() drops the cached value. GatedSource makes every
 * fetch block on one condition variable until the test hands it a result through release, so a
 * test can count the fetches that started and decide when they finish.
 */
#include "aws_client/config/credentials.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "aws_client/base/errors.h"
#include "aws_client/config/credential_sources.h"

namespace {

using namespace std::chrono_literals;

// A source whose fetches wait until the test releases them.
class GatedSource final : public aws::CredentialSource {
 public:
  // The fetch is counted and announced before the wait, so wait_for_fetches wakes as soon as a
  // fetch has begun. After the gate opens, released_ takes the keep_open flag: with true, later
  // fetches pass at once and return the same next_; with false, each later fetch blocks until the
  // next release.
  core::Result<aws::FetchedCredentials> fetch() override {
    std::unique_lock lock(mu_);
    ++fetches_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    released_ = auto_release_;
    return next_;
  }
  std::string_view name() const override { return "Gated"; }

  // This shares cv_ with fetch and release, which is why both of them use notify_all instead of
  // waking a single waiter.
  void wait_for_fetches(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return fetches_ >= n; });
  }
  // The result stays in next_ and is returned by every fetch that passes the gate until another
  // release replaces it.
  void release(core::Result<aws::FetchedCredentials> r, bool keep_open = false) {
    std::lock_guard lock(mu_);
    next_ = std::move(r);
    released_ = true;
    auto_release_ = keep_open;
    cv_.notify_all();
  }
  int fetches() {
    std::lock_guard lock(mu_);
    return fetches_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int fetches_ = 0;
  // When true, the gate is open for the fetch currently waiting; fetch sets it back to
  // auto_release_ afterwards.
  bool released_ = false;
  bool auto_release_ = false;
  core::Result<aws::FetchedCredentials> next_;
};

// A fixed secret and token make the value usable; an empty exp means the cached value has no
// expiry time.
aws::FetchedCredentials creds(std::string id, std::optional<aws::Clock::time_point> exp = {}) {
  return {{std::move(id), "secret", "token"}, exp};
}

TEST(Credentials, ConcurrentCallersShareOneFetch) {
  auto src = std::make_shared<GatedSource>();
  aws::Credentials c(src);
  auto bg = core::Context::background();
  auto a = std::async(std::launch::async, [&] { return c.get(bg); });
  auto b = std::async(std::launch::async, [&] { return c.get(bg); });
  // Waiting for the first fetch to start ensures it is already running; the sleep below is only
  // timing, giving caller b the chance to join it.
  src->wait_for_fetches(1);
  // Give the second caller time to join the running fetch.
  std::this_thread::sleep_for(20ms);
  src->release({creds("AK1"), {}});
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra.ok());
  ASSERT_TRUE(rb.ok());
  EXPECT_EQ(ra.value.access_key_id, "AK1");
  EXPECT_EQ(rb.value.access_key_id, "AK1");
  // Both callers got AK1 from one fetch, and the following get is answered from the cache without
  // a second one.
  EXPECT_EQ(src->fetches(), 1);
  EXPECT_EQ(c.get(bg).value.access_key_id, "AK1");  // cached
  EXPECT_EQ(src->fetches(), 1);
}

TEST(Credentials, CanceledWaiterStopsWhileTheFetchGoesOn) {
  auto src = std::make_shared<GatedSource>();
  aws::Credentials c(src);
  auto first_ctx = core::Context::with_cancel(core::Context::background());
  auto first = std::async(std::launch::async, [&] { return c.get(first_ctx); });
  src->wait_for_fetches(1);
  // This caller arrives while the first caller's fetch is still blocked in the gate.
  auto second = std::async(std::launch::async, [&] { return c.get(core::Context::background()); });
  first_ctx->cancel();
  auto r1 = first.get();
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.error.text(),
            "RequestCanceled: request context canceled\ncaused by: context canceled");
  // After the first caller was canceled, the second is still waiting 20ms later, so canceling one
  // waiter did not end the fetch.
  EXPECT_EQ(second.wait_for(20ms), std::future_status::timeout);
  src->release({creds("AK2"), {}});
  auto r2 = second.get();
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(r2.value.access_key_id, "AK2");
  // The fetch begun for the canceled caller is the one that served the second caller; no new fetch
  // was started.
  EXPECT_EQ(src->fetches(), 1);
}

TEST(Credentials, ExpiredContextWithoutCacheIsCanceledWithItsReason) {
  auto src = std::make_shared<GatedSource>();
  aws::Credentials c(src);
  // The source is never released before this get, so the call can return only when the 30ms
  // deadline passes.
  auto ctx = core::Context::with_deadline(aws::Clock::now() + 30ms);
  auto r = c.get(ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.text(),
            "RequestCanceled: request context canceled\ncaused by: context deadline exceeded");
  // Opening the gate lets the pending fetch, or a new one, finish, so a later caller with a live
  // context still gets credentials.
  src->release({creds("AK"), {}});
  EXPECT_TRUE(c.get(core::Context::background()).ok());
}

TEST(Credentials, FailuresAreNotCached) {
  auto src = std::make_shared<GatedSource>();
  aws::Credentials c(src);
  // keep_open is true, so every fetch returns this error at once without blocking.
  src->release(core::fail<aws::FetchedCredentials>(aws::coded_error("X", "boom")), true);
  auto bg = core::Context::background();
  EXPECT_EQ(c.get(bg).error.text(), "X: boom");
  EXPECT_EQ(c.get(bg).error.text(), "X: boom");
  // Two fetches for two calls shows that the error was not kept in the cache.
  EXPECT_EQ(src->fetches(), 2);
}

TEST(Credentials, ExpiryAndExpire) {
  auto src = std::make_shared<GatedSource>();
  auto now = std::make_shared<std::atomic<aws::Clock::rep>>(0);
  // The clock reads the shared atomic as a raw tick count, so the test moves time just by storing
  // into it.
  auto clock = [now] { return aws::Clock::time_point(aws::Clock::duration(now->load())); };
  aws::Credentials c(src, clock);
  auto bg = core::Context::background();
  // The expiry is 1000 ticks while the clock starts at 0, so the first fetched value is served
  // from the cache.
  auto expiry = aws::Clock::time_point(aws::Clock::duration(1000));
  src->release({creds("AK", expiry), {}}, true);
  EXPECT_TRUE(c.get(bg).ok());
  EXPECT_TRUE(c.get(bg).ok());
  EXPECT_EQ(src->fetches(), 1);
  now->store(1000);  // the source's expiry time is reached: fetch anew
  EXPECT_TRUE(c.get(bg).ok());
  EXPECT_EQ(src->fetches(), 2);
  c.expire();
  EXPECT_TRUE(c.get(bg).ok());
  EXPECT_EQ(src->fetches(), 3);
}

TEST(Credentials, UnusableFetchedValueIsNotServedFromCache) {
  auto src = std::make_shared<GatedSource>();
  aws::Credentials c(src);
  // The secret and token are empty, so the value is not usable and each get goes back to the
  // source.
  src->release({aws::FetchedCredentials{{"AK", "", ""}, std::nullopt}, {}}, true);
  auto bg = core::Context::background();
  (void)c.get(bg);
  (void)c.get(bg);
  EXPECT_EQ(src->fetches(), 2);
}

TEST(StaticSource, EmptyAndFull) {
  // An empty secret makes StaticSource answer with EmptyStaticCreds, whatever name the source is
  // given.
  aws::Credentials empty(std::make_shared<aws::StaticSource>(aws::CredentialsValue{"AK", "", ""},
                                                             "EnvConfigCredentials"));
  EXPECT_EQ(empty.get(core::Context::background()).error.text(),
            "EmptyStaticCreds: static credentials are empty");
  aws::Credentials full(std::make_shared<aws::StaticSource>(aws::CredentialsValue{"AK", "SK", ""},
                                                            "SharedConfigCredentials"));
  // Static credentials answer even for an ended context: nothing to wait for.
  auto ended = core::Context::with_cancel(core::Context::background());
  ended->cancel();
  // Even with a canceled context, a complete static value is returned.
  auto r = full.get(ended);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.secret_access_key, "SK");
}

}  // namespace

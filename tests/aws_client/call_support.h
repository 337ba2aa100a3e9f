// Fakes for driving the Step Functions client without a network: a scripted
// transport, a sleeper that records its pauses, a fixed random source, clocks
// and a counting credential source.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "aws_client/call/deps.h"
#include "aws_client/call/sfn_client.h"
#include "aws_client/config/credentials.h"
#include "aws_client/session.h"
#include "core/context.h"
#include "core/env.h"
#include "https_client/exchange.h"
#include "https_client/failure.h"

namespace aws_test {

inline const std::string kArn = "arn:aws:states:eu-west-1:000000000000:stateMachine:Demo";
inline const std::string kEventText = R"({"Comment":"hi","Number":1,"WaitTime":5})";
inline const std::string kKeyId = "AKIDCALLTEST";
inline const std::string kSecret = "call-test-secret/ABCDEFGHIJKLMNOP+qrstu";
inline const std::string kToken = "call-test-session-token/XYZ+0123456789==";

inline https::Answer answer(int status, std::string body = {}, https::Headers headers = {}) {
  https::Answer a;
  a.status = status;
  a.body = std::move(body);
  a.headers = std::move(headers);
  return a;
}

inline core::Error transport_failure(core::Error cause,
                                     std::string url = "https://states.eu-west-1.amazonaws.com/") {
  return core::Error(std::make_shared<https::TransportFailure>("POST", std::move(url), cause));
}

// Answers from a script, one entry per exchange; the last entry repeats.
class FakeTransport final : public https::Transport {
 public:
  using Reply =
      std::function<core::Result<https::Answer>(const https::Request&, const core::ContextPtr&)>;

  void push(https::Answer a) {
    replies_.push_back([a](const https::Request&, const core::ContextPtr&) {
      return core::Result<https::Answer>{a, {}};
    });
  }
  void push_failure(core::Error e) {
    replies_.push_back([e](const https::Request&, const core::ContextPtr&) {
      return core::fail<https::Answer>(e);
    });
  }
  void push(Reply r) { replies_.push_back(std::move(r)); }

  core::Result<https::Answer> exchange(const https::Request& request,
                                       const core::ContextPtr& ctx) override {
    std::lock_guard lock(mu_);
    requests.push_back(request);
    if (replies_.empty()) return {answer(200, "{}"), {}};
    Reply r = replies_.size() > 1 ? std::move(replies_.front()) : replies_.front();
    if (replies_.size() > 1) replies_.pop_front();
    return r(request, ctx);
  }

  std::vector<https::Request> requests;

 private:
  std::mutex mu_;
  std::deque<Reply> replies_;
};

// Records each pause instead of waiting; `on_pause` is told how long each
// one lasted. Time passes only in pauses, so a deadline is a point on that
// time: with `deadline_after` set, the pause that reaches it lasts only up
// to it and ends with "context deadline exceeded", as the real wait does
// when the call context's deadline passes. With `cancel_at` set, that pause
// (0 for the first) cancels the call context and ends with its error.
class FakeSleeper final : public aws::Sleeper {
 public:
  core::Error sleep_for(const core::ContextPtr& ctx, std::chrono::nanoseconds d) override {
    pauses.push_back(d);
    if (cancel_at && pauses.size() == *cancel_at + 1) {
      ctx->cancel();
      return ctx->err();
    }
    if (d.count() <= 0) return {};
    if (ctx->done()) return ctx->err();
    if (deadline_after && slept + d >= *deadline_after) {
      if (on_pause) on_pause(*deadline_after - slept);
      slept = *deadline_after;
      return core::deadline_exceeded_error();
    }
    slept += d;
    if (on_pause) on_pause(d);
    return {};
  }
  std::vector<std::chrono::nanoseconds> pauses;
  std::chrono::nanoseconds slept{0};  // the time spent in pauses
  std::function<void(std::chrono::nanoseconds)> on_pause;
  std::optional<std::chrono::nanoseconds> deadline_after;
  std::optional<std::size_t> cancel_at;
};

// Always draws the same end of the range.
class FixedRandom final : public aws::RandomSource {
 public:
  explicit FixedRandom(bool max = false) : max_(max) {}
  std::int64_t below(std::int64_t n) override {
    draws.push_back(n);
    return max_ ? n - 1 : 0;
  }
  std::vector<std::int64_t> draws;

 private:
  bool max_;
};

// Static credentials that count their fetches; a hook may run during a fetch.
class CountingSource final : public aws::CredentialSource {
 public:
  CountingSource(aws::CredentialsValue v) : value(std::move(v)) {}
  core::Result<aws::FetchedCredentials> fetch() override {
    const int n = ++fetches;
    if (during_fetch) during_fetch();
    if (fail && n > fail_after) return core::fail<aws::FetchedCredentials>(fail);
    return {{value, expires_at}, {}};
  }
  bool may_block() const override { return false; }
  std::string_view name() const override { return "CountingSource"; }

  aws::CredentialsValue value;
  std::atomic<int> fetches{0};
  std::function<void()> during_fetch;
  core::Error fail;  // returned by every fetch after the first `fail_after`
  int fail_after = 0;
  std::optional<std::chrono::system_clock::time_point> expires_at;
};

// A client over fakes: region eu-west-1, the counting credentials, a wall
// clock at 2015-08-30T12:36:00Z and a monotonic clock, both moved by each
// pause (the wall clock one second more, so that every attempt has a signing
// time of its own) and by the test.
struct CallHarness {
  CallHarness() {
    sleeper.on_pause = [this](std::chrono::nanoseconds d) {
      wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d) +
              std::chrono::seconds(1);
      mono += d;
    };
  }
  CallHarness(const CallHarness&) = delete;
  CallHarness& operator=(const CallHarness&) = delete;

  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  FakeSleeper sleeper;
  FixedRandom random;
  core::MapEnvironment env;
  std::shared_ptr<CountingSource> source =
      std::make_shared<CountingSource>(aws::CredentialsValue{kKeyId, kSecret, kToken});
  std::string stdout_text;
  std::chrono::system_clock::time_point wall =
      std::chrono::system_clock::time_point(std::chrono::seconds(1440938160));
  std::chrono::steady_clock::time_point mono{};
  std::string region = "eu-west-1";

  aws::ClientDeps deps() {
    aws::ClientDeps d;
    d.wall_now = [this] { return wall; };
    d.mono_now = [this] { return mono; };
    d.sleeper = &sleeper;
    d.random = &random;
    d.write_stdout = [this](std::string_view s) { stdout_text += s; };
    d.env = &env;
    d.transport = transport;
    return d;
  }

  aws::SessionConfig config() {
    aws::SessionConfig c;
    c.region = region;
    c.credentials = std::make_shared<aws::Credentials>(source);
    return c;
  }

  aws::SfnClient client() { return aws::SfnClient(aws::Session(config()), deps()); }
};

inline aws::StartExecutionInput demo_input() {
  return {kEventText, std::nullopt, kArn};
}

}  // namespace aws_test

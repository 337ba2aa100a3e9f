/*
 * Runs a real SfnClient call through the CallHarness fake transport, with monitoring steps added
 * to the session's phases, and checks what the Monitor posts. Each attempt produces one
 * ApiCallAttempt record, and the call then produces one ApiCall record. Sink replaces the datagram
 * sender: it collects each record under a mutex and wakes waiters, because the Monitor hands
 * records over on its own thread. A third test stalls the sender to show that post refuses records
 * once the queue is full instead of blocking.
 */
#include "aws_client/monitoring/steps.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "aws_client/call/call.h"
#include "call_support.h"

namespace {

using aws_test::answer;

// Collects the datagrams the sender writes.
struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu; the monitor's thread appends while the test thread waits.
  std::vector<std::string> records;

  // The callback captures this, so the Sink must outlive the monitor that calls it.
  aws::Monitor::Sink fn() {
    return [this](std::string_view d) {
      std::lock_guard lock(mu);
      records.emplace_back(d);
      cv.notify_all();
    };
  }
  // Waits up to ten seconds for at least n records, then returns a copy of everything collected.
  // On time-out it returns whatever arrived, so the caller's size check reports the shortfall.
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return records.size() >= n; });
    return records;
  }
};

// A plain substring test on the encoded JSON, so each needle must match the encoder's spacing and
// key order exactly.
bool has(const std::string& record, const std::string& field) {
  return record.find(field) != std::string::npos;
}

TEST(MonitoringSteps, RetriedCallReportsEachAttemptThenTheCall) {
  aws_test::CallHarness h;
  Sink sink;
  // Empty host and port, client id cid; the sink stands in for the UDP sender, so nothing goes on
  // the network.
  auto monitor = std::make_shared<aws::Monitor>(aws::MonitorSettings{"", "", "cid"}, sink.fn());
  aws::SessionConfig cfg = h.config();
  aws::add_monitoring_steps(cfg.phases, monitor);
  // The monitoring steps are placed first in both the attempt and the call phase.
  EXPECT_EQ(cfg.phases.attempt_complete.step_names().front(), "monitoring-attempt");
  EXPECT_EQ(cfg.phases.call_complete.step_names().front(), "monitoring-call");
  aws::SfnClient client(aws::Session(cfg), h.deps());

  // The first attempt fails with a 500 and a typed body, which is retried; the second succeeds, so
  // two attempt records and one call record are expected.
  h.transport->push(answer(500, R"({"__type":"InternalFailure","message":"boom"})",
                           {{"x-amzn-RequestId", "req-1"}, {"X-Amz-Id-2", "id2-1"}}));
  h.transport->push(
      answer(200, R"({"executionArn":"arn:e","startDate":1.5})", {{"x-amz-request-id", "req-2"}}));
  auto r = client.StartExecution(core::Context::background(), aws_test::demo_input());
  ASSERT_TRUE(r.ok()) << r.error.text();

  // Records arrive on the monitor's thread, so the test waits for them instead of reading at once.
  auto recs = sink.wait_for(3);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_TRUE(has(recs[0], R"("Type":"ApiCallAttempt")"));
  EXPECT_TRUE(has(recs[0], R"("HttpStatusCode":500)"));
  // Each header under its own key.
  EXPECT_TRUE(has(recs[0], R"("XAmznRequestId":"req-1")")) << recs[0];
  // x-amzn-RequestId and x-amz-request-id are distinct headers. Each answer here carries only one
  // of them, so the key for the other must be absent.
  EXPECT_FALSE(has(recs[0], R"("XAmzRequestId")")) << recs[0];
  EXPECT_TRUE(has(recs[0], R"("XAmzId2":"id2-1")")) << recs[0];
  EXPECT_TRUE(has(recs[1], R"("XAmzRequestId":"req-2")")) << recs[1];
  EXPECT_FALSE(has(recs[1], R"("XAmznRequestId")")) << recs[1];
  EXPECT_TRUE(has(recs[0], R"("AwsException":"InternalFailure")"));
  EXPECT_TRUE(has(recs[1], R"("HttpStatusCode":200)"));
  // A successful attempt carries no exception key of either kind.
  EXPECT_FALSE(has(recs[1], "Exception"));
  EXPECT_TRUE(has(recs[2], R"("Type":"ApiCall")"));
  EXPECT_TRUE(has(recs[2], R"("AttemptCount":2)"));
  // The call record takes the status of the last attempt as FinalHttpStatusCode.
  EXPECT_TRUE(has(recs[2], R"("FinalHttpStatusCode":200)"));
  EXPECT_TRUE(has(recs[2], R"("MaxRetriesExceeded":0)"));
  for (const auto& rec : recs) {
    EXPECT_TRUE(has(rec, R"("ClientId":"cid")")) << rec;
    EXPECT_TRUE(has(rec, R"("Service":"SFN","Api":"StartExecution")")) << rec;
    EXPECT_TRUE(has(rec, R"("Region":"eu-west-1")")) << rec;
    EXPECT_TRUE(has(rec, R"("UserAgent":"sfn-starter/)")) << rec;
    // Neither the secret key nor the session token may reach any record; only the access key id
    // appears.
    EXPECT_FALSE(has(rec, aws_test::kSecret)) << rec;
    EXPECT_FALSE(has(rec, aws_test::kToken)) << rec;
  }
  EXPECT_TRUE(has(recs[0], R"("Fqdn":"states.eu-west-1.amazonaws.com")"));
  EXPECT_TRUE(has(recs[0], R"("AccessKey":")" + aws_test::kKeyId + "\""));
}

TEST(MonitoringSteps, RetriesRunOut) {
  aws_test::CallHarness h;
  Sink sink;
  // Default settings; the sink replaces the sender.
  auto monitor = std::make_shared<aws::Monitor>(aws::MonitorSettings{}, sink.fn());
  aws::SessionConfig cfg = h.config();
  aws::add_monitoring_steps(cfg.phases, monitor);
  aws::SfnClient client(aws::Session(cfg), h.deps());
  // A dial failure, retried until the attempts run out: four attempt records plus the call record
  // make five.
  h.transport->push_failure(aws_test::transport_failure(
      https::NetError::syscall("dial", "10.0.0.1:443", "connect", ECONNRESET)));
  auto r = client.StartExecution(core::Context::background(), aws_test::demo_input());
  ASSERT_FALSE(r.ok());
  auto recs = sink.wait_for(5);
  ASSERT_EQ(recs.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(has(recs[i], R"("SdkException":"RequestError")")) << recs[i];
    // No HTTP answer arrived, so the status key is left out entirely rather than written as zero.
    EXPECT_FALSE(has(recs[i], "HttpStatusCode")) << recs[i];
  }
  EXPECT_TRUE(has(recs[4], R"("AttemptCount":4)")) << recs[4];
  EXPECT_TRUE(has(recs[4], R"("FinalSdkException":"RequestError")")) << recs[4];
  // Four failed attempts exhaust the retries, so the call record sets MaxRetriesExceeded to 1.
  EXPECT_TRUE(has(recs[4], R"("MaxRetriesExceeded":1)")) << recs[4];
}

TEST(MonitoringSteps, AFullQueueDropsWithoutWaiting) {
  std::mutex gate;
  // The test holds gate before any post, so the sender blocks on the first record it takes.
  std::unique_lock hold(gate);
  std::atomic<int> sent{0};
  aws::Monitor monitor(aws::MonitorSettings{}, [&](std::string_view) {
    std::lock_guard wait(gate);  // the sender stalls until the test lets go
    ++sent;
  });
  int accepted = 0;
  // 300 posts far exceed the queue limit; post returns false for each record it drops, without
  // waiting.
  for (int i = 0; i < 300; ++i) accepted += monitor.post("r") ? 1 : 0;
  // The sender may hold one record while it waits: 100 queued, 1 taken.
  EXPECT_GE(accepted, 100);
  EXPECT_LE(accepted, 101);
  // hold outlives monitor, so the gate must be released here. Otherwise the monitor's destructor
  // would stop a sender that is stuck waiting for the gate.
  hold.unlock();
}

}  // namespace

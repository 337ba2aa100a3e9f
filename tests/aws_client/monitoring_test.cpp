/*
 * Tests the monitoring Monitor's UDP sender against Agent, a loopback UDP socket on a port the
 * kernel picks, and checks how settings become an agent address. Monitor::start builds a monitor
 * from host, port and client id. post queues a record, and a background sender writes each record
 * as one datagram. A session built with the AWS_CSM_* environment variables carries such a monitor
 * in its config.
 */
#include "aws_client/monitoring/sender.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "test_support.h"

namespace {

// A UDP socket on a free loopback port standing in for the monitoring agent.
class Agent {
 public:
  // Binds to port 0 so the kernel chooses a free port, then reads that port back with getsockname.
  // The five-second receive timeout makes a lost datagram fail the test instead of hanging it.
  Agent() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Agent() { ::close(fd_); }
  std::string port() const { return std::to_string(port_); }
  // Reads one datagram per call. A timeout returns the text <timeout>, so the comparison that
  // follows fails visibly.
  std::string receive() {
    char buf[2048];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? std::string("<timeout>") : std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_;
  uint16_t port_ = 0;
};

TEST(Monitor, SendsEachRecordAsOneDatagram) {
  Agent agent;
  // localhost is mapped to the loopback address, as the Addresses test confirms.
  auto m = aws::Monitor::start({"localhost", agent.port(), "cid"});
  ASSERT_TRUE(m.ok()) << m.error.text();
  EXPECT_EQ(m.value->client_id(), "cid");
  EXPECT_TRUE(m.value->post("{\"Type\":\"ApiCall\"}"));
  EXPECT_TRUE(m.value->post("{\"Type\":\"ApiCallAttempt\"}"));
  // Each post arrives as its own datagram, in posting order, with nothing added.
  EXPECT_EQ(agent.receive(), "{\"Type\":\"ApiCall\"}");
  EXPECT_EQ(agent.receive(), "{\"Type\":\"ApiCallAttempt\"}");
}

TEST(Monitor, SessionWithMonitoringOnReachesTheAgent) {
  Agent agent;
  aws_test::Harness h(
      {{"AWS_CSM_ENABLED", "true"}, {"AWS_CSM_PORT", agent.port()}, {"AWS_CSM_CLIENT_ID", "fn"}});
  auto s = h.make();
  ASSERT_TRUE(s.ok()) << s.error.text();
  ASSERT_NE(s.value->config().monitor, nullptr);
  EXPECT_EQ(s.value->config().monitor->client_id(), "fn");
  s.value->config().monitor->post("{}");
  EXPECT_EQ(agent.receive(), "{}");
}

TEST(Monitor, FullQueueDropsWithoutWaiting) {
  std::mutex mu;
  std::condition_variable cv;
  // entered tells the test that the sender has taken first; release lets the sender return.
  bool entered = false, release = false;
  std::vector<std::string> sent;
  {
    aws::Monitor m({}, [&](std::string_view d) {
      std::unique_lock lock(mu);
      sent.emplace_back(d);
      entered = true;
      cv.notify_all();
      // Keeps the sender inside the callback, so nothing more leaves the queue until release is
      // set.
      cv.wait(lock, [&] { return release; });
    });
    ASSERT_TRUE(m.post("first"));
    {
      std::unique_lock lock(mu);
      // Waits until first has left the queue, so the queue is empty and exactly kQueueLimit more
      // records fit.
      cv.wait(lock, [&] { return entered; });
    }
    // The sender is busy with "first": the queue takes exactly its limit.
    for (std::size_t i = 0; i < aws::Monitor::kQueueLimit; ++i) {
      EXPECT_TRUE(m.post("r" + std::to_string(i)));
    }
    // One record over the limit is refused at once instead of blocking the caller.
    EXPECT_FALSE(m.post("dropped"));
    {
      std::lock_guard lock(mu);
      release = true;
    }
    // Wakes the stalled sender after release is set under the lock, so the destructor can stop it.
    cv.notify_all();
  }  // the destructor stops the sender
  // first went out, and the refused record never did, whatever else the sender wrote before
  // stopping.
  EXPECT_EQ(sent.front(), "first");
  for (const auto& s : sent) EXPECT_NE(s, "dropped");
}

TEST(Monitor, Addresses) {
  EXPECT_EQ(aws::monitor_address({}), "127.0.0.1:31000");
  // localhost is matched without regard to case and becomes 127.0.0.1.
  EXPECT_EQ(aws::monitor_address({"LOCALHOST", "1", ""}), "127.0.0.1:1");
  // Other host names pass through unchanged; an empty port falls back to 31000.
  EXPECT_EQ(aws::monitor_address({"agent.internal", "", ""}), "agent.internal:31000");
  // An IPv6 literal is put in brackets so its colons are not read as the port separator.
  EXPECT_EQ(aws::monitor_address({"fe80::1", "9", ""}), "[fe80::1]:9");
}

}  // namespace

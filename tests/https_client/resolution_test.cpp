// Name lookups through the system's own configuration, as the product makes
// them: run by in_dns_netns.sh, in namespaces where /etc/resolv.conf names a
// DNS stand-in on 127.0.0.1:53 whose answers the tests choose per name.
// Outside those namespaces every test here skips.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "https_client/client.h"
#include "https_client/failure.h"
#include "peer_json.h"
#include "peer_process.h"

namespace {

using namespace std::chrono_literals;
using test_peers::Json;
using test_peers::PeerProcess;
using Steady = std::chrono::steady_clock;

// Why the tests cannot run here; empty when they can.
std::string unavailable() {
  const char* inside = std::getenv("DNS_NETNS");
  if (inside == nullptr || std::string(inside) != "1") {
    const char* why = std::getenv("DNS_NETNS_REFUSED");
    return why != nullptr ? why : "not started through in_dns_netns.sh";
  }
  // Never write the host's /etc/resolv.conf: the mount namespace must be a
  // new one.
  std::error_code ec;
  auto here = std::filesystem::read_symlink("/proc/self/ns/mnt", ec);
  const char* outer = std::getenv("DNS_NETNS_OUTER");
  if (ec || outer == nullptr || here.string() == outer)
    return "not in a mount namespace of its own";
  return "";
}

core::ContextPtr ctx_for(std::chrono::milliseconds d) {
  return core::Context::with_deadline(std::chrono::system_clock::now() + d);
}

https::Request post(const std::string& url) {
  https::Request r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"Content-Type", "application/x-amz-json-1.0"}};
  r.body = std::make_shared<const std::string>(std::string(136, 'b'));
  return r;
}

// A port on 127.0.0.1 with nothing listening on it.
int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class NameResolution : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!unavailable().empty()) return;
    dir_ = new test_peers::TempDir();
    test_peers::make_certs(dir_->path());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    std::string why = unavailable();
    if (!why.empty()) GTEST_SKIP() << "needs its own namespaces: " << why;
    // Short time-outs unless a test wants the usual ones.
    resolv_conf("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    dns_ = std::make_unique<PeerProcess>(test_peers::python_peer(
        "dns_peer.py", {"--port", "53", "--rule", "silent.test=silent", "--rule",
                        "refused.test=refused", "--rule", "servfail.test=servfail", "--rule",
                        "v4.test=127.0.0.1", "--rule", "both.test=::1,127.0.0.1"}));
    env_.set("SSL_CERT_FILE", dir_->file("ca.pem"));
    env_.set("SSL_CERT_DIR", dir_->path() + "/none");
  }

  static void resolv_conf(const std::string& text) {
    std::ofstream f("/etc/resolv.conf", std::ios::trunc);
    f << text;
  }

  void rule(const std::string& name, const std::string& action) {
    dns_->send_line(R"({"rule": {"name": ")" + name + R"(", "action": ")" + action + R"("}})");
    ASSERT_TRUE(dns_->next_record("OK", 5s));
  }

  // The names asked for so far (each question once per type), once the
  // stand-in has had time to log what it answered.
  std::vector<std::string> questions() {
    std::this_thread::sleep_for(300ms);
    std::vector<std::string> names;
    for (const auto& line : dns_->take_lines()) {
      if (line.rfind("QUERY ", 0) != 0) continue;
      names.push_back(Json::parse(line.substr(6))["name"].str());
    }
    return names;
  }

  https::ClientOptions options(const std::string& proxy = "") {
    if (!proxy.empty()) env_.set("HTTPS_PROXY", proxy);
    return https::ClientOptions{&env_, https::RootSet::from_pem(read_file(dir_->file("ca.pem")))};
  }

  std::unique_ptr<PeerProcess> tls_peer() {
    return std::make_unique<PeerProcess>(test_peers::node_peer(
        "https_peer.js", {"--cert", dir_->file("good.pem"), "--key", dir_->file("leaf.key")}));
  }

  static test_peers::TempDir* dir_;
  std::unique_ptr<PeerProcess> dns_;
  core::MapEnvironment env_;
};

test_peers::TempDir* NameResolution::dir_ = nullptr;

TEST_F(NameResolution, ContextEndsTheLookupAtOnceAndOthersGoOn) {
  // The usual time-outs: a lookup that nobody answers takes 10 s or more.
  resolv_conf("nameserver 127.0.0.1\n");
  auto healthy = tls_peer();
  struct Case {
    const char* what;
    std::string proxy;
  };
  const Case cases[] = {{"target", ""}, {"proxy", "http://silent.test:3128"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    https::Client client(options(c.proxy));
    // The hanging exchange, and its end, must not hold up one that runs
    // meanwhile: this one is in flight when the other's deadline passes.
    std::string hung_url = "https://silent.test/";
    std::chrono::nanoseconds hung_took{};
    core::Error hung_error;
    std::thread hung([&] {
      auto start = Steady::now();
      auto r = client.exchange(post(hung_url), ctx_for(1500ms));
      hung_took = Steady::now() - start;
      hung_error = r.error;
    });
    std::this_thread::sleep_for(1000ms);
    auto start = Steady::now();
    auto r = client.exchange(
        post("https://localhost:" + std::to_string(healthy->port()) + "/delay?ms=1000"),
        ctx_for(20s));
    auto took = Steady::now() - start;
    EXPECT_TRUE(r.ok()) << r.error.text();
    EXPECT_LT(took, 3s);
    hung.join();
    EXPECT_EQ(hung_error.text(), "Post " + hung_url + ": context deadline exceeded");
    EXPECT_LT(hung_took, 3s);

    // Cancelled, not timed out.
    auto ctx = core::Context::with_cancel(core::Context::background());
    std::thread canceller([&] {
      std::this_thread::sleep_for(200ms);
      ctx->cancel();
    });
    start = Steady::now();
    auto canceled = client.exchange(post(hung_url), ctx);
    canceller.join();
    EXPECT_EQ(canceled.error.text(), "Post " + hung_url + ": context canceled");
    EXPECT_LT(Steady::now() - start, 3s);
  }
}

TEST_F(NameResolution, LookupFailuresSayWhatHappened) {
  struct Case {
    const char* host;
    const char* cause;
    bool temporary;
    bool timeout;
  };
  const Case cases[] = {
      {"silent.test", "i/o timeout", true, true},
      {"servfail.test", "server misbehaving", true, false},
      {"refused.test", "server misbehaving", false, false},
      {"missing.test", "no such host", false, false},
  };
  for (bool via_proxy : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(via_proxy ? "proxy " : "target ") + c.host);
      std::string host = c.host;
      std::string url = via_proxy ? "https://sfn-target.invalid/" : "https://" + host + "/";
      https::Client client(options(via_proxy ? "http://" + host + ":3128" : ""));
      auto r = client.exchange(post(url), ctx_for(20s));
      ASSERT_FALSE(r.ok());
      std::string cause = "dial tcp: lookup " + host + ": " + c.cause;
      EXPECT_EQ(r.error.text(),
                "Post " + url + ": " + (via_proxy ? "proxyconnect tcp: " : "") + cause);
      EXPECT_EQ(r.error.temporary(), c.temporary);
      EXPECT_EQ(r.error.timeout(), c.timeout);
      EXPECT_TRUE(r.error.reports_temporary());
    }
  }
}

TEST_F(NameResolution, DialFailuresNameTheAddressDialled) {
  std::string port = std::to_string(closed_port());
  struct Case {
    std::string url;
    std::string proxy;
    std::string cause;
  };
  const Case cases[] = {
      {"https://v4.test:" + port + "/", "", "dial tcp 127.0.0.1:" + port},
      // Both families refuse: the first family's failure.
      {"https://both.test:" + port + "/", "", "dial tcp [::1]:" + port},
      {"https://sfn-target.invalid/", "http://v4.test:" + port,
       "proxyconnect tcp: dial tcp 127.0.0.1:" + port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.proxy);
    https::Client client(options(c.proxy));
    auto r = client.exchange(post(c.url), ctx_for(10s));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error.text(), "Post " + c.url + ": " + c.cause + ": connect: connection refused");
  }
}

TEST_F(NameResolution, NamesAreLookedUpForEachNewConnectionOnly) {
  PeerProcess plain(test_peers::node_peer("https_peer.js", {"--mode", "plain"}));
  std::string base = "http://v4.test:" + std::to_string(plain.port());
  https::Client client(options());
  questions();
  ASSERT_TRUE(client.exchange(post(base + "/echo"), ctx_for(5s)).ok());
  EXPECT_FALSE(questions().empty());
  // The open connection serves the next exchange without a lookup.
  ASSERT_TRUE(client.exchange(post(base + "/answer?header=Connection:close"), ctx_for(5s)).ok());
  EXPECT_TRUE(questions().empty());

  // The name now leads elsewhere: the next connection goes there, not to an
  // address kept from before.
  rule("v4.test", "127.0.0.2");
  auto r = client.exchange(post(base + "/echo"), ctx_for(5s));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.text(), "Post " + base + "/echo: dial tcp 127.0.0.2:" +
                                std::to_string(plain.port()) + ": connect: connection refused");
  rule("v4.test", "127.0.0.1");

  // The proxy's name too.
  PeerProcess proxy(test_peers::python_peer("connect_proxy.py"));
  env_.set("HTTP_PROXY", "http://v4.test:" + std::to_string(proxy.port()));
  https::Client proxied(options());
  auto through = proxied.exchange(post(base + "/echo"), ctx_for(5s));
  ASSERT_TRUE(through.ok()) << through.error.text();
  EXPECT_TRUE(proxy.next_record("FORWARD", 5s));
}

}  // namespace

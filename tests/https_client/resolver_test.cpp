// The resolver's reading of its files and variables, and its lookups against
// a DNS stand-in on a loopback port of its own (no root needed).
#include "https_client/resolver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peer_json.h"
#include "peer_process.h"

namespace {

using namespace std::chrono_literals;
using https::lookup_order;
using https::parse_resolv_conf;
using https::ResolverConfig;
using test_peers::PeerProcess;

// ---- resolv.conf ----

TEST(ResolvConf, Reading) {
  // Each case gives the file's text (nullopt for a missing file) and the machine's hostname, with
  // the servers, search list and options parse_resolv_conf should derive; timeout_ms is the
  // option's seconds times 1000.
  struct Case {
    const char* what;
    std::optional<std::string> text;
    const char* hostname;
    std::vector<std::string> servers;
    std::vector<std::string> search;
    int ndots, timeout_ms, attempts;
    bool rotate;
  };
  // Expected whenever no nameserver line yields a server: the IPv4 and IPv6 loopback, each on port
  // 53.
  const std::vector<std::string> fallback{"127.0.0.1:53", "[::1]:53"};
  const Case cases[] = {
      {"missing file", std::nullopt, "box", fallback, {}, 1, 5000, 2, false},
      {"no nameserver line", "options ndots:2\n", "box", fallback, {}, 2, 5000, 2, false},
      {"search from the host's domain",
       "",
       "box.corp.example",
       fallback,
       {"corp.example"},
       1,
       5000,
       2,
       false},
      {"servers, at most three, bad ones skipped",
       "nameserver 10.0.0.2\nnameserver fd00::53\nnameserver not-an-ip\n"
       "nameserver 10.0.0.3\nnameserver 10.0.0.4\n",
       "box",
       {"10.0.0.2:53", "[fd00::53]:53", "10.0.0.3:53"},
       {},
       1,
       5000,
       2,
       false},
      {"comments and blanks",
       "# nameserver 10.9.9.9\n; nameserver 10.8.8.8\n\n  \n"
       "nameserver\t10.0.0.2  \r\n",
       "box",
       {"10.0.0.2:53"},
       {},
       1,
       5000,
       2,
       false},
      {"search list, the last line wins",
       "domain one.example\nsearch a.example b.example\n",
       "box.host.example",
       fallback,
       {"a.example", "b.example"},
       1,
       5000,
       2,
       false},
      {"domain line",
       "search a.example\ndomain one.example\n",
       "box",
       fallback,
       {"one.example"},
       1,
       5000,
       2,
       false},
      {"an empty search line means none",
       "search\n",
       "box.host.example",
       fallback,
       {},
       1,
       5000,
       2,
       false},
      {"options",
       "options ndots:3 timeout:2 attempts:4 rotate edns0\n",
       "box",
       fallback,
       {},
       3,
       2000,
       4,
       true},
      {"options clamped",
       "options ndots:99 timeout:0 attempts:9\n",
       "box",
       fallback,
       {},
       15,
       1000,
       5,
       false},
      {"options that do not read",
       "options ndots: timeout:x attempts:2x ndots:-1\n",
       "box",
       fallback,
       {},
       0,
       5000,
       2,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // In the clamped case ndots:99 becomes 15, timeout:0 becomes 1000 ms and attempts:9 becomes 5;
    // in the unreadable case the last ndots:-1 leaves 0, while timeout and attempts stay 5000 and
    // 2.
    ResolverConfig r = parse_resolv_conf(c.text, c.hostname);
    EXPECT_EQ(r.servers, c.servers);
    EXPECT_EQ(r.search, c.search);
    EXPECT_EQ(r.ndots, c.ndots);
    EXPECT_EQ(r.timeout_ms, c.timeout_ms);
    EXPECT_EQ(r.attempts, c.attempts);
    EXPECT_EQ(r.rotate, c.rotate);
  }
}

// The cases show b for the dns entry and f for files, in the order nsswitch.conf names them; no
// file, no hosts line, or neither source named gives bf. LOCALDOMAIN set even to empty, a
// non-empty RES_OPTIONS, or HOSTALIASES gives fb even where nsswitch.conf alone would give bf or
// b.
TEST(ResolvConf, LookupOrder) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::string> nsswitch;
    const char* order;
  };
  const Case cases[] = {
      {"no nsswitch.conf: DNS first", {}, std::nullopt, "bf"},
      {"no hosts line", {}, "passwd: files\n", "bf"},
      {"files dns", {}, "passwd: files\nhosts:  files dns\n", "fb"},
      {"dns files", {}, "hosts: dns [!UNAVAIL=return] files\n", "bf"},
      {"others in between",
       {},
       "hosts: files mdns4_minimal [NOTFOUND=return] dns myhostname\n",
       "fb"},
      {"files only", {}, "hosts: files # dns\n", "f"},
      {"dns only", {}, "hosts: dns\n", "b"},
      {"neither", {}, "hosts: mdns\n", "bf"},
      {"LOCALDOMAIN set, even empty", {{"LOCALDOMAIN", ""}}, "hosts: dns files\n", "fb"},
      {"RES_OPTIONS", {{"RES_OPTIONS", "ndots:2"}}, "hosts: dns\n", "fb"},
      {"HOSTALIASES", {{"HOSTALIASES", "/tmp/aliases"}}, std::nullopt, "fb"},
      {"RES_OPTIONS empty counts as unset", {{"RES_OPTIONS", ""}}, "hosts: dns files\n", "bf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    core::MapEnvironment env;
    // Only the listed variables are set, so each other case sees them unset.
    for (const auto& [k, v] : c.env) env.set(k, v);
    EXPECT_EQ(lookup_order(env, c.nsswitch), c.order);
  }
}

// The files are read at the first lookup; resolv.conf is looked at again
// no sooner than 5 s later, and read again only when it has changed.
TEST(ResolvConf, ReadAgainWhenChanged) {
  test_peers::TempDir dir;
  https::ResolverFiles files{dir.file("resolv.conf"), dir.file("nsswitch.conf")};
  std::ofstream(files.nsswitch_conf) << "hosts: files dns\n";
  std::ofstream(files.resolv_conf) << "nameserver 10.0.0.1\n";
  core::MapEnvironment env;
  auto now = std::chrono::steady_clock::now();
  // The clock lambda reads the test's now by reference, so advancing now moves the resolver's time
  // without sleeping.
  auto resolver = https::Resolver::system(env, files, [&now] { return now; });

  auto first = resolver->config();
  EXPECT_EQ(first.servers, std::vector<std::string>{"10.0.0.1:53"});
  EXPECT_EQ(first.lookups, "fb");

  // Both files and LOCALDOMAIN change at once; 4 s after the first read the old server is still
  // returned, and at 5 s the new one is.
  std::ofstream(files.resolv_conf) << "nameserver 10.0.0.22\n";
  std::ofstream(files.nsswitch_conf) << "hosts: dns\n";
  env.set("LOCALDOMAIN", "");
  now += 4s;
  EXPECT_EQ(resolver->config().servers, std::vector<std::string>{"10.0.0.1:53"});
  now += 1s;
  auto second = resolver->config();
  EXPECT_EQ(second.servers, std::vector<std::string>{"10.0.0.22:53"});
  EXPECT_EQ(second.lookups, "fb");  // nsswitch.conf and the variables: once

  // With resolv.conf gone, the next look 5 s later falls back to the loopback servers, as for a
  // missing file.
  std::remove(files.resolv_conf.c_str());
  now += 5s;
  EXPECT_EQ(resolver->config().servers, (std::vector<std::string>{"127.0.0.1:53", "[::1]:53"}));
}

// ---- lookups ----

class Lookups : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dns_ = new PeerProcess(test_peers::python_peer(
        "dns_peer.py", {"--rule", "both.test=10.1.1.1,fd00::1", "--rule", "v4.test=10.2.2.2",
                        "--rule", "silent.test=silent", "--rule", "servfail.test=servfail",
                        "--rule", "refused.test=refused", "--rule", "v4.search.test=10.3.3.3"}));
    servfailing_ =
        new PeerProcess(test_peers::python_peer("dns_peer.py", {"--default", "servfail"}));
  }
  static void TearDownTestSuite() {
    delete dns_;
    delete servfailing_;
  }

  static std::string server(const PeerProcess& p) {
    return "127.0.0.1:" + std::to_string(p.port());
  }

  // The default argument is evaluated at each call, after SetUpTestSuite has started dns_. A 300
  // ms timeout with one attempt keeps the silent cases short, and lookups "b" asks DNS alone, so
  // /etc/hosts cannot answer.
  static ResolverConfig config(std::vector<std::string> servers = {server(*dns_)}) {
    ResolverConfig c;
    c.servers = std::move(servers);
    c.timeout_ms = 300;
    c.attempts = 1;
    c.lookups = "b";
    return c;
  }

  // Waits for the one call of `done`.
  static https::LookupResult lookup(const std::shared_ptr<https::Resolver>& r,
                                    const std::string& host) {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<https::LookupResult> got;
    // The callback may run on another thread, so the result is handed over under mu before the
    // waiter is woken; the predicate guards against spurious wake-ups.
    r->lookup(host, [&](https::LookupResult result) {
      std::lock_guard<std::mutex> lock(mu);
      got = std::move(result);
      cv.notify_one();
    });
    std::unique_lock<std::mutex> lock(mu);
    // After 20 s the test records a failure and returns an empty result instead of hanging.
    if (!cv.wait_for(lock, 20s, [&] { return got.has_value(); })) {
      ADD_FAILURE() << "no result for " << host;
      return {};
    }
    return *got;
  }

  static PeerProcess* dns_;
  static PeerProcess* servfailing_;
};

PeerProcess* Lookups::dns_ = nullptr;
PeerProcess* Lookups::servfailing_ = nullptr;

TEST_F(Lookups, AnswersAndFailures) {
  struct Case {
    const char* host;
    std::vector<std::string> addresses;  // empty: a failure
    const char* cause;
    bool temporary, timeout;
  };
  // The second host shows that letter case and a trailing dot leave the answer unchanged. A server
  // failure is temporary but a refusal is not, and only the unanswered name counts as a timeout.
  const Case cases[] = {
      {"v4.test", {"10.2.2.2"}, "", false, false},
      {"V4.Test.", {"10.2.2.2"}, "", false, false},
      {"missing.test", {}, "no such host", false, false},
      {"silent.test", {}, "i/o timeout", true, true},
      {"servfail.test", {}, "server misbehaving", true, false},
      {"refused.test", {}, "server misbehaving", false, false},
  };
  auto r = https::Resolver::fixed(config());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto got = lookup(r, c.host);
    EXPECT_EQ(got.addresses, c.addresses);
    if (c.addresses.empty()) {
      // A failed lookup carries the same text a failed dial reports: dial tcp: lookup, the host as
      // asked, then the cause.
      EXPECT_EQ(got.error.text(), std::string("dial tcp: lookup ") + c.host + ": " + c.cause);
      EXPECT_EQ(got.error.temporary(), c.temporary);
      EXPECT_EQ(got.error.timeout(), c.timeout);
    } else {
      EXPECT_FALSE(got.error) << got.error.text();
    }
  }
}

TEST_F(Lookups, BothFamiliesComeBack) {
  auto got = lookup(https::Resolver::fixed(config()), "both.test");
  ASSERT_FALSE(got.error) << got.error.text();
  std::sort(got.addresses.begin(), got.addresses.end());
  EXPECT_EQ(got.addresses, (std::vector<std::string>{"10.1.1.1", "fd00::1"}));
}

TEST_F(Lookups, TheNextServerIsAskedWhenOneFails) {
  // A server that fails, then one that answers.
  auto got =
      lookup(https::Resolver::fixed(config({server(*servfailing_), server(*dns_)})), "v4.test");
  EXPECT_FALSE(got.error) << got.error.text();
  EXPECT_EQ(got.addresses, std::vector<std::string>{"10.2.2.2"});
}

TEST_F(Lookups, SearchListAndHostsOrder) {
  auto c = config();
  c.search = {"search.test"};
  c.ndots = 2;  // "v4" has fewer dots: the search list comes first
  // With ndots 2, "v4" has zero dots, so v4.search.test is asked first and its rule gives
  // 10.3.3.3.
  auto got = lookup(https::Resolver::fixed(c), "v4");
  EXPECT_EQ(got.addresses, std::vector<std::string>{"10.3.3.3"}) << got.error.text();

  // /etc/hosts first: "localhost" is there on any machine, and DNS is not
  // asked.
  dns_->take_lines();
  c = config();
  c.lookups = "fb";
  got = lookup(https::Resolver::fixed(c), "localhost");
  EXPECT_FALSE(got.error) << got.error.text();
  EXPECT_NE(std::find(got.addresses.begin(), got.addresses.end(), "127.0.0.1"),
            got.addresses.end());
  std::this_thread::sleep_for(200ms);
  for (const auto& line : dns_->take_lines()) EXPECT_EQ(line.find("localhost"), std::string::npos);
}

TEST_F(Lookups, ConcurrentLookupsOfOneNameShareOne) {
  dns_->take_lines();
  auto r = https::Resolver::fixed(config());
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  // Eight threads look up the silent name at once; each must come back with a timeout error to be
  // counted in answered.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (lookup(r, "silent.test").error.timeout()) ++answered;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), 8);
  std::this_thread::sleep_for(200ms);
  int questions = 0;
  // Only log lines starting with QUERY count as questions.
  for (const auto& line : dns_->take_lines()) questions += line.rfind("QUERY ", 0) == 0;
  // One lookup asks for A and AAAA; eight lookups that share nothing would
  // ask 16 questions. Some may start after the first has ended.
  EXPECT_LT(questions, 16);
}

}  // namespace

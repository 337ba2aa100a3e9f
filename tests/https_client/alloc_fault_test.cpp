// Memory that cannot be had, at every allocation an exchange makes on its
// driving thread: in each libcurl and OpenSSL callback (header, body, the
// connection's attempt, TLS set-up and verification, HTTP/2 informational
// lines), in the driving loop and in setting the client up. Each exchange
// must come back (with its answer, a failure, or the fault itself when it
// struck before the transfer was queued), and the client must serve the
// next exchange: a fault must never leave it without a driver.
//
// This binary replaces the global allocation functions: after arm(k) the
// k-th allocation on the arming thread fails with std::bad_alloc.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <new>
#include <string>

#include "https_client/client.h"
#include "https_client/json_end.h"
#include "peer_process.h"

namespace {

thread_local long fail_at = 0;  // 0: no allocation fails
thread_local long counted = 0;
thread_local bool struck = false;

void arm(long k) {
  counted = 0;
  struck = false;
  fail_at = k;
}

// Whether the armed allocation failed.
bool disarm() {
  fail_at = 0;
  return struck;
}

void* allocate(std::size_t n) {
  if (fail_at > 0 && ++counted == fail_at) {
    struck = true;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) {
  return allocate(n);
}
void* operator new[](std::size_t n) {
  return allocate(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using namespace std::chrono_literals;
using test_peers::PeerProcess;

core::ContextPtr ctx_for(std::chrono::milliseconds d) {
  return core::Context::with_deadline(std::chrono::system_clock::now() + d);
}

std::string read_file(const std::string& path) {
  std::string s;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    std::fclose(f);
  }
  return s;
}

// An exchange on another thread that must come back within a time only a
// wedged client exceeds. A wedged one never does: the process then ends,
// as no thread could be joined.
core::Result<https::Answer> exchange_or_die(https::Client& client, const https::Request& req,
                                            const std::string& what) {
  auto pending = std::async(std::launch::async, [&] { return client.exchange(req, ctx_for(10s)); });
  if (pending.wait_for(60s) != std::future_status::ready) {
    std::fprintf(stderr, "FATAL: %s: the client serves no exchange any more\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  return pending.get();
}

struct Scenario {
  const char* what;
  bool bundle;  // HTTP/1.1 with the bundle's roots, else HTTP/2 with the system's
  const char* path;
  bool one_json_value;
};

TEST(AllocationFailure, EveryAllocationOfAnExchangeFailsOnceAndTheClientGoesOn) {
  test_peers::TempDir dir;
  test_peers::make_certs(dir.path());
  test_peers::TempDir empty;
  core::MapEnvironment env;
  env.set("SSL_CERT_FILE", dir.file("ca.pem"));
  env.set("SSL_CERT_DIR", empty.path());
  auto bundle = https::RootSet::from_pem(read_file(dir.file("ca.pem")));
  PeerProcess peer(test_peers::node_peer(
      "https_peer.js", {"--cert", dir.file("good.pem"), "--key", dir.file("leaf.key")}));

  const Scenario scenarios[] = {
      {"HTTP/1.1", true, "/echo", false},
      {"HTTP/2", false, "/echo", false},
      {"gzip", true, "/gzip?body=squeezed", false},
      {"one JSON value", true, "/echo", true},
      {"HTTP/2 gzip, one JSON value", false, "/gzip?body=%7B%7D", true},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.what);
    https::Request req;
    req.method = "POST";
    req.url = "https://localhost:" + std::to_string(peer.port()) + s.path;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = std::make_shared<const std::string>("{\"x\":1}");
    if (s.one_json_value) req.body_end = https::one_json_value;
    long k = 1;
    for (;; ++k) {
      ASSERT_LT(k, 20000) << "an exchange that never ends allocating";
      // A new client each time: its set-up, the connection, TLS and the
      // verification all run again.
      https::Client client(https::ClientOptions{&env, s.bundle ? bundle : nullptr});
      std::string where = std::string(s.what) + ", allocation " + std::to_string(k);
      arm(k);
      try {
        auto r = client.exchange(req, ctx_for(10s));
        static_cast<void>(r);
      } catch (const std::bad_alloc&) {
        // Before the transfer was queued: the fault unwinds to the caller.
      }
      bool hit = disarm();
      auto after = exchange_or_die(client, req, where);
      ASSERT_TRUE(after.ok()) << where << ": " << after.error.text();
      EXPECT_EQ(after.value.status, 200) << where;
      EXPECT_FALSE(after.value.body_error) << where << ": " << after.value.body_error.text();
      if (!hit) break;  // the exchange made fewer than k allocations
    }
    EXPECT_GT(k, 20) << "suspiciously few allocations";
    std::printf("%s: %ld allocations\n", s.what, k - 1);
  }
}

// A name this client looks up itself: in a network namespace whose only name
// server (127.0.0.1, a stand-in) says that no name exists, every lookup fails
// at once. A fault
// while the lookup is being started or its result taken must still end the
// exchange, leaving no trace of it in the lookups the loop waits for.
TEST(AllocationFailure, ExchangesThatLookANameUpComeBack) {
  if (std::getenv("DNS_NETNS") == nullptr) {
    GTEST_SKIP() << "needs the network namespace of in_dns_netns.sh";
  }
  PeerProcess dns(test_peers::python_peer("dns_peer.py", {"--port", "53"}));
  core::MapEnvironment env;
  https::Request req;
  req.method = "GET";
  req.url = "https://nowhere.test:9/";
  long k = 1;
  for (;; ++k) {
    ASSERT_LT(k, 20000) << "an exchange that never ends allocating";
    https::Client client(https::ClientOptions{&env, nullptr});
    std::string where = "allocation " + std::to_string(k);
    arm(k);
    try {
      auto r = client.exchange(req, ctx_for(10s));
      static_cast<void>(r);
    } catch (const std::bad_alloc&) {
    }
    bool hit = disarm();
    auto after = exchange_or_die(client, req, where);
    ASSERT_FALSE(after.ok()) << where;
    EXPECT_NE(after.error.text().find("lookup nowhere.test: "), std::string::npos)
        << where << ": " << after.error.text();
    if (!hit) break;
  }
  EXPECT_GT(k, 5) << "suspiciously few allocations";
}

}  // namespace

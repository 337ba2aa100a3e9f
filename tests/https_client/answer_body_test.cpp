// Answer bodies against a real peer: the bound on their size as received and
// once decoded, bodies that never end, and the end test that stops reading
// once the caller has its one JSON value.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "https_client/client.h"
#include "https_client/json_end.h"
#include "peer_json.h"
#include "peer_process.h"

namespace {

using namespace std::chrono_literals;
using test_peers::Json;
using test_peers::PeerProcess;
using Clock = std::chrono::steady_clock;

const std::string kBeyond = "answer body exceeds the limit of 1048576 bytes";
const std::string kDecodedBeyond = "decompressed answer body exceeds the limit of 1048576 bytes";

// Percent-encodes a query value.
std::string q(std::string_view text) {
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

core::ContextPtr ctx_for(std::chrono::milliseconds d) {
  return core::Context::with_deadline(std::chrono::system_clock::now() + d);
}

class AnswerBodyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test_peers::TempDir();
    test_peers::make_certs(dir_->path());
    empty_dir_ = new test_peers::TempDir();
    env_ = new core::MapEnvironment();
    env_->set("SSL_CERT_FILE", dir_->file("ca.pem"));
    env_->set("SSL_CERT_DIR", empty_dir_->path());
    peer_ = new PeerProcess(test_peers::node_peer(
        "https_peer.js", {"--cert", dir_->file("good.pem"), "--key", dir_->file("leaf.key")}));
  }
  static void TearDownTestSuite() {
    delete peer_;
    delete env_;
    delete empty_dir_;
    delete dir_;
  }

  // HTTP/1.1 (the bundle transport) and HTTP/2 (the standard one).
  static std::vector<std::pair<std::string, https::ClientOptions>> transports() {
    auto bundle = https::RootSet::from_pem(read_ca());
    return {{"HTTP/1.1", https::ClientOptions{env_, bundle}},
            {"HTTP/2", https::ClientOptions{env_, nullptr}}};
  }

  static std::string read_ca() {
    std::FILE* f = std::fopen(dir_->file("ca.pem").c_str(), "rb");
    std::string s;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    std::fclose(f);
    return s;
  }

  static https::Request get(const std::string& path, bool one_json_value = false) {
    https::Request r;
    r.method = "GET";
    r.url = "https://localhost:" + std::to_string(peer_->port()) + path;
    if (one_json_value) r.body_end = https::one_json_value;
    return r;
  }

  static test_peers::TempDir* dir_;
  static test_peers::TempDir* empty_dir_;
  static core::MapEnvironment* env_;
  static PeerProcess* peer_;
};

test_peers::TempDir* AnswerBodyTest::dir_ = nullptr;
test_peers::TempDir* AnswerBodyTest::empty_dir_ = nullptr;
core::MapEnvironment* AnswerBodyTest::env_ = nullptr;
PeerProcess* AnswerBodyTest::peer_ = nullptr;

struct BoundCase {
  const char* path;
  std::size_t size;          // of the body when it stays within the bound
  const std::string* error;  // the body's failure; null: none
};

TEST_F(AnswerBodyTest, BodiesBeyondTheBoundFailWellBeforeTheDeadline) {
  const BoundCase cases[] = {
      {"/stream?zeros=65536&count=16", 1u << 20, nullptr},
      {"/stream?body=x&zeros=65536&count=16", 0, &kBeyond},
      {"/stream?zeros=65536&count=17", 0, &kBeyond},
      {"/stream?text=0123456789abcdef", 0, &kBeyond},              // never ends
      {"/stream?body=x&zeros=65536&count=16&end=0", 0, &kBeyond},  // then stalls
      {"/stream?zeros=65536&count=16&gzip=1", 1u << 20, nullptr},
      {"/stream?body=x&zeros=65536&count=16&gzip=1", 0, &kDecodedBeyond},
      {"/stream?zeros=1048576&count=1024&gzip=1", 0, &kDecodedBeyond},           // 1 MB to 1 GiB
      {"/stream?zeros=1048576&gzip=1", 0, &kDecodedBeyond},                      // never ends
      {"/stream?body=x&zeros=65536&count=16&gzip=1&end=0", 0, &kDecodedBeyond},  // then stalls
  };
  for (const auto& [name, options] : transports()) {
    https::Client client(options);
    for (const auto& c : cases) {
      SCOPED_TRACE(name + " " + c.path);
      auto start = Clock::now();
      auto r = client.exchange(get(c.path), ctx_for(30s));
      ASSERT_TRUE(r.ok()) << r.error.text();
      EXPECT_EQ(r.value.status, 200);
      if (c.error == nullptr) {
        EXPECT_FALSE(r.value.body_error) << r.value.body_error.text();
        EXPECT_EQ(r.value.body.size(), c.size);
      } else {
        EXPECT_EQ(r.value.body_error.text(), *c.error);
        EXPECT_LE(r.value.body.size(), (1u << 20) + 1);
      }
      EXPECT_LT(Clock::now() - start, 15s);  // a body that never ends would run to 30 s
      auto after = client.exchange(get("/echo"), ctx_for(10s));
      ASSERT_TRUE(after.ok()) << after.error.text();
      EXPECT_FALSE(after.value.body_error);
    }
  }
}

struct EndCase {
  std::string path;
  std::string body_starts;  // the body read begins with this
  const char* body;         // and, when set, is exactly this
  std::string error;        // the body's failure; empty: none
};

TEST_F(AnswerBodyTest, OneJsonValueEndsTheReadAtItsEnd) {
  const EndCase cases[] = {
      // Endless data after the value: the read ends at the value.
      {"/stream?body=" + q(R"({"a":[1,2]})") + "&text=garbage", R"({"a":[1,2]})", nullptr, ""},
      {"/stream?body=" + q(R"({"a":1} )") + "&text=%20", R"({"a":1} )", nullptr, ""},
      {"/stream?body=" + q(R"({"a":1})") + "&zeros=65536&gzip=1", R"({"a":1})", nullptr, ""},
      // The value, then nothing, and the body does not end.
      {"/stream?body=" + q(R"({"a":1})") + "&count=0&end=0", "", R"({"a":1})", ""},
      {"/stream?body=" + q(R"({"a":1})") + "&count=0&end=0&gzip=1", "", R"({"a":1})", ""},
      // The end test goes with a redirect's follow-up.
      {"/redirect/302?to=" + q("/stream?body=" + q(R"({"a":2})") + "&text=garbage"), R"({"a":2})",
       nullptr, ""},
      // Not one JSON value: read to the end.
      {"/stream?body=" + q("<html>") + "&text=x&count=3", "", "<html>xxx", ""},
      {"/stream?body=" + q(R"({"a":)") + "&text=1&count=2", "", R"({"a":11)", ""},
      {"/stream?body=" + q("<html>") + "&text=x", "<html>x", nullptr, kBeyond},
  };
  for (const auto& [name, options] : transports()) {
    https::Client client(options);
    for (const auto& c : cases) {
      SCOPED_TRACE(name + " " + c.path);
      auto start = Clock::now();
      auto r = client.exchange(get(c.path, true), ctx_for(30s));
      ASSERT_TRUE(r.ok()) << r.error.text();
      EXPECT_LT(Clock::now() - start, 15s);
      EXPECT_EQ(r.value.body_error.text(), c.error);
      EXPECT_EQ(r.value.body.substr(0, c.body_starts.size()), c.body_starts);
      if (c.body != nullptr) {
        EXPECT_EQ(r.value.body, c.body);
      }
    }
    // A number standing alone may go on: the body is read until it ends.
    auto number = client.exchange(get("/stream?body=12&count=0&end=0", true), ctx_for(500ms));
    ASSERT_TRUE(number.ok()) << number.error.text();
    EXPECT_EQ(number.value.body, "12");
    EXPECT_EQ(number.value.body_error.text(), "context deadline exceeded");
  }
}

TEST_F(AnswerBodyTest, AValueAtTheBodysEndKeepsItsConnection) {
  https::Client client(transports()[0].second);
  for (int i = 0; i < 3; ++i) {
    auto r = client.exchange(get("/answer?body=" + q(R"({"a":1})"), true), ctx_for(10s));
    ASSERT_TRUE(r.ok()) << r.error.text();
    EXPECT_EQ(r.value.body, R"({"a":1})");
  }
  auto log = client.exchange(get("/__log"), ctx_for(10s));
  ASSERT_TRUE(log.ok()) << log.error.text();
  Json records = Json::parse(log.value.body);
  ASSERT_GE(records.size(), 3u);
  std::size_t last = records.size() - 1;
  EXPECT_EQ(records[last]["conn"].num(), records[last - 2]["conn"].num());
}

TEST_F(AnswerBodyTest, OtherExchangesGoOnWhileABombIsDecoded) {
  for (const auto& [name, options] : transports()) {
    SCOPED_TRACE(name);
    https::Client client(options);
    std::atomic<bool> bombing{true};
    core::Error bomb_error;
    std::thread bomb([&] {
      for (int i = 0; i < 3; ++i) {
        auto r = client.exchange(get("/stream?zeros=1048576&gzip=1"), ctx_for(30s));
        if (r.ok()) bomb_error = r.value.body_error;
      }
      bombing = false;
    });
    int answered = 0;
    while (bombing || answered < 5) {
      auto r = client.exchange(get("/echo"), ctx_for(10s));
      ASSERT_TRUE(r.ok()) << r.error.text();
      ++answered;
    }
    bomb.join();
    EXPECT_EQ(bomb_error.text(), kDecodedBeyond);
  }
}

}  // namespace

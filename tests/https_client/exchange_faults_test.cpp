// What an exchange makes of answers and proxies that go wrong, against the
// test peers over real sockets: header blocks cut short and odd status
// lines, refused HTTP/2 streams and how often they go again, which hop of a
// proxied connection failed, and what goes to an http proxy.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "https_client/client.h"
#include "https_client/failure.h"
#include "peer_json.h"
#include "peer_process.h"

namespace {

using namespace std::chrono_literals;
using test_peers::Json;
using test_peers::PeerProcess;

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

// Every byte but letters and digits as %XX, for a query parameter.
std::string escaped(std::string_view s) {
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class ExchangeFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test_peers::TempDir();
    test_peers::make_certs(dir_->path());
    // A certificate from the test CA for a name that resolves nowhere: the
    // proxies map it to the local target.
    std::ofstream(dir_->file("host.ext")) << "subjectAltName=DNS:" << kHost << "\n";
    test_peers::run_command({"openssl", "req", "-new", "-key", dir_->file("leaf.key"), "-subj",
                             std::string("/CN=") + kHost, "-out", dir_->file("host.csr")});
    test_peers::run_command({"openssl", "x509", "-req", "-in", dir_->file("host.csr"), "-CA",
                             dir_->file("ca.pem"), "-CAkey", dir_->file("ca.key"), "-days", "2",
                             "-extfile", dir_->file("host.ext"), "-out", dir_->file("host.pem")});
    bundle_ = https::RootSet::from_pem(read_file(dir_->file("ca.pem")));
  }
  static void TearDownTestSuite() { delete dir_; }

  static std::string file(const std::string& name) { return dir_->file(name); }

  static std::unique_ptr<PeerProcess> tls_peer(const std::string& cert) {
    return std::make_unique<PeerProcess>(
        test_peers::node_peer("https_peer.js", {"--cert", file(cert), "--key", file("leaf.key")}));
  }

  static std::string url(const PeerProcess& p, const std::string& path,
                         const std::string& host = "localhost") {
    return "https://" + host + ":" + std::to_string(p.port()) + path;
  }

  // Options of a client whose proxy variables are `proxy_env`.
  https::ClientOptions options(bool bundle, std::vector<std::pair<std::string, std::string>> vars) {
    env_.set("SSL_CERT_FILE", file("ca.pem"));
    env_.set("SSL_CERT_DIR", empty_.path());
    for (auto& [name, value] : vars) env_.set(name, value);
    https::ClientOptions o;
    o.env = &env_;
    if (bundle) o.bundle = bundle_;
    return o;
  }

  static constexpr const char* kHost = "sfn-target.invalid";
  static test_peers::TempDir* dir_;
  static std::shared_ptr<const https::RootSet> bundle_;
  test_peers::TempDir empty_;
  core::MapEnvironment env_;
};

test_peers::TempDir* ExchangeFaults::dir_ = nullptr;
std::shared_ptr<const https::RootSet> ExchangeFaults::bundle_;

// ---- header blocks and status lines ----

TEST_F(ExchangeFaults, AnswerCutInsideItsHeaderBlockIsAFailure) {
  // The connection closes before the blank line that ends the header block:
  // no answer stands, whatever of it had arrived. The failure is one the
  // AWS client tries again, like a close before any answer.
  struct Case {
    const char* head;
    const char* cause;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n", "unexpected EOF"},
      {"HTTP/1.1 200 OK\r\nContent-Type: application/x-amz-json-1.0\r\n", "unexpected EOF"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", "unexpected EOF"},
      {"HTTP/1.1 500 Internal Server Error\r\nX-Folded: a\r\n b", "unexpected EOF"},
      {"HTTP/1.1 100 Continue\r\n\r\n", "unexpected EOF"},
      // Not even a whole line: as if nothing had come.
      {"HTTP/1.1 200 OK", "EOF"},
  };
  auto peer = tls_peer("good.pem");
  https::Client client(options(true, {}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    std::string u = url(*peer, "/raw-answer?text=" + escaped(c.head));
    auto r = client.exchange(post(u), ctx_for(5s));
    ASSERT_FALSE(r.ok()) << "status " << r.value.status;
    EXPECT_EQ(r.error.text(), "Post " + u + ": " + c.cause);
    EXPECT_FALSE(r.error.reports_temporary());
    EXPECT_EQ(r.error.as<https::ClientCanceled>(), nullptr);
    EXPECT_TRUE(client.exchange(post(url(*peer, "/echo")), ctx_for(5s)).ok());
  }
}

TEST_F(ExchangeFaults, StatusIsReadOrTheAnswerFails) {
  // The status of an answer is the one read from its status line; a line
  // that cannot be read fails the exchange, even where libcurl takes it
  // (it reads "http/1.1 404 x" as 200).
  struct Case {
    const char* line;
    int status;  // 0: the exchange fails with `text`
    const char* text;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK", 200, "OK"},
      {"HTTP/1.1  200 OK", 200, "OK"},
      {"HTTP/1.0 202 Taken", 202, "Taken"},
      {"HTTP/1.1 404", 404, "Not Found"},
      {"http/1.1 201 Made", 0, "malformed HTTP answer (status line \"http/1.1 201 Made\")"},
      {"HtTp/1.1 503 x", 0, "malformed HTTP answer (status line \"HtTp/1.1 503 x\")"},
      {"HTTP/1.1 20 OK", 0, "malformed HTTP answer (bad status code)"},
      {"HTTP/1.1 abc", 0, "malformed HTTP answer (no status line)"},
      {"HTTP 200 OK", 0, "malformed HTTP answer (no status line)"},
      {"SSH-2.0-this is not HTTP", 0, "malformed HTTP answer (no status line)"},
  };
  auto peer = tls_peer("good.pem");
  https::Client client(options(true, {}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The peer closes the connection after the answer: it says so.
    std::string head = std::string(c.line) + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    std::string u = url(*peer, "/raw-answer?text=" + escaped(head));
    auto r = client.exchange(post(u), ctx_for(5s));
    if (c.status == 0) {
      ASSERT_FALSE(r.ok()) << "status " << r.value.status;
      EXPECT_EQ(r.error.text(), "Post " + u + ": " + c.text);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error.text();
    EXPECT_EQ(r.value.status, c.status);
    EXPECT_EQ(r.value.status_text, c.text);
    EXPECT_EQ(r.value.body, "ok");
  }
}

}  // namespace

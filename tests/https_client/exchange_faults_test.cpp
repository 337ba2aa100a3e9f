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

  // Options of a client whose proxy variables are `vars`.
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

TEST_F(ExchangeFaults, InvalidHeadersAreNotSent) {
  struct Case {
    https::Header header;
    const char* cause;
  };
  const Case cases[] = {
      {{"X Bad", "1"}, "invalid header name \"X Bad\""},
      {{"X-Line\n", "1"}, "invalid header name \"X-Line\\n\""},
      {{"X-Split", "a\r\nInjected: 1"}, "invalid value for header \"X-Split\""},
  };
  auto peer = tls_peer("good.pem");
  https::Client client(options(true, {}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    std::string u = url(*peer, "/echo");
    https::Request r = post(u);
    r.headers.push_back(c.header);
    auto answer = client.exchange(r, ctx_for(5s));
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error.text(), "Post " + u + ": " + c.cause);
  }
  EXPECT_FALSE(peer->next_record("REQ", 500ms));
}

// ---- re-sends of refused HTTP/2 streams ----

// The requests for `path` that the peer logged, waiting until none has come
// for a while.
int requests_for(PeerProcess& peer, const std::string& path) {
  int n = 0;
  while (auto line = peer.next_record("REQ", 1s)) {
    if (Json::parse(*line)["path"].str() == path) ++n;
  }
  return n;
}

TEST_F(ExchangeFaults, RefusedStreamGoesAgainAtMostSevenTimes) {
  // libcurl's own re-sends count with the client's: once at once, then after
  // 1, 2, 4, 8, 16 and 32 s (each up to a tenth longer, in whole seconds).
  auto peer = tls_peer("good.pem");
  std::mutex mu;
  std::vector<long> waits;
  https::ClientOptions o = options(false, {});
  o.resend_wait = [&](std::chrono::seconds s) {
    std::lock_guard<std::mutex> lock(mu);
    waits.push_back(static_cast<long>(s.count()));
    return std::chrono::milliseconds(20);
  };
  https::Client client(o);
  std::string u = url(*peer, "/refused");
  auto r = client.exchange(post(u), ctx_for(20s));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.text(), "Post " + u + ": HTTP/2 stream refused by the server");
  EXPECT_EQ(requests_for(*peer, "/refused"), 8);
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(waits.size(), 6u);
  EXPECT_EQ(std::vector<long>(waits.begin(), waits.begin() + 4), (std::vector<long>{1, 2, 4, 8}));
  EXPECT_GE(waits[4], 16);
  EXPECT_LE(waits[4], 17);
  EXPECT_GE(waits[5], 32);
  EXPECT_LE(waits[5], 35);
}

TEST_F(ExchangeFaults, RefusedStreamWaitsInRealTime) {
  // With the real waits, a request refused again and again goes out once,
  // again at once and again after a second: three times in 2.5 s, then the
  // call context ends the wait.
  auto peer = tls_peer("good.pem");
  https::Client client(options(false, {}));
  auto r = client.exchange(post(url(*peer, "/refused")), ctx_for(2500ms));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error.text().find(": context deadline exceeded"), std::string::npos)
      << r.error.text();
  int sent = requests_for(*peer, "/refused");
  EXPECT_GE(sent, 2);
  EXPECT_LE(sent, 3);
}

// ---- proxies ----

struct HopCase {
  std::vector<std::string> proxy_args;
  std::string cause;  // the exact cause; with a leading "...", how it ends
};

TEST_F(ExchangeFaults, ProxyconnectOnlyForTheConnectionToTheProxy) {
  // Once the proxy's TCP connection stands, what goes wrong is asking it for
  // the target, or the target's own TLS: neither is "proxyconnect".
  auto target = tls_peer("host.pem");
  std::string hostport = std::string(kHost) + ":" + std::to_string(target->port());
  std::string u = "https://" + hostport + "/echo";
  const HopCase cases[] = {
      {{"--connect-fault", "close"}, "the proxy closed the connection without answering CONNECT"},
      {{"--connect-fault", "reset"}, "...: read: connection reset by peer"},
      {{"--connect-fault", "garbage"}, "malformed answer from the proxy to CONNECT"},
      {{"--connect-fault", "interim"}, "Continue"},
      {{"--connect-fault", "tls-close"}, "TLS handshake failed: connection closed"},
      {{"--connect-fault", "tls-reset"}, "...: read: connection reset by peer"},
      {{"--connect-fault", "tls-alert"}, "TLS handshake failed: sslv3 alert handshake failure"},
      {{"--connect-fault", "tls-plain"}, "TLS handshake failed: wrong version number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy_args[1]);
    PeerProcess proxy(test_peers::python_peer("connect_proxy.py", c.proxy_args));
    https::Client client(
        options(true, {{"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port())}}));
    auto r = client.exchange(post(u), ctx_for(5s));
    ASSERT_FALSE(r.ok());
    std::string text = r.error.text();
    EXPECT_EQ(text.find("proxyconnect"), std::string::npos) << text;
    if (c.cause.substr(0, 3) == "...") {
      std::string tail = c.cause.substr(3);
      EXPECT_EQ(text.substr(text.size() - std::min(text.size(), tail.size())), tail) << text;
      EXPECT_EQ(text.rfind("Post " + u + ": read tcp 127.0.0.1:", 0), 0u) << text;
    } else {
      EXPECT_EQ(text, "Post " + u + ": " + c.cause);
    }
  }

  // A socks5 proxy that cannot reach the target.
  PeerProcess socks(
      test_peers::python_peer("socks5_proxy.py", {"--map", "other.invalid:1=127.0.0.1:1"}));
  https::Client via_socks(
      options(true, {{"HTTPS_PROXY", "socks5://127.0.0.1:" + std::to_string(socks.port())}}));
  auto s = via_socks.exchange(post(u), ctx_for(5s));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error.text(), "Post " + u + ": socks5 proxy: host unreachable");
}

TEST_F(ExchangeFaults, ProxyconnectForTheConnectionToTheProxy) {
  auto target = tls_peer("host.pem");
  std::string u = "https://" + std::string(kHost) + ":" + std::to_string(target->port()) + "/echo";
  // Its TCP connection: nothing listens.
  int port = 0;
  {
    PeerProcess gone(test_peers::node_peer("https_peer.js", {"--mode", "plain"}));
    port = gone.port();
  }
  https::Client refused(
      options(true, {{"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(port)}}));
  auto r = refused.exchange(post(u), ctx_for(5s));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.text(), "Post " + u + ": proxyconnect tcp: dial tcp 127.0.0.1:" +
                                std::to_string(port) + ": connect: connection refused");

  // Its own TLS: an https proxy that speaks plain HTTP.
  PeerProcess plain(test_peers::node_peer("https_peer.js", {"--mode", "plain"}));
  https::Client tls(
      options(true, {{"HTTPS_PROXY", "https://localhost:" + std::to_string(plain.port())}}));
  auto t = tls.exchange(post(u), ctx_for(5s));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error.text(),
            "Post " + u + ": proxyconnect tcp: TLS handshake failed: wrong version number");
}

TEST_F(ExchangeFaults, ConnectAnswerLaterThanTheConnectTimeout) {
  // The dial had succeeded: it is the proxy's answer that did not come.
  auto target = tls_peer("host.pem");
  std::string u = "https://" + std::string(kHost) + ":" + std::to_string(target->port()) + "/echo";
  PeerProcess proxy(test_peers::python_peer("connect_proxy.py", {"--connect-fault", "silent"}));
  https::ClientOptions o =
      options(true, {{"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port())}});
  o.connect_timeout = 300ms;
  https::Client client(o);
  auto r = client.exchange(post(u), ctx_for(10s));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.text(), "Post " + u + ": timed out waiting for the proxy's answer to CONNECT");
  EXPECT_TRUE(r.error.timeout());
  EXPECT_TRUE(r.error.temporary());
}

TEST_F(ExchangeFaults, AbsoluteFormRequestsCarryOnlyProxyAuthorization) {
  // Through an http proxy to an http target the request goes to the proxy
  // as it is, with the proxy's credentials added and nothing else.
  PeerProcess plain(test_peers::node_peer("https_peer.js", {"--mode", "plain"}));
  std::string hostport = std::string(kHost) + ":" + std::to_string(plain.port());
  PeerProcess proxy(test_peers::python_peer(
      "connect_proxy.py",
      {"--auth", "u:p", "--map", hostport + "=127.0.0.1:" + std::to_string(plain.port())}));
  https::Client client(
      options(true, {{"HTTP_PROXY", "http://u:p@127.0.0.1:" + std::to_string(proxy.port())}}));
  std::string u = "http://" + hostport + "/echo";
  auto r = client.exchange(post(u), ctx_for(5s));
  ASSERT_TRUE(r.ok()) << r.error.text();
  EXPECT_EQ(r.value.status, 200);
  Json forward = Json::parse(*proxy.next_record("FORWARD", 5s));
  EXPECT_EQ(forward["line"].str(), "POST " + u + " HTTP/1.1");
  std::vector<std::string> names;
  for (const auto& h : forward["headers"].items()) names.push_back(h[std::size_t{0}].str());
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Proxy-Authorization", "Content-Type",
                                             "Accept-Encoding", "Content-Length"}));
  EXPECT_EQ(test_peers::header_value(forward, "Proxy-Authorization"), "Basic dTpw");
}

}  // namespace

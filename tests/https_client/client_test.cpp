// The client against real peers over real sockets: TLS and verification,
// proxies, faults, re-sends and the call context's end.
#include "https_client/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "https_client/failure.h"
#include "https_client/verify.h"
#include "peer_json.h"
#include "peer_process.h"

namespace {

using namespace std::chrono_literals;
using test_peers::Json;
using test_peers::PeerProcess;

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

core::ContextPtr ctx_for(std::chrono::milliseconds d) {
  return core::Context::with_deadline(std::chrono::system_clock::now() + d);
}

https::Request post(const std::string& url, std::string body = std::string(136, 'b')) {
  https::Request r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"Content-Type", "application/x-amz-json-1.0"}, {"X-Test", "1"}};
  r.body = std::make_shared<const std::string>(std::move(body));
  return r;
}

// A port with nothing listening on it.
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

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test_peers::TempDir();
    test_peers::make_certs(dir_->path());
    empty_dir_ = new test_peers::TempDir();
    bundle_ = https::RootSet::from_pem(read_file(dir_->file("ca.pem")));
    // The standard transport finds the test CA through the injected
    // environment only; the empty directory keeps the system's out.
    env_ = new core::MapEnvironment();
    env_->set("SSL_CERT_FILE", dir_->file("ca.pem"));
    env_->set("SSL_CERT_DIR", empty_dir_->path());
  }
  static void TearDownTestSuite() {
    delete env_;
    delete empty_dir_;
    delete dir_;
  }

  static std::string file(const std::string& name) { return dir_->file(name); }

  static std::unique_ptr<PeerProcess> tls_peer(const std::string& cert,
                                               std::vector<std::string> more = {},
                                               const std::string& key = "leaf.key") {
    std::vector<std::string> args{"--cert", file(cert), "--key", file(key)};
    args.insert(args.end(), more.begin(), more.end());
    return std::make_unique<PeerProcess>(test_peers::node_peer("https_peer.js", args));
  }

  static std::string url(const PeerProcess& p, const std::string& path,
                         const std::string& host = "localhost") {
    return "https://" + host + ":" + std::to_string(p.port()) + path;
  }

  static https::ClientOptions bundle_options(const core::Environment* env = nullptr) {
    return https::ClientOptions{env != nullptr ? env : env_, bundle_};
  }
  static https::ClientOptions standard_options() { return https::ClientOptions{env_, nullptr}; }

  static Json next_request(PeerProcess& p) {
    auto line = p.next_record("REQ", 5s);
    if (!line) throw std::runtime_error("the peer logged no request");
    return Json::parse(*line);
  }

  static test_peers::TempDir* dir_;
  static test_peers::TempDir* empty_dir_;
  static std::shared_ptr<const https::RootSet> bundle_;
  static core::MapEnvironment* env_;
};

test_peers::TempDir* ClientTest::dir_ = nullptr;
test_peers::TempDir* ClientTest::empty_dir_ = nullptr;
std::shared_ptr<const https::RootSet> ClientTest::bundle_;
core::MapEnvironment* ClientTest::env_ = nullptr;

// ---- verification ----

struct VerifyCase {
  const char* cert;
  const char* host;
  const char* cause;  // empty: verified
  const char* key = "leaf.key";
};

TEST_F(ClientTest, VerificationTexts) {
  const VerifyCase cases[] = {
      {"good.pem", "localhost", ""},
      {"good.pem", "127.0.0.1", ""},
      {"chain-full.pem", "localhost", ""},
      {"chain.pem", "localhost", "x509: certificate signed by unknown authority"},
      {"untrusted.pem", "localhost", "x509: certificate signed by unknown authority"},
      {"expired.pem", "localhost", "x509: certificate has expired or is not yet valid"},
      {"notyet.pem", "localhost", "x509: certificate has expired or is not yet valid"},
      {"wrongname.pem", "localhost",
       "x509: certificate is valid for other.example.test, not localhost"},
      {"multi.pem", "localhost",
       "x509: certificate is valid for one.example.test, two.example.test, three.example.test, "
       "not localhost"},
      {"wrongname.pem", "127.0.0.1",
       "x509: cannot validate certificate for 127.0.0.1 because it doesn't contain any IP SANs"},
      {"iponly.pem", "127.0.0.1", ""},
      {"iponly.pem", "localhost",
       "x509: certificate is not valid for any names, but wanted to match localhost"},
      {"nonames.pem", "localhost",
       "x509: certificate is not valid for any names, but wanted to match localhost"},
      {"cnonly.pem", "localhost", ""},
      {"cnbutsan.pem", "localhost",
       "x509: certificate is valid for other.example.test, not localhost"},
      {"cndot.pem", "localhost", ""},
      {"wildcard.pem", "localhost", "x509: certificate is valid for *.example.test, not localhost"},
      // Key usage is not looked at; the extended key usage of every
      // certificate of the chain must allow server authentication.
      {"kucertsign.pem", "localhost", "", "leaf-rsa.key"},
      {"nousage.pem", "localhost", ""},
      {"anyeku.pem", "localhost", ""},
      {"clientauth.pem", "localhost", "x509: certificate specifies an incompatible key usage"},
      {"chainclient-full.pem", "localhost",
       "x509: certificate specifies an incompatible key usage"},
  };
  https::Client client(bundle_options());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + " for " + c.host);
    auto peer = tls_peer(c.cert, {}, c.key);
    std::string u = url(*peer, "/echo", c.host);
    auto r = client.exchange(post(u), ctx_for(5s));
    if (c.cause[0] == '\0') {
      ASSERT_TRUE(r.ok()) << r.error.text();
      EXPECT_EQ(r.value.status, 200);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error.text(), "Post " + u + ": " + c.cause);
      EXPECT_FALSE(r.error.temporary());
    }
  }
}

struct HostCase {
  const char* cert;
  const char* host;
  bool ok;
};

TEST_F(ClientTest, NameMatching) {
  const HostCase cases[] = {
      {"wildcard.pem", "a.example.test", true},
      {"wildcard.pem", "A.Example.TEST.", true},
      {"wildcard.pem", "a.b.example.test", false},
      {"wildcard.pem", "example.test", false},
      {"multi.pem", "two.example.test", true},
      {"multi.pem", "four.example.test", false},
      {"cnonly.pem", "LOCALHOST", true},
      {"cnonly.pem", "localhost.", true},
      {"cndot.pem", "localhost", true},
      {"cndot.pem", "LocalHost.", true},
      {"cndot.pem", "localhost.test", false},
      {"cnbutsan.pem", "other.example.test", true},
      {"good.pem", "127.0.0.1", true},
      {"good.pem", "[127.0.0.1]", true},
      {"good.pem", "::ffff:127.0.0.1", true},
      {"good.pem", "127.0.0.2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + " for " + c.host);
    std::string pem = read_file(file(c.cert));
    auto set = https::RootSet::from_pem(pem);
    ASSERT_FALSE(set->empty());
    EXPECT_EQ(https::check_host(set->certificates()[0], c.host).empty(), c.ok)
        << https::check_host(set->certificates()[0], c.host);
  }
}

// Only a common name that is a host name counts, and one that is not is
// named in the failure.
TEST_F(ClientTest, InvalidCommonNameIsNamed) {
  auto set = https::RootSet::from_pem(read_file(file("badcn.pem")));
  ASSERT_FALSE(set->empty());
  EXPECT_EQ(https::check_host(set->certificates()[0], "-badcn.invalid"),
            "x509: Common Name is not a valid hostname: -badcn.invalid");
}

// A root set may hold an intermediate certificate rather than a self-signed
// one: a chain that reaches it ends there.
TEST_F(ClientTest, IntermediateInTheRootSetIsAnAnchor) {
  struct Case {
    const char* roots;
    const char* served;
    bool ok;
  };
  const Case cases[] = {
      {"inter.pem", "chain.pem", true},
      {"inter.pem", "chain-full.pem", true},
      {"inter.pem", "good.pem", false},         // signed by the root above it
      {"interclient.pem", "chain.pem", false},  // another intermediate of the same root
  };
  for (const auto& c : cases) {
    auto peer = tls_peer(c.served);
    std::string u = url(*peer, "/echo");
    core::MapEnvironment env;
    env.set("SSL_CERT_FILE", file(c.roots));
    env.set("SSL_CERT_DIR", empty_dir_->path());
    for (bool bundle : {true, false}) {
      SCOPED_TRACE(std::string(c.served) + " against " + c.roots +
                   (bundle ? " in a bundle" : " in SSL_CERT_FILE"));
      https::Client client(https::ClientOptions{
          &env, bundle ? https::RootSet::from_pem(read_file(file(c.roots))) : nullptr});
      auto r = client.exchange(post(u), ctx_for(5s));
      if (c.ok) {
        ASSERT_TRUE(r.ok()) << r.error.text();
        EXPECT_EQ(r.value.status, 200);
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error.text(), "Post " + u + ": x509: certificate signed by unknown authority");
      }
    }
  }
}

TEST_F(ClientTest, SystemRootsFromTheInjectedEnvironment) {
  auto peer = tls_peer("good.pem");
  std::string u = url(*peer, "/echo");
  struct Case {
    std::string cert_file, cert_dir, cause;
  };
  test_peers::TempDir ca_dir;
  std::ofstream(ca_dir.file("ca.pem")) << read_file(file("ca.pem"));
  const Case cases[] = {
      {file("ca.pem"), empty_dir_->path(), ""},
      // A missing file is passed over; the directory still counts.
      {file("missing.pem"), ca_dir.path(), ""},
      {file("missing.pem"), empty_dir_->path(), "x509: certificate signed by unknown authority"},
      {file("ca2.pem"), empty_dir_->path(), "x509: certificate signed by unknown authority"},
      // A file that cannot be read, and nothing else: no roots at all.
      {empty_dir_->path(), file("missing-dir"),
       "x509: failed to load system roots and no roots provided; read " + empty_dir_->path() +
           ": is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert_file + " / " + c.cert_dir);
    core::MapEnvironment env;
    env.set("SSL_CERT_FILE", c.cert_file);
    env.set("SSL_CERT_DIR", c.cert_dir);
    https::Client client(https::ClientOptions{&env, nullptr});
    auto r = client.exchange(post(u), ctx_for(5s));
    if (c.cause.empty()) {
      EXPECT_TRUE(r.ok()) << r.error.text();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error.text(), "Post " + u + ": " + c.cause);
    }
  }
}

TEST_F(ClientTest, BundleTransportIgnoresTheSystemRoots) {
  auto peer = tls_peer("good.pem");
  // The environment names the right CA; the bundle holds another one.
  https::Client client(
      https::ClientOptions{env_, https::RootSet::from_pem(read_file(file("ca2.pem")))});
  auto r = client.exchange(post(url(*peer, "/echo")), ctx_for(5s));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error.text().find("x509: certificate signed by unknown authority"),
            std::string::npos);
}

// ---- what goes on the wire ----

TEST_F(ClientTest, StandardTransportSpeaksH2) {
  auto peer = tls_peer("good.pem");
  https::Client client(standard_options());
  auto r = client.exchange(post(url(*peer, "/echo")), ctx_for(5s));
  ASSERT_TRUE(r.ok()) << r.error.text();
  EXPECT_EQ(r.value.status_text, "OK");
  Json rec = next_request(*peer);
  EXPECT_EQ(rec["alpn"].str(), "h2");
  ASSERT_EQ(rec["offered"]["alpn"].size(), 2u);
  EXPECT_EQ(rec["offered"]["alpn"][0].str(), "h2");
  EXPECT_EQ(rec["offered"]["alpn"][1].str(), "http/1.1");
  EXPECT_EQ(rec["offered"]["sni"].str(), "localhost");
  EXPECT_EQ(rec["tls_version"].str(), "TLSv1.2");
  EXPECT_FALSE(rec["h2_settings"]["enablePush"].boolean());
  EXPECT_EQ(rec["body_length"].integer(), 136);
  EXPECT_EQ(test_peers::header_value(rec, "accept-encoding"), "gzip");
  EXPECT_EQ(test_peers::header_value(rec, "x-test"), "1");
  for (const char* absent : {"accept", "expect", "user-agent", "cookie", "connection"}) {
    EXPECT_FALSE(test_peers::header_value(rec, absent)) << absent;
  }
}

TEST_F(ClientTest, BundleTransportSpeaksHttp11WithoutAlpn) {
  auto peer = tls_peer("good.pem");
  https::Client client(bundle_options());
  auto r = client.exchange(post(url(*peer, "/echo", "127.0.0.1")), ctx_for(5s));
  ASSERT_TRUE(r.ok()) << r.error.text();
  Json rec = next_request(*peer);
  EXPECT_EQ(rec["http_version"].str(), "1.1");
  EXPECT_TRUE(rec["offered"]["alpn"].is_null());
  EXPECT_TRUE(rec["offered"]["sni"].is_null());  // no server name for an address
  EXPECT_EQ(test_peers::header_value(rec, "Content-Type"), "application/x-amz-json-1.0");
  EXPECT_FALSE(test_peers::header_value(rec, "Accept"));
}

TEST_F(ClientTest, PlainHttp) {
  PeerProcess peer(test_peers::node_peer("https_peer.js", {"--mode", "plain"}));
  https::Client client(standard_options());
  auto r = client.exchange(
      post("http://127.0.0.1:" + std::to_string(peer.port()) + "/answer?status=201&reason=Made"),
      ctx_for(5s));
  ASSERT_TRUE(r.ok()) << r.error.text();
  EXPECT_EQ(r.value.status, 201);
  EXPECT_EQ(r.value.status_text, "Made");
}

TEST_F(ClientTest, GzipAnswers) {
  auto peer = tls_peer("good.pem");
  for (auto opts : {bundle_options(), standard_options()}) {
    https::Client client(opts);
    auto r = client.exchange(post(url(*peer, "/gzip?body=squeezed")), ctx_for(5s));
    ASSERT_TRUE(r.ok()) << r.error.text();
    EXPECT_EQ(r.value.body, "squeezed");
    EXPECT_FALSE(r.value.body_error);
    EXPECT_FALSE(https::find_header(r.value.headers, "Content-Encoding"));
    EXPECT_FALSE(https::find_header(r.value.headers, "Content-Length"));

    auto bad = client.exchange(post(url(*peer, "/gzip-corrupt")), ctx_for(5s));
    ASSERT_TRUE(bad.ok()) << bad.error.text();  // fails when read, not on arrival
    EXPECT_EQ(bad.value.status, 200);
    EXPECT_TRUE(bad.value.body_error);

    // The caller's own Accept-Encoding: the body comes as sent.
    auto req = post(url(*peer, "/gzip?body=raw"));
    req.headers.push_back({"Accept-Encoding", "gzip"});
    auto raw = client.exchange(req, ctx_for(5s));
    ASSERT_TRUE(raw.ok()) << raw.error.text();
    EXPECT_EQ(raw.value.body.substr(0, 2), "\x1f\x8b");
    EXPECT_TRUE(https::find_header(raw.value.headers, "Content-Encoding"));
  }
}

TEST_F(ClientTest, Redirects) {
  auto peer = tls_peer("good.pem");
  https::Client client(bundle_options());
  auto r = client.exchange(post(url(*peer, "/redirect-chain/3")), ctx_for(5s));
  ASSERT_TRUE(r.ok()) << r.error.text();
  EXPECT_EQ(r.value.status, 200);

  auto same = client.exchange(post(url(*peer, "/redirect/307?to=/echo"), "again"), ctx_for(5s));
  ASSERT_TRUE(same.ok()) << same.error.text();
  Json echoed = Json::parse(same.value.body);
  EXPECT_EQ(echoed["method"].str(), "POST");
  EXPECT_EQ(echoed["body"].str(), "again");

  auto many = client.exchange(post(url(*peer, "/redirect-chain/20")), ctx_for(5s));
  ASSERT_FALSE(many.ok());
  EXPECT_NE(many.error.text().find("stopped after 10 redirects"), std::string::npos);
}

// What the follow-ups of a real exchange carry, as the server saw them.
TEST_F(ClientTest, RedirectFollowUpHeaders) {
  auto peer = tls_peer("good.pem");
  std::string port = std::to_string(peer->port());
  // A location inside a query parameter.
  auto escaped = [](const std::string& s) {
    std::string out;
    for (char ch : s) {
      if (ch == ':' || ch == '/' || ch == '?' || ch == '=' || ch == '&') {
        static const char* hex = "0123456789ABCDEF";
        out += '%';
        out += hex[static_cast<unsigned char>(ch) >> 4];
        out += hex[ch & 0xf];
      } else {
        out += ch;
      }
    }
    return out;
  };
  // "localhost" and "127.0.0.1" are two hosts of the one peer.
  const std::string other = "https://127.0.0.1:" + port;
  struct Case {
    const char* what;
    std::string first;  // the first request's URL
    const char* method;
    bool credentials;
    std::string referer;  // the request before the last
  };
  const std::string to_echo = url(*peer, "/redirect/302?to=/echo#part");
  const std::string away_and_again =
      url(*peer, "/redirect/307?to=" + escaped(other + "/redirect/307?to=/echo"));
  const std::string back = other + "/redirect/307?to=https://localhost:" + port + "/echo";
  const std::string away_and_back = url(*peer, "/redirect/307?to=" + escaped(back));
  const Case cases[] = {
      {"302 on the same host", to_echo, "GET", true, to_echo},
      {"away, then to itself", away_and_again, "POST", false, other + "/redirect/307?to=/echo"},
      {"away, then back", away_and_back, "POST", false, back},
  };
  https::Client client(bundle_options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto req = post(c.first);
    req.headers.push_back({"Authorization", "secret"});
    req.headers.push_back({"Cookie", "a=1"});
    auto r = client.exchange(req, ctx_for(5s));
    ASSERT_TRUE(r.ok()) << r.error.text();
    ASSERT_EQ(r.value.status, 200);
    Json rec = Json::parse(r.value.body);
    EXPECT_EQ(rec["path"].str(), "/echo");
    EXPECT_EQ(rec["method"].str(), c.method);
    EXPECT_EQ(rec["body_length"].integer(), std::string(c.method) == "GET" ? 0 : 136);
    EXPECT_EQ(test_peers::header_value(rec, "Content-Type"), "application/x-amz-json-1.0");
    EXPECT_EQ(test_peers::header_value(rec, "X-Test"), "1");
    EXPECT_EQ(test_peers::header_value(rec, "Authorization").has_value(), c.credentials);
    EXPECT_EQ(test_peers::header_value(rec, "Cookie").has_value(), c.credentials);
    EXPECT_EQ(test_peers::header_value(rec, "Referer"), c.referer);
    if (std::string(c.method) == "GET") {
      EXPECT_FALSE(test_peers::header_value(rec, "Content-Length"));
    }
  }
}

// ---- faults ----

struct FaultCase {
  const char* path;
  const char* failure;     // substring of the failure's text; empty: an answer
  const char* body_error;  // substring of the answer's body error
};

TEST_F(ClientTest, FaultsEndInFailuresNotCrashes) {
  const FaultCase h1[] = {
      {"/reset", "read: connection reset by peer", ""},
      {"/close", ": EOF", ""},
      {"/garbage", ": malformed HTTP answer (no status line)", ""},
      {"/big-headers?total=400000&line=4000", ": answer headers exceed the limit of 307200 bytes",
       ""},
      {"/big-headers", ": answer headers exceed the limit of 307200 bytes", ""},
      {"/huge-header?size=200000", ": answer headers exceed the limit of 102400 bytes", ""},
      {"/truncated?length=100&send=10", "", "unexpected EOF"},
      {"/gzip-corrupt", "", "flate: corrupt input"},
  };
  const FaultCase h2[] = {
      {"/rst-stream", ": HTTP/2 stream closed by the server with error INTERNAL_ERROR", ""},
      {"/close", "EOF", ""},
      {"/big-headers", "", ""},  // any failure, no crash
      {"/truncated?length=100&send=10", "", "unexpected EOF"},
      {"/goaway-midway", "", "unexpected EOF"},
  };
  auto peer = tls_peer("good.pem");
  for (int pass = 0; pass < 2; ++pass) {
    https::Client client(pass == 0 ? bundle_options() : standard_options());
    for (const auto& c : pass == 0 ? std::vector<FaultCase>(std::begin(h1), std::end(h1))
                                   : std::vector<FaultCase>(std::begin(h2), std::end(h2))) {
      SCOPED_TRACE(std::string(pass == 0 ? "HTTP/1.1 " : "HTTP/2 ") + c.path);
      auto r = client.exchange(post(url(*peer, c.path)), ctx_for(30s));
      if (c.body_error[0] != '\0') {
        ASSERT_TRUE(r.ok()) << r.error.text();
        EXPECT_NE(r.value.body_error.text().find(c.body_error), std::string::npos)
            << r.value.body_error.text();
      } else if (c.failure[0] != '\0' || !r.ok()) {
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error.as<https::TransportFailure>(), nullptr);
        EXPECT_NE(r.error.text().find(c.failure), std::string::npos) << r.error.text();
      }
      // The client goes on working after each fault.
      auto after = client.exchange(post(url(*peer, "/echo")), ctx_for(30s));
      EXPECT_TRUE(after.ok()) << after.error.text();
    }
  }
}

TEST_F(ClientTest, DialFailureNamesTheAddress) {
  https::Client client(bundle_options());
  std::string port = std::to_string(closed_port());
  // A name is not an address: the failure names the address dialled, of
  // the first family tried when both fail.
  struct Case {
    std::string host;
    std::string dialled;
  };
  const Case cases[] = {{"127.0.0.1", "127.0.0.1"}, {"[::1]", "[::1]"}, {"localhost", "127.0.0.1"}};
  for (const auto& c : cases) {
    std::string u = "https://" + c.host + ":" + port + "/";
    auto r = client.exchange(post(u), ctx_for(5s));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error.text(), "Post " + u + ": dial tcp " + c.dialled + ":" + port +
                                  ": connect: connection refused");
    EXPECT_FALSE(r.error.temporary());
  }
}

TEST_F(ClientTest, ConnectionsAreReusedButNotAfterAReset) {
  auto peer = tls_peer("good.pem");
  https::Client client(bundle_options());
  ASSERT_TRUE(client.exchange(post(url(*peer, "/echo")), ctx_for(5s)).ok());
  long long first = next_request(*peer)["conn"].integer();
  ASSERT_TRUE(client.exchange(post(url(*peer, "/echo")), ctx_for(5s)).ok());
  EXPECT_EQ(next_request(*peer)["conn"].integer(), first);

  // A reset after the request was read, on a reused connection: a reset it
  // stays (libcurl's saved errno may by then be its last write's EPIPE),
  // and the request is not sent again.
  auto reset = client.exchange(post(url(*peer, "/reset")), ctx_for(5s));
  ASSERT_FALSE(reset.ok());
  EXPECT_NE(reset.error.text().find(": read: connection reset by peer"), std::string::npos)
      << reset.error.text();
  next_request(*peer);
  ASSERT_TRUE(client.exchange(post(url(*peer, "/echo")), ctx_for(5s)).ok());
  Json after = next_request(*peer);
  EXPECT_EQ(after["path"].str(), "/echo");
  EXPECT_NE(after["conn"].integer(), first);
}

TEST_F(ClientTest, WrittenPostIsNeverSentAgain) {
  // The server reads the request on a reused connection and then closes or
  // resets it: libcurl would send it again on a new connection; the client
  // must not, and the failure names what the read saw.
  struct Case {
    const char* path;
    const char* cause;  // the failure's text after the connection's addresses
  };
  const Case cases[] = {
      {"/close", ": EOF"},
      {"/reset", ": read: connection reset by peer"},
  };
  auto peer = tls_peer("good.pem");
  https::Client client(bundle_options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(client.exchange(post(url(*peer, "/echo")), ctx_for(5s)).ok());
    next_request(*peer);
    auto r = client.exchange(post(url(*peer, c.path)), ctx_for(5s));
    ASSERT_FALSE(r.ok());
    std::string text = r.error.text();
    EXPECT_EQ(text.substr(text.size() - std::min(text.size(), std::strlen(c.cause))), c.cause)
        << text;
    if (std::string(c.path) == "/reset") {
      EXPECT_NE(text.find(": read tcp 127.0.0.1:"), std::string::npos) << text;
      EXPECT_FALSE(r.error.temporary());
    }
    EXPECT_EQ(next_request(*peer)["path"].str(), c.path);
    ASSERT_TRUE(client.exchange(post(url(*peer, "/echo")), ctx_for(5s)).ok());
    EXPECT_EQ(next_request(*peer)["path"].str(), "/echo");  // not a second c.path
  }
}

TEST_F(ClientTest, RefusedStreamsAreSentAgain) {
  auto peer = tls_peer("good.pem");
  // The third send waits a second: here only a moment.
  https::ClientOptions options = standard_options();
  options.resend_wait = [](std::chrono::seconds) { return std::chrono::milliseconds(10); };
  https::Client client(options);
  // Again and again: one exchange's re-sends do not count against the next
  // (the handles are reused).
  for (int round = 0; round < 4; ++round) {
    std::string path = "/refused?times=2&round=" + std::to_string(round);
    auto r = client.exchange(post(url(*peer, path)), ctx_for(5s));
    ASSERT_TRUE(r.ok()) << round << ": " << r.error.text();
    EXPECT_EQ(r.value.status, 200);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(next_request(*peer)["body_length"].integer(), 136);
  }

  // GOAWAY after an answered stream: the next exchange goes on a new connection.
  auto g = client.exchange(post(url(*peer, "/goaway")), ctx_for(5s));
  ASSERT_TRUE(g.ok()) << g.error.text();
  auto after = client.exchange(post(url(*peer, "/echo")), ctx_for(5s));
  ASSERT_TRUE(after.ok()) << after.error.text();
}

TEST_F(ClientTest, UnprocessedRequestsAreSentAgainOnAnotherConnection) {
  // GOAWAY naming an earlier stream than this request's: the server never
  // processed it, so it goes again, on a new connection, and succeeds.
  auto peer = tls_peer("good.pem");
  https::Client client(standard_options());
  ASSERT_TRUE(client.exchange(post(url(*peer, "/echo")), ctx_for(5s)).ok());
  long long first = next_request(*peer)["conn"].integer();
  auto r = client.exchange(post(url(*peer, "/goaway-unprocessed?times=1")), ctx_for(10s));
  ASSERT_TRUE(r.ok()) << r.error.text();
  EXPECT_EQ(r.value.status, 200);
  EXPECT_EQ(next_request(*peer)["conn"].integer(), first);
  Json again = next_request(*peer);
  EXPECT_NE(again["conn"].integer(), first);
  EXPECT_EQ(again["body_length"].integer(), 136);

  // Refused again and again: the re-sends wait longer and longer, and the
  // call context's end ends the wait with its own error.
  auto start = std::chrono::steady_clock::now();
  auto never = client.exchange(post(url(*peer, "/refused")), ctx_for(2500ms));
  ASSERT_FALSE(never.ok());
  EXPECT_NE(never.error.text().find("context deadline exceeded"), std::string::npos)
      << never.error.text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(ClientTest, ManyConcurrentExchangesShareOneH2Connection) {
  auto peer = tls_peer("good.pem");
  https::Client client(standard_options());
  ASSERT_TRUE(client.exchange(post(url(*peer, "/echo")), ctx_for(5s)).ok());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 50; ++i) {
    threads.emplace_back([&] {
      if (client.exchange(post(url(*peer, "/delay?ms=50")), ctx_for(10s)).ok()) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 50);
  std::set<long long> conns;
  for (int i = 0; i < 51; ++i) conns.insert(next_request(*peer)["conn"].integer());
  EXPECT_EQ(conns.size(), 1u);
}

// ---- the call context ----

// A listening socket whose accept queue is full: a connect to it is never
// answered.
class FullBacklog {
 public:
  FullBacklog() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    for (int i = 0; i < 8; ++i) {
      int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
  }
  ~FullBacklog() {
    for (int c : fillers_) close(c);
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

TEST_F(ClientTest, ContextEndEndsTheExchangeAtOnce) {
  FullBacklog backlog;
  PeerProcess stall(test_peers::node_peer("https_peer.js", {"--mode", "stall-tls"}));
  auto peer = tls_peer("good.pem");
  struct Case {
    const char* what;
    std::string url;
  };
  const Case cases[] = {
      {"dial", "https://127.0.0.1:" + std::to_string(backlog.port()) + "/"},
      {"TLS handshake", "https://127.0.0.1:" + std::to_string(stall.port()) + "/"},
      {"answer", url(*peer, "/stall")},
  };
  for (auto opts : {bundle_options(), standard_options()}) {
    https::Client client(opts);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      auto start = std::chrono::steady_clock::now();
      auto r = client.exchange(post(c.url), ctx_for(300ms));
      auto took = std::chrono::steady_clock::now() - start;
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error.text(), "Post " + c.url + ": context deadline exceeded");
      EXPECT_TRUE(r.error.timeout());
      EXPECT_TRUE(r.error.temporary());
      EXPECT_LT(took, 3s);

      // Cancelled from another thread while waiting.
      auto ctx = core::Context::with_cancel(core::Context::background());
      std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        ctx->cancel();
      });
      auto c2 = client.exchange(post(c.url), ctx);
      canceller.join();
      ASSERT_FALSE(c2.ok());
      EXPECT_EQ(c2.error.text(), "Post " + c.url + ": context canceled");
      EXPECT_FALSE(c2.error.temporary());
    }
  }
}

TEST_F(ClientTest, ExchangesEndingAtOnceLeaveTheOthersRunning) {
  // Whichever exchange's thread drives the transfers, the others go on when
  // it leaves early: every second exchange stalls until its context ends.
  auto peer = tls_peer("good.pem");
  for (auto opts : {bundle_options(), standard_options()}) {
    https::Client client(opts);
    std::vector<std::thread> threads;
    std::atomic<int> answered{0}, ended{0};
    for (int i = 0; i < 24; ++i) {
      threads.emplace_back([&, i] {
        auto start = std::chrono::steady_clock::now();
        if (i % 2 == 0) {
          auto r = client.exchange(post(url(*peer, "/stall")),
                                   ctx_for(std::chrono::milliseconds(20 * i)));
          if (!r.ok() && r.error.text().find("context deadline exceeded") != std::string::npos &&
              std::chrono::steady_clock::now() - start < 3s) {
            ++ended;
          }
        } else if (client.exchange(post(url(*peer, "/delay?ms=300")), ctx_for(10s)).ok()) {
          ++answered;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered.load(), 12);
    EXPECT_EQ(ended.load(), 12);
  }
}

// ---- proxies ----

// Through a proxy the client never resolves the target's name: the proxy
// does. The tests ask for a name that resolves nowhere (".invalid") and the
// proxies map it to the local target, so they run on any machine.
class ProxyTest : public ClientTest {
 protected:
  void SetUp() override {
    host_ = "sfn-target.invalid";
    // A certificate for that name from the test CA.
    std::ofstream(file("host.ext")) << "subjectAltName=DNS:" << host_ << "\n";
    ASSERT_EQ(test_peers::run_command({"openssl", "req", "-new", "-key", file("leaf.key"), "-subj",
                                       "/CN=" + host_, "-out", file("host.csr")}),
              0);
    ASSERT_EQ(test_peers::run_command({"openssl", "x509", "-req", "-in", file("host.csr"), "-CA",
                                       file("ca.pem"), "-CAkey", file("ca.key"), "-days", "2",
                                       "-extfile", file("host.ext"), "-out", file("host.pem")}),
              0);
    target_ = tls_peer("host.pem");
  }

  std::string target_url(const std::string& path) { return url(*target_, path, host_); }

  // A proxy's arguments, with the route from the invented name to the target.
  std::vector<std::string> routed(std::vector<std::string> args) {
    std::string port = std::to_string(target_->port());
    args.insert(args.end(), {"--map", host_ + ":" + port + "=127.0.0.1:" + port});
    return args;
  }

  https::Client client_with_proxy(const std::string& proxy, bool bundle = true) {
    env_proxy_.set("SSL_CERT_FILE", file("ca.pem"));
    env_proxy_.set("SSL_CERT_DIR", empty_dir_->path());
    env_proxy_.set("HTTPS_PROXY", proxy);
    return https::Client(bundle ? bundle_options(&env_proxy_)
                                : https::ClientOptions{&env_proxy_, nullptr});
  }

  std::string host_;
  std::unique_ptr<PeerProcess> target_;
  core::MapEnvironment env_proxy_;
};

TEST_F(ProxyTest, ConnectWithBasicAuth) {
  PeerProcess proxy(test_peers::python_peer("connect_proxy.py", routed({"--auth", "u:p w"})));
  https::Client client =
      client_with_proxy("http://u:p%20w@127.0.0.1:" + std::to_string(proxy.port()));
  auto r = client.exchange(post(target_url("/echo")), ctx_for(5s));
  ASSERT_TRUE(r.ok()) << r.error.text();
  Json connect = Json::parse(*proxy.next_record("CONNECT", 5s));
  EXPECT_EQ(connect["line"].str(),
            "CONNECT " + host_ + ":" + std::to_string(target_->port()) + " HTTP/1.1");
  EXPECT_EQ(test_peers::header_value(connect, "Proxy-Authorization"), "Basic dTpwIHc=");
  EXPECT_EQ(test_peers::header_value(connect, "User-Agent"), "sfn-starter-http-client/1.1");
  EXPECT_FALSE(test_peers::header_value(connect, "Proxy-Connection"));
  EXPECT_FALSE(test_peers::header_value(connect, "X-Test"));
  Json rec = next_request(*target_);
  EXPECT_FALSE(test_peers::header_value(rec, "Proxy-Authorization"));
  EXPECT_FALSE(test_peers::header_value(rec, "User-Agent"));

  // The target ends the connection; the next exchange opens a new tunnel,
  // with the credentials again.
  ASSERT_TRUE(
      client.exchange(post(target_url("/answer?header=Connection:close")), ctx_for(5s)).ok());
  auto again = client.exchange(post(target_url("/echo")), ctx_for(5s));
  ASSERT_TRUE(again.ok()) << again.error.text();
  Json second = Json::parse(*proxy.next_record("CONNECT", 5s));
  EXPECT_NE(second["conn"].integer(), connect["conn"].integer());
  EXPECT_EQ(test_peers::header_value(second, "Proxy-Authorization"), "Basic dTpwIHc=");
}

TEST_F(ProxyTest, ConnectRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string cause;
  };
  const Case cases[] = {
      {{"--refuse", "403", "--reason", "Go Away Please"}, "Go Away Please"},
      {{"--refuse", "403"}, "unknown status code"},
      {{"--refuse", "204", "--reason", "No Tunnel"}, "No Tunnel"},
      {{"--auth", "a:b"}, "Proxy Authentication Required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    PeerProcess proxy(test_peers::python_peer("connect_proxy.py", routed(c.args)));
    https::Client client = client_with_proxy("127.0.0.1:" + std::to_string(proxy.port()));
    std::string u = target_url("/echo");
    auto r = client.exchange(post(u), ctx_for(5s));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error.text(), "Post " + u + ": " + c.cause);
  }
  https::Client client = client_with_proxy("http://127.0.0.1:" + std::to_string(closed_port()));
  auto r = client.exchange(post(target_url("/echo")), ctx_for(5s));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error.text().find(": proxyconnect tcp: dial tcp 127.0.0.1:"), std::string::npos)
      << r.error.text();
}

// A request marked direct never goes through the proxy that the
// environment names: with the proxy closed, a proxied exchange fails on the
// way to the proxy, a direct one looks the target's name up itself.
TEST_F(ProxyTest, DirectRequestsBypassTheProxy) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port());
  env_proxy_.set("HTTP_PROXY", closed);
  https::Client client = client_with_proxy(closed);
  for (const std::string scheme : {"https", "http"}) {
    SCOPED_TRACE(scheme);
    https::Request req = post(scheme + "://" + host_ + "/creds");
    auto proxied = client.exchange(req, ctx_for(5s));
    ASSERT_FALSE(proxied.ok());
    EXPECT_NE(proxied.error.text().find(": proxyconnect tcp: "), std::string::npos)
        << proxied.error.text();
    req.direct = true;
    auto direct = client.exchange(req, ctx_for(5s));
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(direct.error.text().find("proxyconnect"), std::string::npos) << direct.error.text();
    EXPECT_NE(direct.error.text().find("lookup " + host_), std::string::npos)
        << direct.error.text();
  }
}

TEST_F(ProxyTest, HttpsProxyIsVerifiedForItsOwnName) {
  PeerProcess proxy(test_peers::python_peer(
      "connect_proxy.py",
      routed({"--tls-cert", file("proxy.pem"), "--tls-key", file("leaf.key")})));
  for (bool bundle : {true, false}) {
    https::Client client =
        client_with_proxy("https://localhost:" + std::to_string(proxy.port()), bundle);
    auto r = client.exchange(post(target_url("/echo")), ctx_for(5s));
    ASSERT_TRUE(r.ok()) << r.error.text();
    EXPECT_EQ(r.value.status, 200);
  }
  // The bundle holds another CA: the proxy's own certificate fails.
  env_proxy_.set("HTTPS_PROXY", "https://localhost:" + std::to_string(proxy.port()));
  https::Client other(
      https::ClientOptions{&env_proxy_, https::RootSet::from_pem(read_file(file("ca2.pem")))});
  auto r = other.exchange(post(target_url("/echo")), ctx_for(5s));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(
      r.error.text().find(": proxyconnect tcp: x509: certificate signed by unknown authority"),
      std::string::npos)
      << r.error.text();
}

TEST_F(ProxyTest, Socks5AsksForTheTargetByName) {
  PeerProcess proxy(test_peers::python_peer("socks5_proxy.py", routed({"--auth", "user:pw"})));
  https::Client client =
      client_with_proxy("socks5://user:pw@127.0.0.1:" + std::to_string(proxy.port()));
  auto r = client.exchange(post(target_url("/echo")), ctx_for(5s));
  ASSERT_TRUE(r.ok()) << r.error.text();
  Json socks = Json::parse(*proxy.next_record("SOCKS", 5s));
  EXPECT_EQ(socks["atyp"].str(), "domain");
  EXPECT_EQ(socks["host"].str(), host_);
  EXPECT_EQ(socks["user"].str(), "user");
  EXPECT_TRUE(socks["auth_ok"].boolean());
}

// The greeting offers no authentication, and user name and password only
// when the proxy URL carries them: a proxy that would choose another method
// (GSS-API here) is never offered one.
TEST_F(ProxyTest, Socks5GreetingOffersOnlyWhatTheUrlCarries) {
  struct Case {
    std::vector<std::string> args;
    std::string user_info;
    std::string greeting;
    int method;
  };
  const Case cases[] = {
      {{"--prefer", "1"}, "", "050100", 0},
      {{"--prefer", "1", "--auth", "user:pw"}, "user:pw@", "05020002", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.greeting);
    PeerProcess proxy(test_peers::python_peer("socks5_proxy.py", routed(c.args)));
    https::Client client =
        client_with_proxy("socks5://" + c.user_info + "127.0.0.1:" + std::to_string(proxy.port()));
    auto r = client.exchange(post(target_url("/echo")), ctx_for(5s));
    EXPECT_TRUE(r.ok()) << r.error.text();
    Json socks = Json::parse(*proxy.next_record("SOCKS", 5s));
    EXPECT_EQ(socks["greeting"].str(), c.greeting);
    EXPECT_EQ(socks["method"].integer(), c.method);
  }
}

// A common name that is not a host name is named in the failure, over a
// real handshake: the proxy reaches the target under that name, which no
// resolver would.
TEST_F(ProxyTest, InvalidCommonNameOverAHandshake) {
  auto target = tls_peer("badcn.pem");
  std::string name = "-badcn.invalid";
  std::string port = std::to_string(target->port());
  PeerProcess proxy(test_peers::python_peer("connect_proxy.py",
                                            {"--map=" + name + ":" + port + "=127.0.0.1:" + port}));
  https::Client client = client_with_proxy("http://127.0.0.1:" + std::to_string(proxy.port()));
  std::string u = url(*target, "/echo", name);
  auto r = client.exchange(post(u), ctx_for(5s));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.text(), "Post " + u + ": x509: Common Name is not a valid hostname: " + name);
}

}  // namespace

#include "https_client/redirect.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "https_client/failure.h"

namespace {

using https::Answer;
using https::Header;
using https::Headers;
using https::Request;

struct Reply {
  int status;
  std::optional<std::string> location;  // none: no Location header
};

// Answers from a script, the last reply repeating, and keeps every request.
struct FakeServer {
  std::vector<Reply> script;
  std::vector<Request> seen;

  https::SendOne sender() {
    return [this](const Request& r, const core::ContextPtr&) {
      seen.push_back(r);
      const Reply& reply = script[std::min(seen.size(), script.size()) - 1];
      Answer a;
      a.status = reply.status;
      a.body = "answer " + std::to_string(seen.size());
      if (reply.location) a.headers.push_back({"Location", *reply.location});
      return core::Result<Answer>{a, {}};
    };
  }
};

std::optional<std::string> header(const Request& r, std::string_view name) {
  auto v = https::find_header(r.headers, name);
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

Request post(std::string url) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = {{"Content-Type", "application/x-amz-json-1.0"},
               {"Content-Length", "2"},
               {"X-Amz-Target", "AWSStepFunctions.StartExecution"},
               {"Authorization", "AWS4-HMAC-SHA256 Credential=..."}};
  r.body = std::make_shared<const std::string>("{}");
  return r;
}

TEST(FollowRedirects, MethodAndBodyByStatus) {
  struct Case {
    std::string method;
    int status;
    std::string want_method;
    bool keeps_body;
  } cases[] = {
      {"POST", 301, "GET", false}, {"POST", 302, "GET", false},  {"POST", 303, "GET", false},
      {"PUT", 302, "GET", false},  {"HEAD", 301, "HEAD", false}, {"HEAD", 303, "HEAD", false},
      {"GET", 302, "GET", false},  {"POST", 307, "POST", true},  {"POST", 308, "POST", true},
      {"PUT", 307, "PUT", true},   {"HEAD", 308, "HEAD", true},
  };
  for (const auto& c : cases) {
    FakeServer server{{{c.status, "/next"}, {200, std::nullopt}}, {}};
    Request first = post("https://h.example/start");
    first.method = c.method;
    auto r = https::follow_redirects(first, core::Context::background(), server.sender());
    ASSERT_TRUE(r.ok()) << c.status << ": " << r.error.text();
    EXPECT_EQ(r.value.status, 200);
    EXPECT_EQ(r.value.body, "answer 2");
    ASSERT_EQ(server.seen.size(), 2u);
    const Request& follow = server.seen[1];
    EXPECT_EQ(follow.url, "https://h.example/next");
    EXPECT_EQ(follow.method, c.want_method) << c.method << " " << c.status;
    if (c.keeps_body) {
      ASSERT_TRUE(follow.body);
      EXPECT_EQ(*follow.body, "{}");
      EXPECT_EQ(header(follow, "Content-Length"), "2");
      EXPECT_EQ(header(follow, "Content-Type"), "application/x-amz-json-1.0");
    } else {
      // The body goes, and with it the length that framed it; the other
      // headers of the first request stay, Content-Type among them.
      EXPECT_FALSE(follow.body) << c.status;
      EXPECT_EQ(header(follow, "Content-Length"), std::nullopt);
      EXPECT_EQ(header(follow, "Content-Type"), "application/x-amz-json-1.0");
    }
    EXPECT_EQ(header(follow, "X-Amz-Target"), "AWSStepFunctions.StartExecution");
  }
}

// A request that must bypass proxies does so on every follow-up too.
TEST(FollowRedirects, FollowUpsKeepTheDirectFlag) {
  for (bool direct : {false, true}) {
    FakeServer server{{{302, "/a"}, {307, "/b"}, {200, std::nullopt}}, {}};
    Request first = post("http://169.254.170.2/start");
    first.direct = direct;
    ASSERT_TRUE(https::follow_redirects(first, core::Context::background(), server.sender()).ok());
    ASSERT_EQ(server.seen.size(), 3u);
    for (const Request& r : server.seen) EXPECT_EQ(r.direct, direct) << r.url;
  }
}

// A 307 after a 302 keeps what the 302 made of the request: no body comes back.
TEST(FollowRedirects, BodyOnceDroppedStaysDropped) {
  FakeServer server{{{302, "/a"}, {307, "/b"}, {200, std::nullopt}}, {}};
  auto r =
      https::follow_redirects(post("https://h/"), core::Context::background(), server.sender());
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(server.seen.size(), 3u);
  EXPECT_EQ(server.seen[2].method, "GET");
  EXPECT_FALSE(server.seen[2].body);
  EXPECT_EQ(header(server.seen[2], "Content-Length"), std::nullopt);
}

TEST(FollowRedirects, StatusesThatEndTheExchange) {
  for (int status : {200, 204, 300, 304, 305, 306, 400, 404, 500}) {
    FakeServer server{{{status, "https://elsewhere/"}}, {}};
    auto r =
        https::follow_redirects(post("https://h/"), core::Context::background(), server.sender());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value.status, status);
    EXPECT_EQ(server.seen.size(), 1u) << status;
  }
  // 307 and 308 without a location are the answer.
  for (auto location : {std::optional<std::string>(), std::optional<std::string>("")}) {
    for (int status : {307, 308}) {
      FakeServer server{{{status, location}}, {}};
      auto r =
          https::follow_redirects(post("https://h/"), core::Context::background(), server.sender());
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r.value.status, status);
      EXPECT_EQ(server.seen.size(), 1u);
    }
  }
}

struct FailureCase {
  const char* name;
  std::vector<Reply> script;
  std::string cause;
  std::string url;  // the request the failure names
  std::size_t sent;
};

TEST(FollowRedirects, FailureTexts) {
  std::vector<Reply> ten_redirects(10, Reply{302, "/again"});
  std::vector<Reply> nine_then_missing(9, Reply{307, "/again"});
  nine_then_missing.push_back({301, std::nullopt});
  FailureCase cases[] = {
      {"missing location 301",
       {{301, std::nullopt}},
       "301 response missing Location header",
       "https://h.example/start",
       1},
      {"empty location 302",
       {{302, ""}},
       "302 response missing Location header",
       "https://h.example/start",
       1},
      {"missing location 303 on the second request",
       {{302, "/two"}, {303, std::nullopt}},
       "303 response missing Location header",
       "https://h.example/two",
       2},
      {"unreadable location",
       {{302, "http://a b/"}},
       "failed to parse Location header \"http://a b/\": parse \"http://a b/\": invalid character "
       "\" \" in host name",
       "https://h.example/start",
       1},
      {"unreadable location quoted",
       {{308, "/x\"y%zz"}},
       "failed to parse Location header \"/x\\\"y%zz\": parse \"/x\\\"y%zz\": invalid URL escape "
       "\"%zz\"",
       "https://h.example/start",
       1},
      {"limit", ten_redirects, "stopped after 10 redirects", "https://h.example/again", 10},
      {"limit names the refused request with its password hidden",
       {{302, "/a"}, {302, "https://u:secret@other.example/b"}, {302, "c"}},
       "stopped after 10 redirects",
       "https://u:***@other.example/c",
       10},
      {"missing location at the limit", nine_then_missing, "301 response missing Location header",
       "https://h.example/again", 10},
  };
  for (const auto& c : cases) {
    FakeServer server{c.script, {}};
    auto r = https::follow_redirects(post("https://h.example/start"), core::Context::background(),
                                     server.sender());
    ASSERT_FALSE(r.ok()) << c.name;
    const auto* failure = r.error.as<https::TransportFailure>();
    ASSERT_NE(failure, nullptr) << c.name;
    EXPECT_EQ(failure->cause().text(), c.cause) << c.name;
    EXPECT_EQ(failure->cause().type_name(), "Error") << c.name;
    EXPECT_EQ(failure->url(), c.url) << c.name;
    EXPECT_EQ(r.error.text(), "Post " + c.url + ": " + c.cause) << c.name;
    EXPECT_FALSE(r.error.temporary()) << c.name;
    EXPECT_EQ(server.seen.size(), c.sent) << c.name;
  }
}

TEST(FollowRedirects, TenRequestsMayBeSent) {
  std::vector<Reply> script(9, Reply{308, "/again"});
  script.push_back({200, std::nullopt});
  FakeServer server{script, {}};
  auto r =
      https::follow_redirects(post("https://h/"), core::Context::background(), server.sender());
  ASSERT_TRUE(r.ok()) << r.error.text();
  EXPECT_EQ(server.seen.size(), 10u);
  EXPECT_EQ(r.value.body, "answer 10");
}

// Each location is read relative to the URL of the request that got it.
TEST(FollowRedirects, LocationsResolveAgainstTheRedirectingRequest) {
  FakeServer server{{{302, "b/c?x=1"},
                     {302, "../d"},
                     {302, "//other.example:8443/e/f"},
                     {302, "?g"},
                     {302, "http://third.example/h#frag"},
                     {302, "/i j"},
                     {200, std::nullopt}},
                    {}};
  auto r = https::follow_redirects(post("https://h.example/a/start"), core::Context::background(),
                                   server.sender());
  ASSERT_TRUE(r.ok());
  std::vector<std::string> urls;
  for (const auto& req : server.seen) urls.push_back(req.url);
  EXPECT_EQ(urls, (std::vector<std::string>{
                      "https://h.example/a/start",
                      "https://h.example/a/b/c?x=1",
                      "https://h.example/a/d",
                      "https://other.example:8443/e/f",
                      "https://other.example:8443/e/f?g",
                      "http://third.example/h#frag",
                      "http://third.example/i%20j",
                  }));
}

TEST(FollowRedirects, CredentialHeadersTravelOnlyToTheSameHostOrASubdomain) {
  struct Case {
    std::string from;
    std::string location;
    bool kept;
  } cases[] = {
      {"https://h.example/", "/next", true},
      {"https://h.example/", "https://H.Example/next", true},
      {"https://h.example/", "https://h.example:443/next", true},
      {"https://h.example/", "https://sub.h.example/next", true},
      {"https://h.example/", "https://a.b.h.example/next", true},
      {"https://h.example:8443/", "https://sub.h.example:8443/", true},
      {"https://h.example/", "https://other.example/next", false},
      {"https://h.example/", "https://xh.example/next", false},
      {"https://sub.h.example/", "https://h.example/next", false},
      {"https://h.example/", "https://h.example:8443/next", false},
      {"https://h.example/", "https://sub.h.example:8443/next", false},
      {"https://h.example/", "http://h.example/next", false},
      {"http://h.example:443/", "https://h.example/next", true},
      {"https://10.0.0.1/", "https://10.0.0.1/next", true},
      {"https://0.0.1/", "https://10.0.0.1/next", false},
  };
  for (const auto& c : cases) {
    FakeServer server{{{307, c.location}, {200, std::nullopt}}, {}};
    Request first = post(c.from);
    first.headers.push_back({"www-authenticate", "Basic"});
    first.headers.push_back({"Cookie", "a=1"});
    first.headers.push_back({"Cookie2", "b=2"});
    auto r = https::follow_redirects(first, core::Context::background(), server.sender());
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(server.seen.size(), 2u);
    const Request& follow = server.seen[1];
    for (auto name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) {
      EXPECT_EQ(header(follow, name).has_value(), c.kept)
          << name << " " << c.from << " -> " << c.location;
    }
    EXPECT_EQ(header(follow, "X-Amz-Target"), "AWSStepFunctions.StartExecution");
  }
}

// Each hop is judged against the request that got the redirect, and once a
// hop has dropped the credentials they stay dropped: the first request's
// credentials never reach a host they were not meant for, also when that
// host then redirects to itself.
TEST(FollowRedirects, CredentialsAcrossSeveralHops) {
  struct Case {
    std::vector<std::string> locations;
    std::vector<bool> kept;  // per follow-up
  } cases[] = {
      {{"/a", "/b"}, {true, true}},
      {{"https://sub.h.example/a", "https://sub.h.example/b"}, {true, true}},
      {{"https://sub.h.example/a", "https://h.example/b"}, {true, false}},
      {{"/a", "https://other.example/b"}, {true, false}},
      {{"https://other.example/a", "https://h.example/b"}, {false, false}},
      {{"https://other.example/a", "https://other.example/b"}, {false, false}},
      {{"https://other.example/a", "https://sub.other.example/b"}, {false, false}},
      {{"https://h.example:8443/a", "https://h.example/b"}, {false, false}},
  };
  for (const auto& c : cases) {
    FakeServer server;
    for (const auto& l : c.locations) server.script.push_back({307, l});
    server.script.push_back({200, std::nullopt});
    Request first = post("https://h.example/");
    first.headers.push_back({"Cookie", "a=1"});
    auto r = https::follow_redirects(first, core::Context::background(), server.sender());
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(server.seen.size(), c.kept.size() + 1);
    for (std::size_t i = 0; i < c.kept.size(); ++i) {
      SCOPED_TRACE(c.locations[0] + " then " + server.seen[i + 1].url);
      EXPECT_EQ(header(server.seen[i + 1], "Authorization").has_value(), c.kept[i]);
      EXPECT_EQ(header(server.seen[i + 1], "Cookie").has_value(), c.kept[i]);
      EXPECT_EQ(header(server.seen[i + 1], "X-Amz-Target"), "AWSStepFunctions.StartExecution");
    }
  }
}

TEST(FollowRedirects, Referer) {
  struct Case {
    std::string from;
    std::string location;
    std::optional<std::string> referer;
  } cases[] = {
      {"https://h/a?b=c", "/next", "https://h/a?b=c"},
      {"https://h/a", "https://other/", "https://h/a"},
      {"http://h/a", "https://h/", "http://h/a"},
      {"http://h/a", "http://other/", "http://h/a"},
      {"https://h/a", "http://h/", std::nullopt},
      {"https://user:pw@h/a#frag", "/next", "https://h/a#frag"},
      {"https://user@h/a?q#f%20g", "/next", "https://h/a?q#f%20g"},
  };
  for (const auto& c : cases) {
    FakeServer server{{{302, c.location}, {200, std::nullopt}}, {}};
    Request first = post(c.from);
    first.headers.push_back({"Referer", "https://caller/"});
    auto r = https::follow_redirects(first, core::Context::background(), server.sender());
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(server.seen.size(), 2u);
    EXPECT_EQ(header(server.seen[1], "Referer"), c.referer) << c.from << " -> " << c.location;
  }
  // Each hop names the one before it.
  FakeServer server{{{302, "/b"}, {302, "/c"}, {200, std::nullopt}}, {}};
  auto r =
      https::follow_redirects(post("https://h/a"), core::Context::background(), server.sender());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(header(server.seen[2], "Referer"), "https://h/b");
}

TEST(FollowRedirects, HostOverrideStaysOnTheFirstHost) {
  struct Case {
    std::vector<Reply> script;
    std::vector<std::optional<std::string>> host;  // per follow-up
  } cases[] = {
      {{{302, "/next"}, {200, std::nullopt}}, {"front.example"}},
      {{{302, "https://127.0.0.1:8443/x"}, {200, std::nullopt}}, {"front.example"}},
      {{{302, "https://other/"}, {200, std::nullopt}}, {std::nullopt}},
      {{{302, "https://127.0.0.1/"}, {200, std::nullopt}}, {std::nullopt}},
      {{{302, "https://other/"}, {302, "https://127.0.0.1:8443/back"}, {200, std::nullopt}},
       {std::nullopt, "front.example"}},
  };
  for (const auto& c : cases) {
    FakeServer server{c.script, {}};
    Request first = post("https://127.0.0.1:8443/start");
    first.headers.push_back({"Host", "front.example"});
    auto r = https::follow_redirects(first, core::Context::background(), server.sender());
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(server.seen.size(), c.host.size() + 1);
    for (std::size_t i = 0; i < c.host.size(); ++i) {
      EXPECT_EQ(header(server.seen[i + 1], "Host"), c.host[i]) << server.seen[i + 1].url;
    }
  }
}

TEST(FollowRedirects, ContextEndingBetweenRequests) {
  auto ctx = core::Context::with_cancel(core::Context::background());
  int calls = 0;
  https::SendOne send = [&](const Request&, const core::ContextPtr& c) {
    ++calls;
    c->cancel();  // the context ends while the redirect answer comes in
    Answer a;
    a.status = 302;
    a.headers = {{"Location", "/next"}};
    return core::Result<Answer>{a, {}};
  };
  auto r = https::follow_redirects(post("https://h/start"), ctx, send);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r.error.text(), "Post https://h/next: context canceled");
  const auto* failure = r.error.as<https::TransportFailure>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->cause().text(), "context canceled");
  EXPECT_FALSE(failure->reports_temporary());

  auto expired = core::Context::with_deadline(core::Context::Clock::now());
  calls = 0;
  r = https::follow_redirects(post("https://h/start"), expired, send);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(r.error.text(), "Post https://h/start: context deadline exceeded");
  EXPECT_TRUE(r.error.temporary());
  EXPECT_TRUE(r.error.timeout());
}

TEST(FollowRedirects, SendFailuresNameTheRequestConcerned) {
  struct Case {
    const char* name;
    core::Error cause;
    bool temporary;
  } cases[] = {
      {"net error", https::NetError::syscall("dial", "10.0.0.1:443", "connect", ECONNREFUSED),
       false},
      {"timeout", https::NetError::io_timeout("dial", "10.0.0.1:443"), true},
      // A sender that already wraps its failure is not wrapped twice.
      {"already wrapped",
       core::Error(std::make_shared<https::TransportFailure>(
           "GET", "https://whatever/", https::NetError::io_timeout("dial", "10.0.0.1:443"))),
       true},
  };
  for (const auto& c : cases) {
    int calls = 0;
    https::SendOne send = [&](const Request&, const core::ContextPtr&) {
      if (++calls == 2) return core::fail<Answer>(c.cause);
      Answer a;
      a.status = 307;
      a.headers = {{"Location", "https://u:pw@second.example/x"}};
      return core::Result<Answer>{a, {}};
    };
    auto r = https::follow_redirects(post("https://h/start"), core::Context::background(), send);
    ASSERT_FALSE(r.ok());
    const auto* failure = r.error.as<https::TransportFailure>();
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->method(), "POST") << c.name;
    EXPECT_EQ(failure->url(), "https://u:***@second.example/x") << c.name;
    EXPECT_EQ(failure->cause().as<https::TransportFailure>(), nullptr) << c.name;
    EXPECT_TRUE(failure->cause().text().starts_with("dial tcp 10.0.0.1:443: ")) << c.name;
    EXPECT_EQ(r.error.temporary(), c.temporary) << c.name;
    EXPECT_EQ(r.error.timeout(), c.temporary) << c.name;
  }
  // The first request's URL is named as given.
  https::SendOne refuse = [](const Request&, const core::ContextPtr&) {
    return core::fail<Answer>(core::make_error("x509: certificate signed by unknown authority"));
  };
  auto r = https::follow_redirects(post("https://H.example:443/a%2Fb"), core::Context::background(),
                                   refuse);
  EXPECT_EQ(r.error.text(),
            "Post https://H.example:443/a%2Fb: x509: certificate signed by unknown authority");
}

}  // namespace

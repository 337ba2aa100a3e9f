/*
 * Drives each remote credential source (STS web identity, STS AssumeRole, container endpoint,
 * instance metadata), the caching Credentials wrapper and the default chain against FakeTransport,
 * a scripted transport that records every request. Each test queues answers, failures or hangs in
 * the order the source will send requests, including retries, then calls fetch() or get(). It
 * checks the result and the recorded method, URL, headers and form body. deps_with supplies a
 * non-owning transport and a fixed clock, so generated session names and expiry arithmetic repeat
 * exactly, and error texts are compared exactly and checked for leaked secrets.
 */
#include "aws_client/config/credential_sources.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "aws_client/base/errors.h"
#include "aws_client/base/headers.h"
#include "aws_client/base/user_agent.h"
#include "aws_client/config/sts.h"
#include "https_client/failure.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// A transport that answers from a script and keeps every request.
class FakeTransport final : public https::Transport {
 public:
  using Handler =
      std::function<core::Result<https::Answer>(const https::Request&, const core::ContextPtr&)>;
  // Handlers are consumed first-in first-out, one per exchange. A script must therefore match the
  // source's request order, with one entry for every retry.
  void push(Handler h) { script_.push_back(std::move(h)); }
  // Captures by value, so the handler stays valid after the arguments are gone, and returns an
  // answer with an empty error.
  void answer(int status, std::string body, https::Headers headers = {}) {
    push([=](const https::Request&, const core::ContextPtr&) {
      https::Answer a;
      a.status = status;
      a.body = body;
      a.headers = headers;
      return core::Result<https::Answer>{a, {}};
    });
  }
  // Wraps e in a TransportFailure carrying the request's method and URL, which produces texts such
  // as "Get <url>: ...".
  void fail(core::Error e) {
    push([=](const https::Request& r, const core::ContextPtr&) {
      return core::fail<https::Answer>(
          core::Error(std::make_shared<https::TransportFailure>(r.method, r.url, e)));
    });
  }
  // Waits for the exchange's own deadline, as an endpoint that never answers.
  void hang() {
    // Sixty seconds is far beyond any bound used here. Only the source's own deadline ends the
    // wait, and ctx->err() then reports "context deadline exceeded".
    push([](const https::Request& r, const core::ContextPtr& ctx) {
      ctx->wait_until(core::Context::Clock::now() + 60s);
      return core::fail<https::Answer>(
          core::Error(std::make_shared<https::TransportFailure>(r.method, r.url, ctx->err())));
    });
  }

  // Records the request and pops a handler under the lock, then runs the handler outside it so
  // that a hanging handler does not block other exchanges. An empty script reports a test failure
  // instead of waiting.
  core::Result<https::Answer> exchange(const https::Request& req,
                                       const core::ContextPtr& ctx) override {
    Handler h;
    {
      std::lock_guard lock(mu_);
      requests.push_back(req);
      if (script_.empty()) {
        ADD_FAILURE() << "unexpected request " << req.method << " " << req.url;
        return core::fail<https::Answer>(core::make_error("unexpected request"));
      }
      h = std::move(script_.front());
      script_.pop_front();
    }
    return h(req, ctx);
  }

  // Appended under mu_ but read by the tests without the lock, which is done only after fetch or
  // get has returned.
  std::vector<https::Request> requests;

 private:
  std::mutex mu_;
  std::deque<Handler> script_;
};

std::string header(const https::Request& r, std::string_view name) {
  auto v = https::find_header(r.headers, name);
  return v ? std::string(*v) : std::string("<none>");
}

// Each exchange that hangs ends after 200 ms; the whole fetch has room to
// spare on a loaded machine, where the scripted answers still come at once.
const aws::FetchBounds kQuick{200ms, 2, 1ms, 30s};

// The no-op deleter lets the shared_ptr point at the caller's FakeTransport without owning it, so
// the transport must outlive the deps. The fixed clock of 1765737000 seconds reappears in
// nanoseconds in generated session names.
aws::FetchDeps deps_with(FakeTransport& t) {
  aws::FetchDeps d;
  d.transport = std::shared_ptr<https::Transport>(&t, [](https::Transport*) {});
  d.now = [] { return aws::Clock::from_time_t(1765737000); };
  return d;
}

// An empty region gives the global URL signed as us-east-1. In the table, legacy style keeps the
// global URL for eu-west-1 and us-east-1 but goes regional for af-south-1, and unset goes regional
// for eu-south-1. China regions use the .amazonaws.com.cn suffix, and the signing region always
// matches the chosen URL.
TEST(Sts, Endpoints) {
  struct Case {
    const char* region;
    aws::EndpointStyle style;
    const char* url;
    const char* signing;
  } cases[] = {
      {"", aws::EndpointStyle::legacy, "https://sts.amazonaws.com/", "us-east-1"},
      {"", aws::EndpointStyle::regional, "https://sts.amazonaws.com/", "us-east-1"},
      {"eu-west-1", aws::EndpointStyle::legacy, "https://sts.amazonaws.com/", "us-east-1"},
      {"us-east-1", aws::EndpointStyle::legacy, "https://sts.amazonaws.com/", "us-east-1"},
      {"eu-west-1", aws::EndpointStyle::regional, "https://sts.eu-west-1.amazonaws.com/",
       "eu-west-1"},
      {"af-south-1", aws::EndpointStyle::legacy, "https://sts.af-south-1.amazonaws.com/",
       "af-south-1"},
      {"eu-south-1", aws::EndpointStyle::unset, "https://sts.eu-south-1.amazonaws.com/",
       "eu-south-1"},
      {"cn-north-1", aws::EndpointStyle::legacy, "https://sts.cn-north-1.amazonaws.com.cn/",
       "cn-north-1"},
      {"us-gov-west-1", aws::EndpointStyle::legacy, "https://sts.us-gov-west-1.amazonaws.com/",
       "us-gov-west-1"},
  };
  for (const auto& c : cases) {
    auto e = aws::sts_endpoint(c.region, c.style);
    EXPECT_EQ(e.url, c.url) << c.region;
    EXPECT_EQ(e.signing_region, c.signing) << c.region;
  }
  // ':', '/', ' ' and '+' are percent-encoded and '~' is left as is. A space becomes %20, not '+'.
  EXPECT_EQ(aws::form_escape("arn:aws:iam::1:role/a b+c~"),
            "arn%3Aaws%3Aiam%3A%3A1%3Arole%2Fa%20b%2Bc~");
}

// Its Expiration of 2030-01-01T00:00:00Z is the instant from_time_t(1893456000) that the tests
// assert.
const std::string kWebOk =
    "<AssumeRoleWithWebIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
    "<AssumeRoleWithWebIdentityResult><Credentials><AccessKeyId>ASIAWEB</AccessKeyId>"
    "<SecretAccessKey>web-secret</SecretAccessKey><SessionToken>web-token</SessionToken>"
    "<Expiration>2030-01-01T00:00:00Z</Expiration></Credentials>"
    "</AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>";

// The token file is read on every fetch and its trailing newline is trimmed ("first-token\n"
// becomes first-token). The request is an unsigned POST whose form parameters come in a fixed
// order.
TEST(WebIdentity, FetchesWithTheTokenReadAtEachFetch) {
  aws_test::TempDir dir;
  std::string token = dir.write("token", "first-token\n");
  FakeTransport t;
  aws::WebIdentitySource s("arn:aws:iam::1:role/web", "sess", token,
                           {"eu-west-1", aws::EndpointStyle::regional}, deps_with(t));
  s.set_bounds(kQuick);
  t.answer(200, kWebOk);
  auto r = s.fetch();
  ASSERT_TRUE(r.ok()) << r.error.text();
  EXPECT_EQ(r.value.value.access_key_id, "ASIAWEB");
  EXPECT_EQ(r.value.value.session_token, "web-token");
  // The STS expiry is used as given. Unlike the container and instance-metadata sources, no
  // five-minute margin is taken off.
  EXPECT_EQ(r.value.expires_at, aws::Clock::from_time_t(1893456000));
  ASSERT_EQ(t.requests.size(), 1u);
  const auto& req = t.requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "https://sts.eu-west-1.amazonaws.com/");
  EXPECT_EQ(header(req, "Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_EQ(header(req, "Authorization"), "<none>");
  EXPECT_EQ(*req.body,
            "Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A1"
            "%3Arole%2Fweb&RoleSessionName=sess&WebIdentityToken=first-token");

  // Rewriting the file between fetches shows that the token is not cached.
  dir.write("token", "second-token");
  t.answer(200, kWebOk);
  ASSERT_TRUE(s.fetch().ok());
  EXPECT_NE(t.requests[1].body->find("WebIdentityToken=second-token"), std::string::npos);
}

TEST(WebIdentity, Failures) {
  aws_test::TempDir dir;
  std::string token = dir.write("token", "tok");
  FakeTransport t;
  aws::WebIdentitySource s("arn:r", "", token, {"", aws::EndpointStyle::legacy}, deps_with(t));
  s.set_bounds(kQuick);

  t.answer(400,
           "<ErrorResponse><Error><Type>Sender</Type><Code>InvalidIdentityToken</Code><Message>"
           "bad token</Message></Error><RequestId>r1</RequestId></ErrorResponse>");
  auto r = s.fetch();
  // The STS error is kept whole as the cause under a WebIdentityErr wrapper.
  EXPECT_EQ(r.error.text(),
            "WebIdentityErr: failed to retrieve credentials\ncaused by: InvalidIdentityToken: bad "
            "token\n\tstatus code: 400, request id: r1");
  // No session name configured: one is generated.
  EXPECT_NE(t.requests.back().body->find("RoleSessionName=sfn-starter-1765737000000000000"),
            std::string::npos);
  // An empty region with legacy style uses the global endpoint.
  EXPECT_EQ(t.requests.back().url, "https://sts.amazonaws.com/");

  // A temporary failure, then throttling, then success: three tries.
  aws::WebIdentitySource three("arn:r", "s", token, {}, deps_with(t));
  // These bounds allow three tries. The dial timeout and the IDPCommunicationError answer are both
  // retried, each using up one scripted handler before the success.
  three.set_bounds({200ms, 3, 1ms, 30s});
  t.fail(https::NetError::io_timeout("dial", "1.2.3.4:443"));
  t.answer(400, "<ErrorResponse><Error><Code>IDPCommunicationError</Code></Error></ErrorResponse>");
  t.answer(200, kWebOk);
  EXPECT_TRUE(three.fetch().ok());

  // An endpoint that never answers ends within the bounds.
  t.hang();
  t.hang();
  auto start = std::chrono::steady_clock::now();
  auto h = s.fetch();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // the hang would take 60 s
  EXPECT_EQ(h.error.text(),
            "WebIdentityErr: failed to retrieve credentials\ncaused by: RequestError: send "
            "request failed\ncaused by: Post https://sts.amazonaws.com/: context deadline "
            "exceeded");

  // The path is quoted, and the OS's message after "open " varies, hence the starts-with check.
  aws::WebIdentitySource missing("arn:r", "s", dir / "nope", {}, deps_with(t));
  EXPECT_EQ(
      missing.fetch().error.text().rfind(
          "WebIdentityErr: unable to read file at " + (dir / "nope") + "\ncaused by: open ", 0),
      0u);

  // Built without deps, so there is no transport. fetch still returns a WebIdentityErr.
  aws::WebIdentitySource no_transport("arn:r", "s", token, {});
  EXPECT_EQ(aws::error_code(no_transport.fetch().error), "WebIdentityErr");
}

// A signer that marks the request with the key it was given.
aws::SignFn fake_signer(std::vector<std::string>* regions) {
  // Records "service/region" for each signing and adds an Authorization header naming the signing
  // key, so tests can see which credentials signed which try. An empty Error means success.
  return [regions](https::Request& req, const aws::CredentialsValue& c, std::string_view service,
                   std::string_view region, aws::Clock::time_point) {
    regions->push_back(std::string(service) + "/" + std::string(region));
    req.headers.push_back({"Authorization", "signed-by " + c.access_key_id});
    return core::Error{};
  };
}

// Counts fetches so tests can see when the wrapping Credentials fetches the base again. The value
// has no expiry, so it stays cached until marked stale.
class CountingStatic final : public aws::CredentialSource {
 public:
  core::Result<aws::FetchedCredentials> fetch() override {
    ++fetches;
    return {{{"AKIDBASE", "base-secret", ""}, std::nullopt}, {}};
  }
  bool may_block() const override { return false; }
  std::string_view name() const override { return "Counting"; }
  int fetches = 0;
};

// The base credentials sign for service sts in the configured STS region. Defaults are
// DurationSeconds=900 and a session name built from the fixed clock in nanoseconds, with
// ExternalId appended last.
TEST(AssumeRole, SignedRequestAndParameters) {
  FakeTransport t;
  std::vector<std::string> signed_for;
  auto base_src = std::make_shared<CountingStatic>();
  auto base = std::make_shared<aws::Credentials>(base_src);
  aws::AssumeRoleSource::Settings st;
  st.role_arn = "arn:aws:iam::1:role/target";
  st.external_id = "ext-1";
  st.sts = {"eu-central-1", aws::EndpointStyle::regional};
  aws::FetchDeps d = deps_with(t);
  d.sign = fake_signer(&signed_for);
  aws::AssumeRoleSource s(base, st, d);
  s.set_bounds(kQuick);
  t.answer(200,
           "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>ASIAROLE"
           "</AccessKeyId><SecretAccessKey>rs</SecretAccessKey><SessionToken>rt</SessionToken>"
           "<Expiration>2030-01-01T00:00:00Z</Expiration></Credentials></AssumeRoleResult>"
           "</AssumeRoleResponse>");
  auto r = s.fetch();
  ASSERT_TRUE(r.ok()) << r.error.text();
  EXPECT_EQ(r.value.value.access_key_id, "ASIAROLE");
  EXPECT_EQ(r.value.expires_at, aws::Clock::from_time_t(1893456000));
  EXPECT_EQ(signed_for, std::vector<std::string>{"sts/eu-central-1"});
  const auto& req = t.requests[0];
  EXPECT_EQ(req.url, "https://sts.eu-central-1.amazonaws.com/");
  EXPECT_EQ(header(req, "Authorization"), "signed-by AKIDBASE");
  EXPECT_EQ(
      *req.body,
      "Action=AssumeRole&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A1%3Arole%2Ftarget"
      "&RoleSessionName=sfn-starter-1765737000000000000&DurationSeconds=900&ExternalId=ext-1");

  // A configured duration and session name.
  st.duration = 3600s;
  // The 500 answer queued next is retried, and the retry is signed again, so signed_for grows from
  // 1 to 3.
  st.session_name = "mine";
  aws::AssumeRoleSource s2(base, st, d);
  t.answer(500, "");  // tried again: signed anew
  t.answer(403,
           "<ErrorResponse><Error><Code>AccessDenied</Code><Message>not allowed</Message>"
           "</Error><RequestId>r2</RequestId></ErrorResponse>");
  auto denied = s2.fetch();
  // Unlike the web-identity source, the STS error comes back unwrapped.
  EXPECT_EQ(denied.error.text(), "AccessDenied: not allowed\n\tstatus code: 403, request id: r2");
  EXPECT_NE(t.requests.back().body->find("RoleSessionName=mine&DurationSeconds=3600"),
            std::string::npos);
  EXPECT_EQ(signed_for.size(), 3u);
  EXPECT_EQ(base_src->fetches, 1);  // the base value stays cached

  // Base credentials that STS calls expired are fetched anew.
  t.answer(403,
           "<ErrorResponse><Error><Code>ExpiredToken</Code><Message>old</Message></Error>"
           "</ErrorResponse>");
  // ExpiredToken is not retried within the call; the following fetch gets the base again. A retry
  // inside this call would use up the AccessDenied answer, and the second fetch would then hit an
  // empty script.
  EXPECT_FALSE(s2.fetch().ok());
  t.answer(403, "<ErrorResponse><Error><Code>AccessDenied</Code></Error></ErrorResponse>");
  EXPECT_FALSE(s2.fetch().ok());
  EXPECT_EQ(base_src->fetches, 2);
}

// A failing base source returns its own error unwrapped, and no STS request is sent.
TEST(AssumeRole, BaseFailureIsReturned) {
  FakeTransport t;
  std::vector<std::string> signed_for;
  aws::FetchDeps d = deps_with(t);
  d.sign = fake_signer(&signed_for);
  auto base = std::make_shared<aws::Credentials>(
      std::make_shared<aws::StaticSource>(aws::CredentialsValue{}, "EnvConfigCredentials"));
  aws::AssumeRoleSource s(base, {"arn:r", "", "", std::nullopt, {}}, d);
  EXPECT_EQ(s.fetch().error.text(), "EmptyStaticCreds: static credentials are empty");
  EXPECT_TRUE(t.requests.empty());
}

// Sends a GET to the URL exactly as configured, with the authorization value passed through
// verbatim.
TEST(Container, Fetch) {
  FakeTransport t;
  aws::ContainerSource s("http://169.254.170.2/v2/credentials/abc", "Bearer s3cr3t-auth",
                         deps_with(t));
  s.set_bounds(kQuick);
  t.answer(
      200,
      R"({"AccessKeyId":"ASIAC","SecretAccessKey":"cs","Token":"ct","Expiration":"2030-01-01T00:00:00Z"})");
  auto r = s.fetch();
  ASSERT_TRUE(r.ok()) << r.error.text();
  EXPECT_EQ(r.value.value.access_key_id, "ASIAC");
  // Fetched again 5 minutes before the credentials expire.
  EXPECT_EQ(r.value.expires_at, aws::Clock::from_time_t(1893456000) - 5min);
  EXPECT_EQ(t.requests[0].method, "GET");
  EXPECT_EQ(t.requests[0].url, "http://169.254.170.2/v2/credentials/abc");
  EXPECT_EQ(header(t.requests[0], "Authorization"), "Bearer s3cr3t-auth");

  // An empty authorization value sends no Authorization header at all.
  aws::ContainerSource anon("http://127.0.0.1:9/creds", "", deps_with(t));
  anon.set_bounds(kQuick);
  t.answer(200, R"({"AccessKeyId":"A","SecretAccessKey":"s"})");
  ASSERT_TRUE(anon.fetch().ok());
  EXPECT_EQ(header(t.requests.back(), "Authorization"), "<none>");
}

// A 4xx JSON error gives "code: message" as the cause. 5xx answers are retried up to the two tries
// and the last status is reported, and a body over 65536 bytes fails before parsing. Connection
// errors keep the URL and the dial detail, and the authorization token never appears in the text.
TEST(Container, Failures) {
  struct Case {
    const char* what;
    std::function<void(FakeTransport&)> script;
    std::string want;
  } cases[] = {
      {"error answer",
       [](FakeTransport& t) {
         t.answer(400, R"({"code":"InvalidToken","message":"token is not valid"})");
       },
       "CredentialsEndpointError: failed to load credentials\ncaused by: InvalidToken: token is "
       "not valid"},
      {"server error twice",
       [](FakeTransport& t) {
         t.answer(500, "oops");
         t.answer(503, "oops");
       },
       "CredentialsEndpointError: failed to load credentials\ncaused by: status 503"},
      {"bad json",
       [](FakeTransport& t) { t.answer(200, R"({"AccessKeyId":"A","SecretAccessKey":"sekrit")"); },
       "CredentialsEndpointError: failed to decode credentials\ncaused by: the answer is not a "
       "credentials object: unexpected end of JSON input"},
      {"huge", [](FakeTransport& t) { t.answer(200, std::string(100000, ' ')); },
       "CredentialsEndpointError: failed to load credentials\ncaused by: the answer's body "
       "exceeds 65536 bytes"},
      {"refused",
       [](FakeTransport& t) {
         t.fail(https::NetError::syscall("dial", "169.254.170.2:80", "connect", ECONNREFUSED));
       },
       "CredentialsEndpointError: failed to load credentials\ncaused by: Get "
       "http://169.254.170.2/c: dial tcp 169.254.170.2:80: connect: connection refused"},
      {"hangs",
       [](FakeTransport& t) {
         t.hang();
         t.hang();
       },
       "CredentialsEndpointError: failed to load credentials\ncaused by: Get "
       "http://169.254.170.2/c: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    FakeTransport t;
    c.script(t);
    aws::ContainerSource s("http://169.254.170.2/c", "Bearer tok-secret", deps_with(t));
    s.set_bounds(kQuick);
    auto r = s.fetch();
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error.text(), c.want) << c.what;
    EXPECT_EQ(r.error.text().find("tok-secret"), std::string::npos);
    EXPECT_EQ(r.error.text().find("sekrit"), std::string::npos);
  }
}

const std::string kImdsCreds =
    R"({"Code":"Success","LastUpdated":"2026-12-14T12:00:00Z","Type":"AWS-HMAC",)"
    R"("AccessKeyId":"ASIAI","SecretAccessKey":"is","Token":"it","Expiration":"2030-01-01T00:00:00Z"})";

// Token flow: a PUT for a session token with a 21600-second TTL header, a GET of the role list,
// then a GET of credentials for the role, its trailing newline trimmed. Both GETs carry the token.
TEST(InstanceMetadata, TokenThenRoleThenCredentials) {
  FakeTransport t;
  aws::InstanceMetadataSource s(false, deps_with(t));
  s.set_bounds(kQuick);
  t.answer(200, "imds-token");
  t.answer(200, "my-role\n");
  t.answer(200, kImdsCreds);
  auto r = s.fetch();
  ASSERT_TRUE(r.ok()) << r.error.text();
  EXPECT_EQ(r.value.value.access_key_id, "ASIAI");
  EXPECT_EQ(r.value.expires_at, aws::Clock::from_time_t(1893456000) - 5min);
  ASSERT_EQ(t.requests.size(), 3u);
  EXPECT_EQ(t.requests[0].method, "PUT");
  EXPECT_EQ(t.requests[0].url, "http://169.254.169.254/latest/api/token");
  EXPECT_EQ(header(t.requests[0], "X-aws-ec2-metadata-token-ttl-seconds"), "21600");
  EXPECT_EQ(t.requests[1].method, "GET");
  EXPECT_EQ(t.requests[1].url, "http://169.254.169.254/latest/meta-data/iam/security-credentials/");
  EXPECT_EQ(header(t.requests[1], "X-aws-ec2-metadata-token"), "imds-token");
  EXPECT_EQ(t.requests[2].url,
            "http://169.254.169.254/latest/meta-data/iam/security-credentials/my-role");
  EXPECT_EQ(header(t.requests[2], "X-aws-ec2-metadata-token"), "imds-token");
}

// Every failure of the token request but a 400 answer falls back to
// requests without a token; a 400 answer ends the fetch.
TEST(InstanceMetadata, TokenFailuresFallBackExceptA400) {
  struct Case {
    const char* what;
    std::function<void(FakeTransport&)> token;  // the token request's tries
    std::size_t token_tries;
  } cases[] = {
      {"400", [](FakeTransport& t) { t.answer(400, ""); }, 1},
      {"401", [](FakeTransport& t) { t.answer(401, ""); }, 1},
      {"403", [](FakeTransport& t) { t.answer(403, ""); }, 1},
      {"404", [](FakeTransport& t) { t.answer(404, ""); }, 1},
      {"405", [](FakeTransport& t) { t.answer(405, ""); }, 1},
      {"500",
       [](FakeTransport& t) {
         t.answer(500, "");
         t.answer(500, "");
       },
       2},
      {"time-out",
       [](FakeTransport& t) {
         t.hang();
         t.hang();
       },
       2},
      {"refused",
       [](FakeTransport& t) {
         t.fail(https::NetError::syscall("dial", "169.254.169.254:80", "connect", ECONNREFUSED));
       },
       1},
  };
  // token_tries is the number of PUTs that each case expects. 500 and timeout use both of kQuick's
  // tries, while other 4xx answers and a refused connection take one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeTransport t;
    aws::InstanceMetadataSource s(false, deps_with(t));
    s.set_bounds(kQuick);
    c.token(t);
    const bool falls_back = std::string_view(c.what) != "400";
    if (falls_back) {
      t.answer(200, "role");
      t.answer(200, kImdsCreds);
    }
    auto r = s.fetch();
    // A case that falls back adds exactly the role-list and credentials GETs. The 400 case stops
    // after its PUT.
    ASSERT_EQ(t.requests.size(), c.token_tries + (falls_back ? 2 : 0));
    for (std::size_t i = 0; i < c.token_tries; ++i) EXPECT_EQ(t.requests[i].method, "PUT");
    if (!falls_back) {
      EXPECT_EQ(r.error.text(),
                "EC2MetadataError: failed to get the metadata session token\ncaused by: status "
                "400");
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error.text();
    EXPECT_EQ(r.value.value.access_key_id, "ASIAI");
    for (std::size_t i = c.token_tries; i < t.requests.size(); ++i) {
      EXPECT_EQ(t.requests[i].method, "GET");
      EXPECT_EQ(header(t.requests[i], "X-aws-ec2-metadata-token"), "<none>");
    }
  }
}

// A 404 or a bare newline for the role list means no role. A credentials answer whose Code is not
// Success fails with "Code: Message". In the last case, the refused token PUT falls back and the
// refused role-list GET then supplies the error, one try each.
TEST(InstanceMetadata, Failures) {
  struct Case {
    const char* what;
    std::function<void(FakeTransport&)> script;
    std::string want;
  } cases[] = {
      {"no role",
       [](FakeTransport& t) {
         t.answer(200, "tok");
         t.answer(404, "");
       },
       "EC2RoleRequestError: no EC2 instance role found\ncaused by: status 404"},
      {"empty role list",
       [](FakeTransport& t) {
         t.answer(200, "tok");
         t.answer(200, "\n");
       },
       "EC2RoleRequestError: no EC2 instance role found\ncaused by: empty EC2 Role list"},
      {"not success",
       [](FakeTransport& t) {
         t.answer(200, "tok");
         t.answer(200, "r");
         t.answer(200, R"({"Code":"AssumeRoleUnauthorizedAccess","Message":"denied"})");
       },
       "EC2RoleRequestError: failed to get r EC2 instance role credentials\ncaused by: "
       "AssumeRoleUnauthorizedAccess: denied"},
      {"bad json",
       [](FakeTransport& t) {
         t.answer(200, "tok");
         t.answer(200, "r");
         t.answer(200, "{");
       },
       "EC2RoleRequestError: failed to get r EC2 instance role credentials\ncaused by: the "
       "answer is not a credentials object: unexpected end of JSON input"},
      {"no token, service down",
       [](FakeTransport& t) {
         t.fail(https::NetError::syscall("dial", "169.254.169.254:80", "connect", ECONNREFUSED));
         t.fail(https::NetError::syscall("dial", "169.254.169.254:80", "connect", ECONNREFUSED));
       },
       "EC2RoleRequestError: no EC2 instance role found\ncaused by: Get "
       "http://169.254.169.254/latest/meta-data/iam/security-credentials/: dial tcp "
       "169.254.169.254:80: connect: connection refused"},
  };
  for (const auto& c : cases) {
    FakeTransport t;
    c.script(t);
    aws::InstanceMetadataSource s(false, deps_with(t));
    s.set_bounds(kQuick);
    auto r = s.fetch();
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error.text(), c.want) << c.what;
  }

  // A disabled source fails without sending any request.
  FakeTransport none;
  aws::InstanceMetadataSource disabled(true, deps_with(none));
  EXPECT_EQ(disabled.fetch().error.text(),
            "EC2MetadataError: access to the instance metadata service is disabled by "
            "AWS_EC2_METADATA_DISABLED");
  EXPECT_TRUE(none.requests.empty());
}

TEST(Refresh, RemoteCredentialsAreFetchedAgainFiveMinutesEarly) {
  FakeTransport t;
  auto now = aws::Clock::from_time_t(1893456000) - 10min;
  aws::FetchDeps d = deps_with(t);
  auto src = std::make_shared<aws::ContainerSource>("http://169.254.170.2/c", "", d);
  src->set_bounds(kQuick);
  // The clock lambda captures now by reference, so advancing now moves the wrapper's clock.
  aws::Credentials creds(src, [&] { return now; });
  std::string body =
      R"({"AccessKeyId":"K1","SecretAccessKey":"s","Expiration":"2030-01-01T00:00:00Z"})";
  t.answer(200, body);
  EXPECT_EQ(creds.get(core::Context::background()).value.access_key_id, "K1");
  now += 4min;  // 6 minutes left: cached
  EXPECT_EQ(creds.get(core::Context::background()).value.access_key_id, "K1");
  EXPECT_EQ(t.requests.size(), 1u);
  // The refresh point is Expiration minus 5 minutes. Starting 10 minutes before the Expiration, +4
  // min is still before it, and a further 1 min 1 s passes it.
  now += 1min + 1s;  // under 5 minutes left: fetched again
  t.answer(200,
           R"({"AccessKeyId":"K2","SecretAccessKey":"s","Expiration":"2030-01-01T01:00:00Z"})");
  EXPECT_EQ(creds.get(core::Context::background()).value.access_key_id, "K2");
  EXPECT_EQ(t.requests.size(), 2u);

  // A failed fetch is not cached: the next get tries again.
  now += 2h;
  // Two hours on, K2 (due at 01:00) is stale. Both 500s use up the two tries, and the failure is
  // not cached, so K3, which has no expiry, is fetched next.
  t.answer(500, "");
  t.answer(500, "");
  EXPECT_FALSE(creds.get(core::Context::background()).ok());
  t.answer(200, R"({"AccessKeyId":"K3","SecretAccessKey":"s"})");
  EXPECT_EQ(creds.get(core::Context::background()).value.access_key_id, "K3");
}

// Every request of every source carries the client's User-Agent; only the
// link-local services are asked directly, AWS STS goes the way of every AWS
// call.
TEST(CredentialRequests, UserAgentAndDirectness) {
  aws_test::TempDir dir;
  const std::string token = dir.write("token", "tok");
  core::MapEnvironment env;
  env.set("AWS_EXECUTION_ENV", "AWS_ECS_FARGATE");
  // The AWS_EXECUTION_ENV value taken from deps.env is appended to the client's User-Agent as
  // "exec-env/<value>".
  const std::string ua = aws::user_agent_text() + " exec-env/AWS_ECS_FARGATE";
  std::vector<std::string> signed_for;
  struct Case {
    const char* what;
    std::function<std::shared_ptr<aws::CredentialSource>(const aws::FetchDeps&)> make;
    std::function<void(FakeTransport&)> script;
    std::size_t requests;
    bool direct;
  } cases[] = {
      {"web identity",
       [&](const aws::FetchDeps& d) {
         return std::make_shared<aws::WebIdentitySource>("arn:r", "s", token, aws::StsSettings{},
                                                         d);
       },
       [](FakeTransport& t) { t.answer(200, kWebOk); }, 1, false},
      {"assume role",
       [&](const aws::FetchDeps& d) {
         aws::FetchDeps signing = d;
         signing.sign = fake_signer(&signed_for);
         return std::make_shared<aws::AssumeRoleSource>(
             std::make_shared<aws::Credentials>(std::make_shared<CountingStatic>()),
             aws::AssumeRoleSource::Settings{"arn:r", "s", "", std::nullopt, {}}, signing);
       },
       [](FakeTransport& t) {
         t.answer(200,
                  "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>A"
                  "</AccessKeyId><SecretAccessKey>s</SecretAccessKey>"
                  "<Expiration>2030-01-01T00:00:00Z</Expiration></Credentials>"
                  "</AssumeRoleResult></AssumeRoleResponse>");
       },
       1, false},
      {"container",
       [](const aws::FetchDeps& d) {
         return std::make_shared<aws::ContainerSource>("http://169.254.170.2/c", "", d);
       },
       [](FakeTransport& t) { t.answer(200, R"({"AccessKeyId":"A","SecretAccessKey":"s"})"); }, 1,
       true},
      {"instance metadata",
       [](const aws::FetchDeps& d) {
         return std::make_shared<aws::InstanceMetadataSource>(false, d);
       },
       [](FakeTransport& t) {
         t.answer(200, "tok");
         t.answer(200, "role");
         t.answer(200, kImdsCreds);
       },
       3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeTransport t;
    aws::FetchDeps d = deps_with(t);
    d.env = &env;
    auto source = c.make(d);
    c.script(t);
    auto r = source->fetch();
    ASSERT_TRUE(r.ok()) << r.error.text();
    ASSERT_EQ(t.requests.size(), c.requests);
    for (const auto& req : t.requests) {
      EXPECT_EQ(header(req, "User-Agent"), ua) << req.url;
      // Exactly one User-Agent header per request: it is set once, not appended on top of another.
      EXPECT_EQ(aws::count_header(req.headers, "User-Agent"), 1u) << req.url;
      // Only the link-local container and instance-metadata requests are marked direct.
      EXPECT_EQ(req.direct, c.direct) << req.url;
    }
  }
}

// The chain replaces the remote source's error with a fixed NoCredentialProviders text, while a
// success passes through. A failed fetch does not stop the next one from trying again.
TEST(DefaultChain, HidesTheRemoteError) {
  FakeTransport t;
  auto remote = std::make_shared<aws::InstanceMetadataSource>(false, deps_with(t));
  remote->set_bounds(kQuick);
  aws::DefaultChainSource chain(remote);
  t.answer(200, "tok");
  t.answer(404, "");
  EXPECT_EQ(chain.fetch().error.text(),
            "NoCredentialProviders: no valid providers in chain. Deprecated.\n\tFor verbose "
            "messaging, switch on the client's verbose credential chain errors setting.");
  t.answer(200, "tok");
  t.answer(200, "r");
  t.answer(200, kImdsCreds);
  EXPECT_EQ(chain.fetch().value.value.access_key_id, "ASIAI");
}

}  // namespace

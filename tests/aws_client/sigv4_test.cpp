// Signature Version 4: published examples, the header rules, the key cache.
#include "aws_client/call/sigv4.h"

#include <gtest/gtest.h>

#include "aws_client/base/headers.h"

namespace {

using aws::sigv4::Signer;

// Example credentials with an empty session token, shared by the cases that expect fixed
// signatures.
const aws::CredentialsValue kExample{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
// Every expected signature and X-Amz-Date in these tests depends on this instant; changing it
// breaks them all.
const auto k20150830 = std::chrono::system_clock::time_point(std::chrono::seconds(1440938160));

// The headers and body default to empty. The body is held in a shared const string, so copies of
// the request share one payload.
https::Request request(std::string method, std::string url, https::Headers headers = {},
                       std::string body = {}) {
  https::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = std::make_shared<const std::string>(std::move(body));
  return r;
}

std::string header(const https::Request& r, std::string_view name) {
  return std::string(https::find_header(r.headers, name).value_or("<none>"));
}

// AWS's published examples: the test suite's vanilla GET and the IAM
// ListUsers request of the signing documentation.
TEST(Sigv4, PublishedExamples) {
  struct Case {
    https::Request req;
    std::string service, signed_headers, signature;
  } cases[] = {
      {request("GET", "https://example.amazonaws.com/"), "service", "host;x-amz-date",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {request("GET", "https://iam.amazonaws.com/?Action=ListUsers&Version=2010-05-08",
               {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}}),
       "iam", "content-type;host;x-amz-date",
       "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"},
  };
  // Each case gets a fresh Signer, so no cached key carries over between cases. sign writes
  // X-Amz-Date and Authorization into the request, which is why c is not const.
  for (auto& c : cases) {
    Signer signer;
    auto s = signer.sign(c.req, kExample, c.service, "us-east-1", k20150830);
    ASSERT_TRUE(s.ok()) << s.error.text();
    EXPECT_EQ(s.value.signature, c.signature) << c.req.url;
    EXPECT_EQ(header(c.req, "X-Amz-Date"), "20150830T123600Z");
    // Authorization joins the access key id, the day, the region, the service, the fixed
    // terminator, the sorted signed headers and the signature.
    EXPECT_EQ(header(c.req, "Authorization"),
              "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/" + c.service +
                  "/aws4_request, SignedHeaders=" + c.signed_headers +
                  ", Signature=" + c.signature);
  }
}

// The StartExecution request of the worked example, signed by python3-botocore
// with the same credentials at 2023-11-14T22:13:20Z.
TEST(Sigv4, StartExecutionVectorsFromBotocore) {
  const std::string body =
      R"({"input":"{\"Comment\":\"hi\",\"Number\":1,\"WaitTime\":5}",)"
      R"("stateMachineArn":"arn:aws:states:eu-west-1:000000000000:stateMachine:Demo"})";
  // The body size must equal the Content-Length header below, since both enter the signature; this
  // assertion catches an edit to one without the other.
  ASSERT_EQ(body.size(), 136u);
  struct Case {
    std::string token, signature;
  } cases[] = {
      {"", "905ff4d9b03e4adc05f04c700761739b06375c9d8f122b3a55861a6ada88e716"},
      {"IQoJb3JpZ2luX2VjEXAMPLETOKEN/with+slash=",
       "bdbb9916c9837a821172184d65fb0ff064cf6d06094fdca8e1b6b1cdd6af2709"},
  };
  // The same body and time are signed without and with a session token, and the two give different
  // signatures. The token's /, + and = characters must be signed as they stand.
  for (const auto& c : cases) {
    auto req = request("POST", "https://states.eu-west-1.amazonaws.com/",
                       {{"Content-Type", "application/x-amz-json-1.0"},
                        {"X-Amz-Target", "AWSStepFunctions.StartExecution"},
                        {"Content-Length", "136"}},
                       body);
    Signer signer;
    auto s = signer.sign(req, {kExample.access_key_id, kExample.secret_access_key, c.token},
                         "states", "eu-west-1",
                         std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s.value.signature, c.signature) << c.token;
    EXPECT_EQ(header(req, "X-Amz-Date"), "20231114T221320Z");
  }
}

// sign changes req in place. With a token, it adds X-Amz-Security-Token and signs that header.
// User-Agent and x-amzn-trace-id stay on the request but are left out of the signature. Signed
// header names are lower case, sorted and joined by semicolons.
TEST(Sigv4, SessionTokenIsSignedOnlyWhenPresent) {
  Signer signer;
  auto req = request("POST", "https://states.eu-west-1.amazonaws.com/",
                     {{"Content-Type", "application/x-amz-json-1.0"},
                      {"X-Amz-Target", "AWSStepFunctions.StartExecution"},
                      {"User-Agent", "ua"},
                      {"x-amzn-trace-id", "Root=1"},
                      {"Content-Length", "2"}},
                     "{}");
  aws::CredentialsValue with_token{"AKID", "secret", "token-value"};
  auto s = signer.sign(req, with_token, "states", "eu-west-1", k20150830);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.value.signed_headers,
            "content-length;content-type;host;x-amz-date;x-amz-security-token;x-amz-target");
  EXPECT_EQ(header(req, "X-Amz-Security-Token"), "token-value");
  EXPECT_NE(s.value.canonical_request.find("\nx-amz-security-token:token-value\n"),
            std::string::npos);

  // Signed again without a token: the stale token goes, nothing is doubled.
  aws::CredentialsValue without{"AKID", "secret", ""};
  // Re-signing the same object one second later removes the stale token header and replaces the
  // date, and no header ends up twice.
  s = signer.sign(req, without, "states", "eu-west-1", k20150830 + std::chrono::seconds(1));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.value.signed_headers, "content-length;content-type;host;x-amz-date;x-amz-target");
  EXPECT_EQ(header(req, "X-Amz-Security-Token"), "<none>");
  EXPECT_EQ(header(req, "X-Amz-Date"), "20150830T123601Z");
  for (const auto& h : req.headers) EXPECT_EQ(aws::count_header(req.headers, h.name), 1u) << h.name;
  EXPECT_EQ(s.value.canonical_request.find("user-agent"), std::string::npos);
  EXPECT_EQ(s.value.canonical_request.find("trace"), std::string::npos);
  // The payload hash ends the canonical request.
  EXPECT_EQ(s.value.canonical_request.substr(s.value.canonical_request.size() - 64),
            aws::sigv4::sha256_hex("{}"));
}

// The default port is dropped only when it matches the scheme: 443 for https and 80 for http. The
// scheme is matched without regard to case, while the host keeps its letter case. IPv6 brackets
// are kept, with or without a port.
TEST(Sigv4, HostRule) {
  struct Case {
    std::string url, host;
  } cases[] = {
      {"https://states.eu-west-1.amazonaws.com/", "states.eu-west-1.amazonaws.com"},
      {"https://Example.COM:443/", "Example.COM"},
      {"HTTPS://example.com:443/", "example.com"},
      {"https://example.com:80/", "example.com:80"},
      {"http://example.com:80/", "example.com"},
      {"http://example.com:443/", "example.com:443"},
      {"https://127.0.0.1:8443/", "127.0.0.1:8443"},
      {"https://[::1]:8443/", "[::1]:8443"},
      {"https://[::1]/", "[::1]"},
  };
  for (const auto& c : cases) {
    auto h = aws::sigv4::host_value(c.url);
    ASSERT_TRUE(h.ok()) << c.url;
    EXPECT_EQ(h.value, c.host) << c.url;
    Signer signer;
    auto req = request("POST", c.url);
    auto s = signer.sign(req, kExample, "s", "r", k20150830);
    ASSERT_TRUE(s.ok());
    EXPECT_NE(s.value.canonical_request.find("\nhost:" + c.host + "\n"), std::string::npos)
        << s.value.canonical_request;
  }
  // A Host header of the request wins over the URL.
  Signer signer;
  // An explicit Host header is signed instead of the URL's host, and no second host header is
  // added.
  auto req =
      request("GET", "https://127.0.0.1:9000/", {{"Host", "states.us-east-1.amazonaws.com"}});
  auto s = signer.sign(req, kExample, "states", "us-east-1", k20150830);
  EXPECT_NE(s.value.canonical_request.find("\nhost:states.us-east-1.amazonaws.com\n"),
            std::string::npos);
  EXPECT_EQ(aws::count_header(req.headers, "host"), 1u);
  // A URL whose host contains a space gives no host value.
  EXPECT_FALSE(aws::sigv4::host_value("https://a b/").ok());
}

TEST(Sigv4, CanonicalParts) {
  // canonical_value trims both ends and collapses inner runs of spaces and tabs to one space,
  // inside double quotes too.
  EXPECT_EQ(aws::sigv4::canonical_value("  a   b \t c  "), "a b c");
  EXPECT_EQ(aws::sigv4::canonical_value("\"a   b\""), "\"a b\"");
  EXPECT_EQ(aws::sigv4::canonical_value(""), "");
  struct Path {
    std::string in, out;
  } paths[] = {
      {"", "/"},          {"/", "/"},          {"/a b", "/a%20b"},  {"/a%20b", "/a%2520b"},
      {"/-_.~", "/-_.~"}, {"/./a/../b", "/b"}, {"/a//b/", "/a/b/"}, {"/ü", "/%C3%BC"},
      {"/a/.", "/a/"},    {"/..", "/"},
  };
  for (const auto& p : paths) EXPECT_EQ(aws::sigv4::canonical_uri(p.in), p.out) << p.in;
  struct Query {
    std::string in, out;
  } queries[] = {
      {"", ""},          {"b=2&a=1", "a=1&b=2"},   {"a=2&a=1", "a=1&a=2"},
      {"k", "k="},       {"a=%7e&b=~", "a=~&b=~"}, {"x=a b&y=%2F", "x=a%20b&y=%2F"},
      {"&&a=1&", "a=1"},
  };
  for (const auto& q : queries) EXPECT_EQ(aws::sigv4::canonical_query(q.in), q.out) << q.in;
  // The sub-second part is cut off, not rounded, so adding 999 ms still gives the same second.
  EXPECT_EQ(aws::sigv4::amz_date(k20150830 + std::chrono::milliseconds(999)), "20150830T123600Z");
  EXPECT_EQ(aws::sigv4::sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// derivations counts signing-key computations. Changing the region, the service, the secret or the
// day adds one each, while an hour later on the same day reuses the key.
TEST(Sigv4, SigningKeyIsDerivedOncePerDayRegionServiceAndSecret) {
  Signer signer;
  auto req = request("POST", "https://states.eu-west-1.amazonaws.com/", {}, "{}");
  auto sign = [&](std::string region, std::string service, std::string secret,
                  std::chrono::system_clock::time_point t) {
    auto s = signer.sign(req, {"AKID", secret, ""}, service, region, t);
    EXPECT_TRUE(s.ok());
    return s.value.signature;
  };
  const auto day = std::chrono::hours(24);
  const std::string first = sign("eu-west-1", "states", "s1", k20150830);
  EXPECT_EQ(signer.derivations(), 1u);
  sign("eu-west-1", "states", "s1", k20150830 + std::chrono::hours(1));
  EXPECT_EQ(signer.derivations(), 1u);  // same day: cached
  sign("us-east-1", "states", "s1", k20150830);
  EXPECT_EQ(signer.derivations(), 2u);
  sign("eu-west-1", "sts", "s1", k20150830);
  EXPECT_EQ(signer.derivations(), 3u);
  sign("eu-west-1", "states", "s2", k20150830);
  EXPECT_EQ(signer.derivations(), 4u);
  sign("eu-west-1", "states", "s1", k20150830 + day);
  EXPECT_EQ(signer.derivations(), 5u);
  // A cached key signs exactly as a fresh one does.
  Signer fresh;
  // A fresh signer reproduces the first signature, so the cached key matches a newly derived one.
  auto s = fresh.sign(req, {"AKID", "s1", ""}, "states", "eu-west-1", k20150830);
  EXPECT_EQ(s.value.signature, first);
  // Many keys: the cache stays small and keeps signing right.
  for (int i = 0; i < 40; ++i) sign("r" + std::to_string(i), "states", "s1", k20150830);
  EXPECT_EQ(sign("eu-west-1", "states", "s1", k20150830), first);
}

}  // namespace

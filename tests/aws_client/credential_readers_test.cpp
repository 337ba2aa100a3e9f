/*
 * Tests the parsers that turn raw answers into credentials: a timestamp parser, the STS Query XML
 * reader, and JSON readers for credential endpoints and credential-process output. Each test feeds
 * literal bodies and checks either the decoded fields or the exact error text, using utc() to
 * build the expected instants. The error cases put secret values such as "sekrit" and
 * "role-secret" into the input and assert that they never appear in the error text. sts_ok and
 * kFullCreds build well-formed STS bodies, so a test can drop or alter a single element.
 */
#include "aws_client/config/credential_readers.h"

#include <gtest/gtest.h>

#include "aws_client/base/errors.h"

namespace {

using namespace std::chrono_literals;

// Builds an instant from calendar fields read as UTC, because timegm ignores the local zone. The
// month is 1-based here and shifted to tm's 0-based field, and the year is offset from 1900. For
// example, utc(2026, 12, 14, ...) sets tm_year 126 and tm_mon 11.
aws::Clock::time_point utc(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return aws::Clock::from_time_t(timegm(&tm));
}

// Numeric offsets are subtracted to reach UTC: 20:30+02:00 and 17:00-01:30 both give 18:30Z.
// Lower-case t and z are accepted, and so are fractional seconds. The parser rejects impossible
// dates (29 February in the non-leap 2023), month 13, hour 24, a missing zone, trailing text, a
// dot with no digits, a bare date, an empty string and a bare number.
TEST(Timestamps, Forms) {
  struct Case {
    const char* text;
    std::optional<aws::Clock::time_point> want;
  } cases[] = {
      {"2026-12-14T18:30:00Z", utc(2026, 12, 14, 18, 30, 0)},
      {"2026-12-14t18:30:00z", utc(2026, 12, 14, 18, 30, 0)},
      {"2026-12-14T18:30:00.5Z", utc(2026, 12, 14, 18, 30, 0) + 500ms},
      {"2026-12-14T20:30:00+02:00", utc(2026, 12, 14, 18, 30, 0)},
      {"2026-12-14T17:00:00-01:30", utc(2026, 12, 14, 18, 30, 0)},
      {"2024-02-29T00:00:00Z", utc(2024, 2, 29, 0, 0, 0)},
      {"1970-01-01T00:00:00Z", aws::Clock::from_time_t(0)},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-12-14T24:00:00Z", std::nullopt},
      {"2026-12-14T18:30:00", std::nullopt},
      {"2026-12-14T18:30:00Zjunk", std::nullopt},
      {"2026-12-14T18:30:00.Z", std::nullopt},
      {"2026-12-14", std::nullopt},
      {"", std::nullopt},
      {"1765737000", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(aws::parse_timestamp(c.text), c.want) << c.text;
  }
}

// Times the clock cannot hold saturate, leaving room for a refresh window.
TEST(Timestamps, BeyondTheClockSaturate) {
  const auto late = aws::parse_timestamp("9083-12-14T18:30:00Z");
  const auto later = aws::parse_timestamp("9999-12-31T23:59:59Z");
  ASSERT_TRUE(late && later);
  // If late minus an hour still lies past 2262, the saturated value leaves room for a refresh
  // window to be subtracted. The equality on the next line shows that both far-future inputs clamp
  // to the same maximum.
  EXPECT_GT(*late - 1h, utc(2262, 1, 1, 0, 0, 0));
  EXPECT_EQ(*late, *later);
  const auto early = aws::parse_timestamp("0001-01-01T00:00:00Z");
  ASSERT_TRUE(early);
  // Mirrors the check at the low end. The next line confirms that subtracting an hour from the
  // clamped minimum still gives a smaller value and does not wrap round.
  EXPECT_LT(*early + 1h, utc(1678, 1, 1, 0, 0, 0));
  EXPECT_LT(*early - 1h, *early);
}

// Nests creds in <action>Response/<action>Result/Credentials beside AssumedRoleUser and
// ResponseMetadata siblings. The reader therefore has to pick Credentials out from among other
// elements, and action sets every wrapper name.
std::string sts_ok(const std::string& action, const std::string& creds) {
  return "<" + action + "Response xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><" + action +
         "Result><Credentials>" + creds + "</Credentials><AssumedRoleUser><Arn>arn:x</Arn>" +
         "</AssumedRoleUser></" + action + "Result><ResponseMetadata><RequestId>rid-1</RequestId>" +
         "</ResponseMetadata></" + action + "Response>";
}

// Holds all four fields. Its Expiration is the instant utc(2026, 12, 14, 18, 30, 0) that the
// Success test expects.
const std::string kFullCreds =
    "<AccessKeyId>ASIAROLE</AccessKeyId><SecretAccessKey>role-secret</SecretAccessKey>"
    "<SessionToken>role-token</SessionToken><Expiration>2026-12-14T18:30:00Z</Expiration>";

// The same reader accepts both action names, provided the body's wrapper elements match the action
// passed in. value.value holds the keys and value.expiration holds the parsed time.
TEST(StsAnswer, Success) {
  for (std::string action : {"AssumeRole", "AssumeRoleWithWebIdentity"}) {
    auto r = aws::read_sts_answer(action, 200, sts_ok(action, kFullCreds));
    ASSERT_TRUE(r.ok()) << r.error.text();
    EXPECT_EQ(r.value.value.access_key_id, "ASIAROLE");
    EXPECT_EQ(r.value.value.secret_access_key, "role-secret");
    EXPECT_EQ(r.value.value.session_token, "role-token");
    EXPECT_EQ(r.value.expiration, utc(2026, 12, 14, 18, 30, 0));
  }
}

// Every malformed body that comes with a 200 status becomes a SerializationError with a fixed
// prefix. The "other action" case shows that the reader needs the wrappers of the requested
// action, not merely some Credentials element. An empty cause means only the prefix is checked,
// because the parser's own message may vary.
TEST(StsAnswer, MalformedSuccessAnswers) {
  struct Case {
    const char* what;
    std::string body;
    std::string cause;
  } cases[] = {
      {"other action", sts_ok("AssumeRoleWithSAML", kFullCreds),
       "no AssumeRoleResponse/AssumeRoleResult/Credentials element"},
      {"no key", sts_ok("AssumeRole", "<SecretAccessKey>s</SecretAccessKey>"),
       "Credentials without an AccessKeyId"},
      {"no secret",
       sts_ok("AssumeRole",
              "<AccessKeyId>A</AccessKeyId><Expiration>2026-12-14T18:30:00Z</Expiration>"),
       "Credentials without a SecretAccessKey"},
      {"no expiration",
       sts_ok("AssumeRole", "<AccessKeyId>A</AccessKeyId><SecretAccessKey>s</SecretAccessKey>"),
       "Credentials without an Expiration"},
      {"bad expiration",
       sts_ok("AssumeRole",
              "<AccessKeyId>A</AccessKeyId><SecretAccessKey>sekrit</SecretAccessKey>"
              "<Expiration>tomorrow</Expiration>"),
       "the Expiration is not a time: \"tomorrow\""},
      {"empty", "", "XML syntax error: No document element found at offset 0"},
      {"truncated", sts_ok("AssumeRole", kFullCreds).substr(0, 150), ""},
      {"not xml", "{\"AccessKeyId\":\"A\"}", ""},
  };
  for (const auto& c : cases) {
    auto r = aws::read_sts_answer("AssumeRole", 200, c.body);
    ASSERT_FALSE(r.ok()) << c.what;
    std::string text = r.error.text();
    EXPECT_EQ(aws::error_code(r.error), "SerializationError") << c.what;
    EXPECT_EQ(text.rfind("SerializationError: failed decoding Query response\ncaused by: ", 0), 0u)
        << c.what << ": " << text;
    if (!c.cause.empty()) {
      EXPECT_NE(text.find(c.cause), std::string::npos) << c.what << ": " << text;
    }
    // The bad-expiration case quotes the bad Expiration in its text, yet the secret beside it must
    // still stay out.
    EXPECT_EQ(text.find("sekrit"), std::string::npos) << c.what;
    EXPECT_EQ(text.find("role-secret"), std::string::npos) << c.what;
  }
}

// For an error status, the text is the body's Code and Message followed by the status and request
// id. The body's RequestId (rid-9) wins over the header value passed as the fourth argument.
TEST(StsAnswer, ErrorAnswers) {
  std::string body =
      "<ErrorResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><Error><Type>Sender"
      "</Type><Code>AccessDenied</Code><Message>User is not authorized</Message></Error>"
      "<RequestId>rid-9</RequestId></ErrorResponse>";
  auto r = aws::read_sts_answer("AssumeRole", 403, body, "header-rid");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.text(),
            "AccessDenied: User is not authorized\n\tstatus code: 403, request id: rid-9");

  // No RequestId in the body: the header's.
  auto h = aws::read_sts_answer(
      "AssumeRole", 400,
      "<ErrorResponse><Error><Code>ExpiredToken</Code><Message>m</Message></Error>"
      "</ErrorResponse>",
      "header-rid");
  EXPECT_EQ(h.error.text(), "ExpiredToken: m\n\tstatus code: 400, request id: header-rid");

  // Some bodies are not a complete ErrorResponse with a Code: empty, HTML, truncated, or missing
  // the Code. These give a SerializationError that still carries the status and the header's
  // request id.
  for (std::string bad : {"", "<html>Bad Gateway</html>", "<ErrorResponse><Error>",
                          "<ErrorResponse><Error><Message>x</Message></Error></ErrorResponse>"}) {
    auto b = aws::read_sts_answer("AssumeRole", 502, bad, "rid");
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(aws::error_code(b.error), "SerializationError") << bad;
    EXPECT_EQ(b.error.text().rfind("SerializationError: failed to decode query XML error "
                                   "response\n\tstatus code: 502, request id: rid",
                                   0),
              0u)
        << b.error.text();
  }
  // A success body with an error status is still an error.
  EXPECT_FALSE(aws::read_sts_answer("AssumeRole", 500, sts_ok("AssumeRole", kFullCreds)).ok());
}

// One reader serves both endpoint shapes. The session token comes from "Token", not
// "SessionToken", and instance-metadata extras such as Code are kept in value.code.
TEST(EndpointJson, Answers) {
  auto ok = aws::read_endpoint_json(
      R"({"AccessKeyId":"ASIAC","SecretAccessKey":"c-secret","Token":"c-token",)"
      R"("Expiration":"2026-12-14T18:30:00Z","RoleArn":"arn:r"})");
  ASSERT_TRUE(ok.ok()) << ok.error.text();
  EXPECT_EQ(ok.value.creds.value.access_key_id, "ASIAC");
  EXPECT_EQ(ok.value.creds.value.secret_access_key, "c-secret");
  EXPECT_EQ(ok.value.creds.value.session_token, "c-token");
  EXPECT_EQ(ok.value.creds.expiration, utc(2026, 12, 14, 18, 30, 0));

  auto imds = aws::read_endpoint_json(
      R"({"Code":"Success","LastUpdated":"2026-12-14T12:00:00Z","Type":"AWS-HMAC",)"
      R"("AccessKeyId":"ASIAI","SecretAccessKey":"i","Token":"t","Expiration":"2026-12-14T18:30:00Z"})");
  ASSERT_TRUE(imds.ok()) << imds.error.text();
  EXPECT_EQ(imds.value.code, "Success");

  // An error object still reads as ok(). The reader reports the shape of the answer, and the
  // caller decides from code and message that the fetch failed.
  auto err = aws::read_endpoint_json(R"({"code":"AccessDenied","message":"no such task"})");
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(err.value.code, "AccessDenied");
  EXPECT_EQ(err.value.message, "no such task");

  // With no Expiration the optional stays empty, so the credentials are treated as never expiring.
  auto never = aws::read_endpoint_json(R"({"AccessKeyId":"A","SecretAccessKey":"s"})");
  ASSERT_TRUE(never.ok());
  EXPECT_FALSE(never.value.creds.expiration.has_value());
}

// Whitespace alone counts as empty. JSON syntax and type errors are wrapped as "not a credentials
// object" followed by the decoder's message, and an empty SecretAccessKey counts as missing.
TEST(EndpointJson, Malformed) {
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {"", "empty answer body"},
      {"  \n", "empty answer body"},
      {"{\"AccessKeyId\":\"A\",\"SecretAccessKey\":\"sekrit\"",
       "the answer is not a credentials object: unexpected end of JSON input"},
      {"<html/>", "the answer is not a credentials object: invalid character '<'"},
      {"{\"AccessKeyId\":1,\"SecretAccessKey\":\"sekrit\"}",
       "the answer is not a credentials object: json: cannot unmarshal number"},
      {"{\"SecretAccessKey\":\"sekrit\"}", "the answer has no AccessKeyId or no SecretAccessKey"},
      {"{\"AccessKeyId\":\"A\",\"SecretAccessKey\":\"\"}",
       "the answer has no AccessKeyId or no SecretAccessKey"},
      {"{\"AccessKeyId\":\"A\",\"SecretAccessKey\":\"sekrit\",\"Expiration\":\"soon\"}",
       "the answer's Expiration is not a time: \"soon\""},
  };
  for (const auto& c : cases) {
    auto r = aws::read_endpoint_json(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    // rfind(want, 0) == 0 is a starts-with test, so the decoder's message may go on past the
    // expected text.
    EXPECT_EQ(r.error.text().rfind(c.want, 0), 0u) << r.error.text();
    EXPECT_EQ(r.error.text().find("sekrit"), std::string::npos);
  }
}

// Version 1 is required and a trailing newline is tolerated. SessionToken is optional and becomes
// an empty string; Expiration is optional and stays unset.
TEST(ProcessOutput, Forms) {
  auto full = aws::read_process_output(
      R"({"Version": 1, "AccessKeyId": "AKP", "SecretAccessKey": "p-secret",)"
      R"( "SessionToken": "p-token", "Expiration": "2026-12-14T18:30:00Z"})"
      "\n");
  ASSERT_TRUE(full.ok()) << full.error.text();
  EXPECT_EQ(full.value.value.access_key_id, "AKP");
  EXPECT_EQ(full.value.value.secret_access_key, "p-secret");
  EXPECT_EQ(full.value.value.session_token, "p-token");
  EXPECT_EQ(full.value.expiration, utc(2026, 12, 14, 18, 30, 0));

  auto bare = aws::read_process_output(R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":"s"})");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare.value.value.session_token, "");
  EXPECT_FALSE(bare.value.expiration.has_value());
}

// Version must be the JSON number 1: the string "1", 1.0 and 2 are all rejected. Key names are
// matched case-sensitively, so "accesskeyid" is not found, and values of the wrong type fail in
// the decoder.
TEST(ProcessOutput, Malformed) {
  struct Case {
    const char* out;
    const char* want;
  } cases[] = {
      {"", "the output is empty"},
      {"not json sekrit", "the output is not a credentials object: invalid character 'o'"},
      {R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":"sekrit")",
       "the output is not a credentials object: unexpected end of JSON input"},
      {R"({"AccessKeyId":"A","SecretAccessKey":"sekrit"})", "the output has no Version"},
      {R"({"Version":2,"AccessKeyId":"A","SecretAccessKey":"sekrit"})",
       "the output's Version is not 1"},
      {R"({"Version":"1","AccessKeyId":"A","SecretAccessKey":"sekrit"})",
       "the output's Version is not 1"},
      {R"({"Version":1.0,"AccessKeyId":"A","SecretAccessKey":"sekrit"})",
       "the output's Version is not 1"},
      {R"({"Version":1,"SecretAccessKey":"sekrit"})", "the output has no AccessKeyId"},
      {R"({"Version":1,"accesskeyid":"A","SecretAccessKey":"sekrit"})",
       "the output has no AccessKeyId"},
      {R"({"Version":1,"AccessKeyId":"A"})", "the output has no SecretAccessKey"},
      {R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":"sekrit","Expiration":"later"})",
       "the output's Expiration is not a time: \"later\""},
      {R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":5})",
       "the output is not a credentials object: json: cannot unmarshal number"},
  };
  for (const auto& c : cases) {
    auto r = aws::read_process_output(c.out);
    ASSERT_FALSE(r.ok()) << c.out;
    EXPECT_EQ(r.error.text().rfind(c.want, 0), 0u) << r.error.text();
    EXPECT_EQ(r.error.text().find("sekrit"), std::string::npos) << r.error.text();
  }
}

}  // namespace

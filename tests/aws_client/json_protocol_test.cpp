// The request body writer and the decoding of answers and error answers.
#include "aws_client/call/json_protocol.h"

#include <gtest/gtest.h>

#include "aws_client/base/codes.h"
#include "aws_client/base/errors.h"
#include "aws_client/base/text.h"
#include "https_client/failure.h"
#include "records/records.h"

namespace {

using aws::StartExecutionInput;
using aws::StartExecutionOutput;

// Starting from an empty string, the output is exactly the quoted and escaped form of the text.
std::string written(std::string_view text) {
  std::string out;
  aws::append_body_string(out, text);
  return out;
}

TEST(BodyWriter, EscapeTable) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\b", R"("\b")"},
      {"\f", R"("\f")"},
      {"\n", R"("\n")"},
      {"\r", R"("\r")"},
      {"\t", R"("\t")"},
      {std::string(1, '\0'), R"("\u0000")"},
      {"\x01", R"("\u0001")"},
      {"\x0b", R"("\u000b")"},
      {"\x1f", R"("\u001f")"},
      {" ", R"(" ")"},
      {"\x7f", "\"\x7f\""},
      {"<>&/", R"("<>&/")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\xe2\x80\xa8\xe2\x80\xa9\""},  // U+2028, U+2029
      {"\xff\xc3", "\"\xff\xc3\""},                                  // not UTF-8: unchanged
      {"a\"b\\c\nd", R"("a\"b\\c\nd")"},
      {"", R"("")"},
  };
  // quote() makes the input readable in the failure message, since many inputs are control bytes.
  for (const auto& c : cases) EXPECT_EQ(written(c.in), c.out) << aws::quote(c.in);
}

// Worked size: the 8 quotes in the 40-byte event gain 8 backslashes (48), and the surrounding
// quotes make 50. Adding 9 for {"input":, 19 for ,"stateMachineArn":, 57 for the quoted
// 55-character ARN and 1 for the closing brace gives 136.
TEST(BodyWriter, WorkedExample) {
  const std::string event = R"({"Comment":"hi","Number":1,"WaitTime":5})";
  ASSERT_EQ(event.size(), 40u);
  const std::string body = aws::start_execution_body(
      {event, std::nullopt, "arn:aws:states:eu-west-1:000000000000:stateMachine:Demo"});
  EXPECT_EQ(body,
            "{\"input\":\"{\\\"Comment\\\":\\\"hi\\\",\\\"Number\\\":1,\\\"WaitTime\\\":5}\","
            "\"stateMachineArn\":\"arn:aws:states:eu-west-1:000000000000:stateMachine:Demo\"}");
  EXPECT_EQ(body.size(), 136u);
}

TEST(BodyWriter, EventTextEscapesArriveDoubled) {
  // "<" becomes a Unicode escape in the event text; its backslash is doubled
  // in the body. A double quote in the Comment arrives as three backslashes
  // and a quote.
  const std::string lt = records::encode_event({"<", 0, 0});
  // The event encoder's escape for "<" reaches the body with its backslash doubled.
  EXPECT_NE(aws::start_execution_body({lt, std::nullopt, "a"}).find(R"(\\u003c)"),
            std::string::npos);
  const std::string quote = records::encode_event({"\"", 0, 0});
  EXPECT_NE(aws::start_execution_body({quote, std::nullopt, "a"}).find(R"(\"Comment\":\"\\\"\")"),
            std::string::npos);
}

// Fields are written as input, name, stateMachineArn. A missing optional is left out, while an
// empty string is still written as "".
TEST(BodyWriter, FieldsInOrderAbsentOnesLeftOut) {
  struct Case {
    StartExecutionInput in;
    std::string body;
  } cases[] = {
      {{std::nullopt, std::nullopt, std::nullopt}, "{}"},
      {{std::nullopt, std::nullopt, ""}, R"({"stateMachineArn":""})"},
      {{"", "", "arn"}, R"({"input":"","name":"","stateMachineArn":"arn"})"},
      {{"x", "n", std::nullopt}, R"({"input":"x","name":"n"})"},
      {{std::nullopt, "n", "a"}, R"({"name":"n","stateMachineArn":"a"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(aws::start_execution_body(c.in), c.body);
}

TEST(Answer, RequestIdHeaders) {
  // Header names match regardless of case, and x-amzn-requestid is tried first. When its value is
  // empty, x-amz-request-id is used; with neither header present the ID is empty.
  EXPECT_EQ(aws::request_id({{"x-amzn-requestid", "a"}, {"X-Amz-Request-Id", "b"}}), "a");
  EXPECT_EQ(aws::request_id({{"X-Amzn-RequestId", ""}, {"x-amz-request-id", "b"}}), "b");
  EXPECT_EQ(aws::request_id({{"Other", "c"}}), "");
}

// Builds the expected decoded time from whole seconds since the epoch and an optional nanosecond
// part.
aws::UtcTime utc(std::int64_t seconds, std::int32_t nanos = 0) {
  return {std::chrono::sys_seconds(std::chrono::seconds(seconds)), nanos};
}

// Every decode failure of a success answer shares this prefix: a SerializationError with status
// 200 and request ID "rid", then the cause.
const std::string kDecodeFailure =
    "SerializationError: failed decoding JSON RPC response\n\tstatus code: 200, request id: "
    "rid\ncaused by: ";

// Numeric dates are truncated toward zero (1700000000.9 gives 1700000000, -1.5 gives -1) and must
// fit in int64, so 1e19 is out of range. Keys match by exact case, the last of a repeated key
// wins, null leaves a field unset, and bytes after the first complete value are ignored.
TEST(Answer, SuccessBodies) {
  struct Case {
    std::string body;
    std::optional<std::string> arn;
    std::optional<aws::UtcTime> date;
    std::string error;  // after kDecodeFailure; empty for success
  } cases[] = {
      {"", std::nullopt, std::nullopt, ""},
      {" \r\n\t", std::nullopt, std::nullopt, ""},
      // Only space, tab, CR and LF are whitespace.
      {"\f", std::nullopt, std::nullopt, "invalid character '\\f' looking for beginning of value"},
      {"\v", std::nullopt, std::nullopt, "invalid character '\\v' looking for beginning of value"},
      {" \n\f", std::nullopt, std::nullopt,
       "invalid character '\\f' looking for beginning of value"},
      {"null", std::nullopt, std::nullopt, ""},
      {"{}", std::nullopt, std::nullopt, ""},
      {R"({"executionArn":"a","startDate":1700000000.9})", "a", utc(1700000000), ""},
      {R"({"startDate":1.7e9})", std::nullopt, utc(1700000000), ""},
      {R"({"startDate":17E-1})", std::nullopt, utc(1), ""},
      {R"({"startDate":0.999})", std::nullopt, utc(0), ""},
      {R"({"startDate":-1.5})", std::nullopt, utc(-1), ""},
      {R"({"startDate":0e400})", std::nullopt, utc(0), ""},
      {R"({"startDate":9223372036854775807})", std::nullopt, utc(INT64_MAX), ""},
      {R"({"startDate":"2024-01-02T03:04:05Z"})", std::nullopt, utc(1704164645), ""},
      {R"({"startDate":"2024-01-02T3:04:05.123Z"})", std::nullopt, utc(1704164645, 123000000), ""},
      {R"({"startDate":"1970-01-01T00:00:00.000000001Z"})", std::nullopt, utc(0, 1), ""},
      {R"({"startDate":"2024-02-29T23:59:59Z"})", std::nullopt, utc(1709251199), ""},
      {R"({"ExecutionArn":"x","STARTDATE":"y"})", std::nullopt, std::nullopt, ""},
      {R"({"executionArn":"a","executionArn":"b"})", "b", std::nullopt, ""},
      {R"({"executionArn":"a"} trailing [ bytes)", "a", std::nullopt, ""},
      {R"({"executionArn":"a","other":{"deep":[1,2,{"x":null}]}})", "a", std::nullopt, ""},
      {R"({"executionArn":null,"startDate":null})", std::nullopt, std::nullopt, ""},
      // Decoding failures.
      {R"({"executionArn":5})", std::nullopt, std::nullopt,
       "json: cannot unmarshal number into field StartExecutionOutput.executionArn of type "
       "string"},
      {R"({"startDate":true})", std::nullopt, std::nullopt,
       "json: cannot unmarshal bool into field StartExecutionOutput.startDate of type Time"},
      {R"({"startDate":{}})", std::nullopt, std::nullopt,
       "json: cannot unmarshal object into field StartExecutionOutput.startDate of type Time"},
      {"[1]", std::nullopt, std::nullopt,
       "json: cannot unmarshal array into value of type StartExecutionOutput"},
      {"\"text\"", std::nullopt, std::nullopt,
       "json: cannot unmarshal string into value of type StartExecutionOutput"},
      {R"({"executionArn":)", std::nullopt, std::nullopt, "unexpected end of JSON input"},
      {"<html>", std::nullopt, std::nullopt,
       "invalid character '<' looking for beginning of value"},
      {R"({"startDate":1e19})", std::nullopt, std::nullopt,
       "startDate number 1e19 is out of range"},
      {R"({"startDate":-9223372036854775809})", std::nullopt, std::nullopt,
       "startDate number -9223372036854775809 is out of range"},
  };
  // A fresh output per case ensures that the checked fields come only from this body.
  for (const auto& c : cases) {
    StartExecutionOutput out;
    core::Error err = aws::decode_success_answer(c.body, {}, 200, "rid", out);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.body << ": " << err.text();
    } else {
      EXPECT_EQ(err.text(), kDecodeFailure + c.error) << c.body;
      // A decode failure is reported as a RequestFailure carrying the status and request ID.
      EXPECT_EQ(err.type_name(), "RequestFailure");
    }
    EXPECT_EQ(out.executionArn, c.arn) << c.body;
    EXPECT_EQ(out.startDate, c.date) << c.body;
  }
}

TEST(Answer, StartDateTextForms) {
  // Rejected forms include a missing or lowercase Z, a space instead of T, offsets, a fraction
  // that is empty or longer than nine digits, out-of-range fields including 29 February in a
  // non-leap year, and trailing or signed text.
  const std::string bad[] = {
      "2024-01-02T03:04:05",
      "2024-01-02T03:04:05z",
      "2024-01-02 03:04:05Z",
      "2024-01-02T03:04:05+00:00",
      "2024-01-02T03:04:05.Z",
      "2024-01-02T03:04:05.1234567890Z",
      "2024-1-02T03:04:05Z",
      "24-01-02T03:04:05Z",
      "2024-01-02T003:04:05Z",
      "2024-01-02T03:4:05Z",
      "2024-01-02T03:04:5Z",
      "2024-13-01T00:00:00Z",
      "2024-00-01T00:00:00Z",
      "2023-02-29T00:00:00Z",
      "2024-01-32T00:00:00Z",
      "2024-01-02T24:00:00Z",
      "2024-01-02T23:60:00Z",
      "2024-01-02T23:59:60Z",
      "",
      "2024-01-02T03:04:05Z ",
      "+024-01-02T03:04:05Z",
  };
  for (const auto& text : bad) {
    EXPECT_FALSE(aws::parse_utc_text(text).ok()) << text;
  }
  // Year 0000 is accepted and lies 62167219200 seconds before the epoch.
  EXPECT_EQ(aws::parse_utc_text("0000-01-01T00:00:00Z").value.seconds.time_since_epoch().count(),
            -62167219200);
  EXPECT_EQ(aws::parse_utc_text("9999-12-31T23:59:59.999999999Z").value.nanoseconds, 999999999);
  // A successful parse carries an empty error text.
  EXPECT_EQ(aws::parse_utc_text("2024-01-02T03:04:05Z").error.text(), "");
  EXPECT_EQ(aws::parse_utc_text("x").error.text(),
            "cannot parse \"x\" as a UTC time (YYYY-MM-DDThh:mm:ss[.f]Z)");
}

TEST(Answer, FailedDecodingKeepsWhatWasSet) {
  StartExecutionOutput out;
  out.executionArn = "earlier";
  // This decode succeeds; executionArn is absent from the body, so the earlier value is left
  // untouched.
  EXPECT_FALSE(aws::decode_success_answer(R"({"startDate":0})", {}, 200, "", out));
  EXPECT_EQ(out.executionArn, "earlier");
  // Here executionArn is set before startDate fails, and the new value stays in place after the
  // failure.
  EXPECT_TRUE(
      aws::decode_success_answer(R"({"executionArn":"new","startDate":"x"})", {}, 200, "", out));
  EXPECT_EQ(out.executionArn, "new");
}

// The body is passed along with a read error. If a complete JSON value was read before the break,
// that value decodes as usual; otherwise the read error becomes the failure's cause.
TEST(Answer, BodyReadFailure) {
  const core::Error reset =
      https::NetError::syscall("read", "tcp 127.0.0.1:1->127.0.0.1:2", "read", ECONNRESET);
  struct Case {
    std::string body;
    bool fails;
  } cases[] = {
      {"", true},
      {R"({"executionArn":"a)", true},
      {R"({"startDate":17)", true},  // the number may have gone on
      {R"({"executionArn":"a"})", false},
      {R"({"executionArn":"a"} {)", false},
  };
  for (const auto& c : cases) {
    StartExecutionOutput out;
    core::Error err = aws::decode_success_answer(c.body, reset, 200, "rid", out);
    if (c.fails) {
      EXPECT_EQ(err.text(), kDecodeFailure + reset.text()) << c.body;
    } else {
      EXPECT_FALSE(err) << c.body;
    }
  }
}

// The code is the text after the first '#' of __type. The __type and message keys match regardless
// of case. A modelled code becomes its own kind with no status line; any other code, including a
// missing one, becomes a RequestFailure.
TEST(ErrorAnswer, Decoding) {
  const std::string unmarshal =
      "SerializationError: failed to unmarshal response error\n\tstatus code: ";
  // Prepends the newline and tab that put the dump under the UnmarshalError line, as in the
  // expected texts.
  auto dump = [](std::string_view body) { return "\n\t" + aws::hex_dump(body); };
  struct Case {
    int status;
    std::string body;
    std::string rid;
    std::string text;
    std::string kind;
  } cases[] = {
      {400,
       R"({"__type":"com.amazonaws.swf.service.v2.model#StateMachineDoesNotExist","Message":"State Machine Does Not Exist: 'arn'"})",
       "rid-1", "StateMachineDoesNotExist: State Machine Does Not Exist: 'arn'",
       "StateMachineDoesNotExist"},
      {400, R"({"__type":"ThrottlingException","message":"Rate exceeded"})", "r-1",
       "ThrottlingException: Rate exceeded\n\tstatus code: 400, request id: r-1", "RequestFailure"},
      {400, R"({"__type":"InvalidArn"})", "", "InvalidArn: ", "InvalidArn"},
      {400, R"({"__type":"InvalidArn","message":null})", "", "InvalidArn: ", "InvalidArn"},
      {400, R"({"__type":"InvalidName","message":""})", "", "InvalidName: ", "InvalidName"},
      {400, R"({"__TYPE":"x#TaskTimedOut","MESSAGE":"late"})", "", "TaskTimedOut: late",
       "TaskTimedOut"},
      // A modelled error reads its message again: the key "message" when the
      // body has it (even when null), else the last key equal to it but for case.
      {400, R"({"__type":"InvalidArn","message":"a","Message":"b"})", "", "InvalidArn: a",
       "InvalidArn"},
      {400, R"({"__type":"InvalidArn","Message":"b","message":"a"})", "", "InvalidArn: a",
       "InvalidArn"},
      {400, R"({"__type":"InvalidArn","message":null,"MESSAGE":"b"})", "",
       "InvalidArn: ", "InvalidArn"},
      {400, R"({"__type":"InvalidArn","message":"a","message":null})", "", "InvalidArn: a",
       "InvalidArn"},
      {400, R"({"__type":"InvalidArn","Message":"b","MESSAGE":"c"})", "", "InvalidArn: c",
       "InvalidArn"},
      {400, R"({"__type":"InvalidArn","MESSAGE":"c","Message":null})", "", "InvalidArn: c",
       "InvalidArn"},
      {400, R"({"__type":"InvalidArn","messag\u0065":"esc\u00e9\n","Message":"b"})", "",
       "InvalidArn: esc\xC3\xA9\n", "InvalidArn"},
      {400, R"({"__type":"InvalidArn","nested":{"message":"no"},"Message":"yes"} [)", "",
       "InvalidArn: yes", "InvalidArn"},
      // Other codes keep the first reading: of repeated keys the last counts.
      {400, R"({"__type":"ThrottlingException","message":"a","Message":"b"})", "r",
       "ThrottlingException: b\n\tstatus code: 400, request id: r", "RequestFailure"},
      {403, R"({"__type":"a#b#ExpiredTokenException","message":"m"})", "q",
       "b#ExpiredTokenException: m\n\tstatus code: 403, request id: q", "RequestFailure"},
      {400, R"({"message":"no type"})", "",
       ": no type\n\tstatus code: 400, request id: ", "RequestFailure"},
      {400, "null", "", ": \n\tstatus code: 400, request id: ", "RequestFailure"},
      {400, R"({"__type":"invalidarn"})", "",
       "invalidarn: \n\tstatus code: 400, request id: ", "RequestFailure"},
      {500, "", "rid-5",
       unmarshal + "500, request id: rid-5\ncaused by: UnmarshalError: error message missing",
       "RequestFailure"},
      {502, " \n", "",
       unmarshal + "502, request id: \ncaused by: UnmarshalError: error message missing" +
           dump(" \n"),
       "RequestFailure"},
      // Form feed and vertical tab are no whitespace: the body is malformed.
      {400, "\f", "",
       unmarshal + "400, request id: \ncaused by: UnmarshalError: failed decoding error message" +
           dump("\f") + "\ncaused by: invalid character '\\f' looking for beginning of value",
       "RequestFailure"},
      {400, "\t\v", "",
       unmarshal + "400, request id: \ncaused by: UnmarshalError: failed decoding error message" +
           dump("\t\v") + "\ncaused by: invalid character '\\v' looking for beginning of value",
       "RequestFailure"},
      {403, "<html><body>Forbidden</body></html>", "",
       unmarshal + "403, request id: \ncaused by: UnmarshalError: failed decoding error message" +
           dump("<html><body>Forbidden</body></html>") +
           "\ncaused by: invalid character '<' looking for beginning of value",
       "RequestFailure"},
      {400, "[]", "",
       unmarshal + "400, request id: \ncaused by: UnmarshalError: failed decoding error message" +
           dump("[]") + "\ncaused by: json: cannot unmarshal array into value of type " +
           "jsonErrorResponse",
       "RequestFailure"},
      {400, R"({"__type":5})", "",
       unmarshal + "400, request id: \ncaused by: UnmarshalError: failed decoding error message" +
           dump(R"({"__type":5})") +
           "\ncaused by: json: cannot unmarshal number into field jsonErrorResponse.__type of "
           "type string",
       "RequestFailure"},
      {400, R"({"__type":"X","message":["m"]})", "",
       unmarshal + "400, request id: \ncaused by: UnmarshalError: failed decoding error message" +
           dump(R"({"__type":"X","message":["m"]})") +
           "\ncaused by: json: cannot unmarshal array into field jsonErrorResponse.message of "
           "type string",
       "RequestFailure"},
  };
  // Each case has no read error, so the outcome depends only on the status, body and request ID.
  for (const auto& c : cases) {
    core::Error err = aws::decode_error_answer(c.body, {}, c.status, c.rid);
    EXPECT_EQ(err.text(), c.text) << c.body;
    EXPECT_EQ(err.type_name(), c.kind) << c.body;
  }
}

// Each modelled code, even behind a prefix and '#', decodes to an error whose kind is that code
// and whose text has no status line.
TEST(ErrorAnswer, EveryModelledCodeIsAKindOfItsOwn) {
  for (auto code : aws::codes::of(aws::codes::kModelled)) {
    const std::string c(code);
    core::Error err =
        aws::decode_error_answer(R"({"__type":"p#)" + c + R"(","message":"m"})", {}, 400, "rid");
    EXPECT_EQ(err.text(), c + ": m");
    EXPECT_EQ(err.type_name(), c);
    EXPECT_TRUE(aws::is_modelled_code(c));
  }
  for (auto kind : {"AWSError", "RequestFailure", "InvalidParams"}) {
    EXPECT_FALSE(aws::is_modelled_code(kind));
  }
}

// A truncated body with a read error is reported as a failed decode, with the read error as the
// final cause after the dump.
TEST(ErrorAnswer, BodyReadFailure) {
  const core::Error reset =
      https::NetError::syscall("read", "tcp 127.0.0.1:1->127.0.0.1:2", "read", ECONNRESET);
  core::Error err = aws::decode_error_answer(R"({"__type":"Thr)", reset, 400, "r");
  EXPECT_EQ(err.text(),
            "SerializationError: failed to unmarshal response error\n\tstatus code: 400, request "
            "id: r\ncaused by: UnmarshalError: failed decoding error message\n\t" +
                aws::hex_dump(R"({"__type":"Thr)") + "\ncaused by: " + reset.text());
  // A whole value before the failure is decoded as usual.
  EXPECT_EQ(aws::decode_error_answer(R"({"__type":"InvalidArn"})", reset, 400, "r").text(),
            "InvalidArn: ");
}

}  // namespace

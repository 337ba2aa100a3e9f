// Encoding: compact form, field order, the escape table, and the response
// whose body is the event text encoded a second time.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "records/json.h"
#include "records/records.h"

namespace records {
namespace {

using namespace std::string_literals;

// The expected texts fix the member order as Comment, Number, WaitTime and show no blanks. The
// last event checks that both int64 limits print in full, including the minimum, whose magnitude
// has no positive int64 counterpart.
TEST(EncodeEventTest, ZeroAndTypicalEvents) {
  EXPECT_EQ(encode_event(Event{}), R"({"Comment":"","Number":0,"WaitTime":0})");
  EXPECT_EQ(encode_event(Event{"Insert your JSON here", 17, 3}),
            R"({"Comment":"Insert your JSON here","Number":17,"WaitTime":3})");
  EXPECT_EQ(encode_event(Event{"", std::numeric_limits<std::int64_t>::min(),
                               std::numeric_limits<std::int64_t>::max()}),
            R"({"Comment":"","Number":-9223372036854775808,"WaitTime":9223372036854775807})");
}

// One row of the escape table: the raw Comment bytes and exactly what the encoder must write for
// them between the quotation marks.
struct EscapeCase {
  std::string text;
  std::string json;  // inside the quotation marks
};

TEST(EncodeEventTest, EscapeTable) {
  const EscapeCase cases[] = {
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"\n\r\t", R"(\n\r\t)"},
      {"\b\f", R"(\u0008\u000c)"},
      {"\0"s, R"(\u0000)"},
      {"\x01\x1B\x1F", R"(\u0001\u001b\u001f)"},
      {"<>&", R"(\u003c\u003e\u0026)"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"(\u2028\u2029)"},
      {"/\x7F", "/\x7F"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\xE2\x80\xAA",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\xE2\x80\xAA"},
      {"a\xFF"
       "b",
       R"(a\ufffdb)"},
      {"\xE2\x80", R"(\ufffd\ufffd)"},
      {"\xE2\x80"
       "\xE2\x80\xA8",
       R"(\ufffd\ufffd\u2028)"},
      {"\xC0\xAF", R"(\ufffd\ufffd)"},
      {"\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)"},
      {"\xF4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"\xF0\x9F\x98", R"(\ufffd\ufffd\ufffd)"},
  };
  // Each text is wrapped in an otherwise zero event so the whole compact text is compared; c.json
  // is streamed so a failure names its row.
  for (const auto& c : cases) {
    EXPECT_EQ(encode_event(Event{c.text, 0, 0}),
              "{\"Comment\":\"" + c.json + "\",\"Number\":0,\"WaitTime\":0}")
        << c.json;
  }
}

// Each byte that stops the bulk copy, at every offset of a long text.
TEST(EncodeEventTest, EscapesAtEveryOffsetOfALongText) {
  // The run of four special bytes is moved across every offset, with 40 plain bytes in total
  // around it. This forces any bulk copy to stop at '<', copy the valid two-byte sequence, replace
  // the invalid byte and escape the newline wherever they fall.
  for (std::size_t at = 0; at < 40; ++at) {
    const std::string before(at, 'a');
    const std::string after(40 - at, 'b');
    std::string out;
    json::append_string(out, before + "<\xC3\xA9\xFF\n" + after);
    EXPECT_EQ(out, "\"" + before + "\\u003c\xC3\xA9\\ufffd\\n" + after + "\"") << at;
  }
}

// The body is a string, so the event text is quoted again and its quotes become \". Absent headers
// print as null, and a false isBase64Encoded leaves its key out.
TEST(EncodeResponseTest, HandlerResponseHasThreeKeys) {
  const ProxyResponse r{200, std::nullopt, R"({"Comment":"x","Number":1,"WaitTime":2})", false};
  EXPECT_EQ(encode_response(r),
            R"({"statusCode":200,"headers":null,"body":"{\"Comment\":\"x\",\"Number\":1,)"
            R"(\"WaitTime\":2}"})");
}

// A '<' is six characters in the event text and seven inside the body.
TEST(EncodeResponseTest, BodyIsTheEventTextEncodedAgain) {
  const std::string event_text = encode_event(Event{"<a&b>\xE2\x80\xA8", -1, 0});
  EXPECT_EQ(event_text, R"({"Comment":"\u003ca\u0026b\u003e\u2028","Number":-1,"WaitTime":0})");
  EXPECT_EQ(encode_response(ProxyResponse{200, std::nullopt, event_text, false}),
            R"({"statusCode":200,"headers":null,"body":)"
            R"("{\"Comment\":\"\\u003ca\\u0026b\\u003e\\u2028\",\"Number\":-1,\"WaitTime\":0}"})");
}

// Setting the optional members makes them appear: an empty map prints as {}, and a true
// isBase64Encoded adds its key after body.
TEST(EncodeResponseTest, OptionalMembers) {
  ProxyResponse r;
  r.statusCode = -5;
  r.headers = std::map<std::string, std::string>{};
  r.isBase64Encoded = true;
  EXPECT_EQ(encode_response(r),
            R"({"statusCode":-5,"headers":{},"body":"","isBase64Encoded":true})");
  // std::map orders the keys, so "a<" comes before "b". Keys and values are escaped like any other
  // string.
  r.headers = std::map<std::string, std::string>{{"b", "2"}, {"a<", "\n"}};
  r.isBase64Encoded = false;
  EXPECT_EQ(encode_response(r),
            R"({"statusCode":-5,"headers":{"a\u003c":"\n","b":"2"},"body":""})");
}

// Decoding each encoding must return no error and an equal event. The events cover NUL, every
// special byte class, a 1000-byte text and the int64 minimum.
TEST(RoundTripTest, DecodedEncodingGivesTheSameEvent) {
  const Event events[] = {
      Event{},
      Event{"\0\x01\"\\/<>&\xE2\x80\xA8\xE2\x80\xA9\x7F\xC3\xA9\xF0\x9F\x98\x80"s, -1, 1},
      Event{std::string(1000, 'x') + "\t", std::numeric_limits<std::int64_t>::min(), 42},
  };
  for (const auto& e : events) {
    Event back;
    ASSERT_FALSE(decode_event(encode_event(e), back));
    EXPECT_EQ(back, e);
  }
}

}  // namespace
}  // namespace records

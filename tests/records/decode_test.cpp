// Decoding into records: key matching, assignment rules, mismatch reporting,
// text unescaping, and the options the AWS answers need.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "records/json.h"
#include "records/records.h"

namespace records {
namespace {

using namespace std::string_literals;

struct Decoded {
  Event event;
  std::string error;
};

Decoded decode(std::string_view payload) {
  Decoded d;
  d.error = decode_event(payload, d.event).text();
  return d;
}

TEST(DecodeEventTest, TypicalPayload) {
  const Decoded d = decode(R"({"Comment":"Insert your JSON here","Number":17,"WaitTime":3})");
  ASSERT_EQ(d.error, "");
  EXPECT_EQ(d.event, (Event{"Insert your JSON here", 17, 3}));
}

TEST(DecodeEventTest, NullAndEmptyObjectGiveTheZeroEvent) {
  for (const char* payload : {"null", " \n null\t", "{}", "{\"other\":1}"}) {
    const Decoded d = decode(payload);
    EXPECT_EQ(d.error, "") << payload;
    EXPECT_EQ(d.event, Event{}) << payload;
  }
}

TEST(DecodeEventTest, WhitespaceAroundTheValue) {
  EXPECT_EQ(decode(" \t\r\n{\"Number\":1} \t\r\n").event.Number, 1);
  EXPECT_EQ(decode("{\"Number\":1}x").error, "invalid character 'x' after top-level value");
}

TEST(DecodeEventTest, KeysMatchWithoutRegardToCase) {
  struct KeyCase {
    std::string key;
    bool fills;
  };
  const KeyCase cases[] = {
      {"Number", true},         {"number", true},        {"NUMBER", true},
      {"nUmBeR", true},         {"\\u004eumber", true},  {"Numbe\\u0072", true},
      {"Number ", false},       {" Number", false},      {"Num-ber", false},
      {"Numbe", false},         {"Numbers", false},      {"N\xC3\xBCmber", false},
      {"\xC3\x91umber", false}, {"Numb\\u00e9r", false}, {"Numbe\xE2\x84\xAA", false},
  };
  for (const auto& c : cases) {
    const Decoded d = decode("{\"" + c.key + "\":5}");
    ASSERT_EQ(d.error, "") << c.key;
    EXPECT_EQ(d.event.Number, c.fills ? 5 : 0) << c.key;
  }
}

TEST(DecodeEventTest, LastOccurrenceWinsAndNullKeepsTheEarlierValue) {
  EXPECT_EQ(decode(R"({"Number":1,"number":2})").event.Number, 2);
  EXPECT_EQ(decode(R"({"number":2,"Number":1})").event.Number, 1);
  EXPECT_EQ(decode(R"({"Number":1,"NUMBER":null})").event.Number, 1);
  EXPECT_EQ(decode(R"({"Comment":"a","comment":null})").event.Comment, "a");
  EXPECT_EQ(decode(R"({"Comment":"long text","comment":"b"})").event.Comment, "b");
  EXPECT_EQ(decode(R"({"Comment":null,"Number":null,"WaitTime":null})").event, Event{});
}

TEST(DecodeEventTest, IntegerLimits) {
  EXPECT_EQ(decode(R"({"Number":9223372036854775807})").event.Number,
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(decode(R"({"Number":-9223372036854775808})").event.Number,
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(decode(R"({"WaitTime":-0})").event.WaitTime, 0);
  EXPECT_EQ(decode(R"({"WaitTime":-42})").event.WaitTime, -42);
}

struct MismatchCase {
  std::string payload;
  std::string message;
};

void PrintTo(const MismatchCase& c, std::ostream* os) {
  *os << c.payload;
}

class MismatchTest : public testing::TestWithParam<MismatchCase> {};

TEST_P(MismatchTest, MessageIsExactAndTheEventIsNotAssigned) {
  Event e{"kept", 1, 2};
  const core::Error err = decode_event(GetParam().payload, e);
  EXPECT_EQ(err.text(), GetParam().message);
  EXPECT_EQ(err.type_name(), "UnmarshalTypeError");
  EXPECT_NE(err.as<json::UnmarshalTypeError>(), nullptr);
  EXPECT_EQ(e, (Event{"kept", 1, 2}));
}

INSTANTIATE_TEST_SUITE_P(
    Values, MismatchTest,
    testing::Values(
        MismatchCase{R"({"Number":1.0})",
                     "json: cannot unmarshal number 1.0 into field Event.Number of type int64"},
        MismatchCase{R"({"Number":1e2})",
                     "json: cannot unmarshal number 1e2 into field Event.Number of type int64"},
        MismatchCase{R"({"Number":-0.0})",
                     "json: cannot unmarshal number -0.0 into field Event.Number of type int64"},
        MismatchCase{
            R"({"Number":9223372036854775808})",
            "json: cannot unmarshal number 9223372036854775808 into field Event.Number of type "
            "int64"},
        MismatchCase{
            R"({"WaitTime":-9223372036854775809})",
            "json: cannot unmarshal number -9223372036854775809 into field Event.WaitTime of type "
            "int64"},
        MismatchCase{R"({"Number":"17"})",
                     "json: cannot unmarshal string into field Event.Number of type int64"},
        MismatchCase{R"({"number":true})",
                     "json: cannot unmarshal bool into field Event.Number of type int64"},
        MismatchCase{R"({"Number":{}})",
                     "json: cannot unmarshal object into field Event.Number of type int64"},
        MismatchCase{R"({"Number":[1]})",
                     "json: cannot unmarshal array into field Event.Number of type int64"},
        MismatchCase{R"({"Comment":17})",
                     "json: cannot unmarshal number into field Event.Comment of type string"},
        MismatchCase{R"({"Comment":1.5e3})",
                     "json: cannot unmarshal number into field Event.Comment of type string"},
        MismatchCase{R"({"COMMENT":false})",
                     "json: cannot unmarshal bool into field Event.Comment of type string"},
        MismatchCase{R"({"Comment":["a"]})",
                     "json: cannot unmarshal array into field Event.Comment of type string"},
        MismatchCase{"[]", "json: cannot unmarshal array into value of type Event"},
        MismatchCase{"\"text\"", "json: cannot unmarshal string into value of type Event"},
        MismatchCase{" 12 ", "json: cannot unmarshal number into value of type Event"},
        MismatchCase{"true", "json: cannot unmarshal bool into value of type Event"},
        // The first mismatch in text order, with the rest still decoded.
        MismatchCase{R"({"Number":"x","Comment":5})",
                     "json: cannot unmarshal string into field Event.Number of type int64"},
        MismatchCase{R"({"Comment":5,"Number":"x"})",
                     "json: cannot unmarshal number into field Event.Comment of type string"},
        MismatchCase{R"({"x":{"Number":"x"},"WaitTime":1.5,"Number":2.5})",
                     "json: cannot unmarshal number 1.5 into field Event.WaitTime of type int64"}));

// The whole text is checked before anything is assigned, so a syntax error
// late in the text beats a mismatch earlier in it.
TEST(DecodeEventTest, SyntaxErrorBeatsAnEarlierMismatch) {
  EXPECT_EQ(decode(R"({"Number":"x","Comment":"a"} x)").error,
            "invalid character 'x' after top-level value");
  EXPECT_EQ(decode(R"({"Number":"x","Comment":"a")").error, "unexpected end of JSON input");
}

TEST(DecodeEventTest, UnknownMembersAreSkippedWhole) {
  const Decoded d =
      decode(R"({"x":{"a":[1,{"b":null,"]":"}"}],"c":"\"]}\\","d":[true,false,-1.5e-3]},)"
             R"("Number":5,"y":"\u00e9","z":[[],{}],"Comment":"c"})");
  ASSERT_EQ(d.error, "");
  EXPECT_EQ(d.event, (Event{"c", 5, 0}));
}

// Escaped quotation marks and backslashes, and brackets inside strings, at
// every offset of a skipped container: the block-wise skip must carry an
// escape across a block boundary and ignore brackets in strings.
TEST(DecodeEventTest, SkippedContainersAtEveryOffset) {
  for (std::size_t at = 0; at < 40; ++at) {
    const std::string pad(at, 'p');
    for (const std::string inner : {"\\\"]}", "\\\\", "\\\\\\\"[", "\\u005d{"}) {
      const std::string payload = "{\"x\":[\"" + pad + inner + "\",{\"" + pad + inner +
                                  "\":[]}],\"Number\":" + std::to_string(at + 1) + "}";
      const Decoded d = decode(payload);
      ASSERT_EQ(d.error, "") << payload;
      EXPECT_EQ(d.event.Number, static_cast<std::int64_t>(at + 1)) << payload;
    }
  }
}

TEST(DecodeEventTest, ByteOrderMarkIsASyntaxError) {
  EXPECT_EQ(decode("\xEF\xBB\xBF{\"Number\":1}").error,
            "invalid character '\xC3\xAF' looking for beginning of value");
}

TEST(DecodeEventTest, RawLineFeedInTextIsASyntaxError) {
  EXPECT_EQ(decode("{\"Comment\":\"a\nb\"}").error, "invalid character '\\n' in string literal");
}

struct TextCase {
  std::string json;  // inside the quotation marks
  std::string text;
};

TEST(DecodeEventTest, TextUnescaping) {
  const TextCase cases[] = {
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {R"(\u0041\u00e9\u20AC)", "A\xC3\xA9\xE2\x82\xAC"},
      {R"(a\u0000b)", "a\0b"s},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\uD83D\uDE00x)", "\xF0\x9F\x98\x80x"},
      {R"(\udbff\udfff)", "\xF4\x8F\xBF\xBF"},
      {R"(\ud83d)", "\xEF\xBF\xBD"},
      {R"(\ud83dx)", "\xEF\xBF\xBDx"},
      {R"(\ud83d\u0041)",
       "\xEF\xBF\xBD"
       "A"},
      {R"(\ud83d\ud83d\ude00)", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"(\ude00\ud83d)", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"(\ud83d\n)", "\xEF\xBF\xBD\n"},
      // Raw bytes: well-formed sequences pass, every other byte is U+FFFD.
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE2\x82"
       "A",
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       "A"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\x80\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\x7F", "\x7F"},
  };
  for (const auto& c : cases) {
    const Decoded d = decode("{\"Comment\":\"" + c.json + "\"}");
    ASSERT_EQ(d.error, "") << c.json;
    EXPECT_EQ(d.event.Comment, c.text) << c.json;
  }
}

// Escapes and non-ASCII bytes at every offset of a long text, so that the
// bulk copy of plain runs meets them at every alignment.
TEST(DecodeEventTest, UnescapingAtEveryOffsetOfALongText) {
  for (std::size_t at = 0; at < 40; ++at) {
    const std::string before(at, 'a');
    const std::string after(40 - at, 'b');
    const std::string json = before + "\\\"\xC3\xA9\xFF\\u00e9" + after;
    const Decoded d = decode("{\"Comment\":\"" + json + "\"}");
    EXPECT_EQ(d.event.Comment, before + "\"\xC3\xA9\xEF\xBF\xBD\xC3\xA9" + after) << at;
  }
}

TEST(DecodeEventTest, ErrorLeavesTheOutputUntouched) {
  Event e{"kept", 1, 2};
  EXPECT_TRUE(decode_event(R"({"Number":3,"Comment":"x")", e));
  EXPECT_EQ(e, (Event{"kept", 1, 2}));
  ASSERT_FALSE(decode_event(R"({"Number":3})", e));
  EXPECT_EQ(e, (Event{"", 3, 0}));
}

// --- Client context --------------------------------------------------------

struct ContextDecoded {
  ClientContext context;
  std::string error;
};

ContextDecoded decode_context(std::string_view text) {
  ContextDecoded d;
  d.error = decode_client_context(text, d.context).text();
  return d;
}

TEST(ClientContextTest, AllKeys) {
  const ContextDecoded d = decode_context(
      R"({"Client":{"installation_id":"i","app_title":"t","app_version_code":"v",)"
      R"("app_package_name":"p"},"env":{"a":"1","b":null},"custom":{"k":"\u00e9"}})");
  ASSERT_EQ(d.error, "");
  EXPECT_EQ(d.context.Client, (ClientApplication{"i", "t", "v", "p"}));
  EXPECT_EQ(d.context.env, (std::map<std::string, std::string>{{"a", "1"}, {"b", ""}}));
  EXPECT_EQ(d.context.custom, (std::map<std::string, std::string>{{"k", "\xC3\xA9"}}));
}

// Keys holding K, k, S or s fold character by character, so the Kelvin sign
// and the long s stand for those letters; other keys fold byte for byte.
TEST(ClientContextTest, KeyFoldRules) {
  const ContextDecoded d = decode_context(
      R"({"client":{"INSTALLATION_ID":"i","App_Title":"t","app_ver\u017Fion_code":"v",)"
      R"("app_pac\u212Aage_name":"p"},"ENV":{"a":"1"},"cu\u017Ftom":{"c":"2"}})");
  ASSERT_EQ(d.error, "");
  EXPECT_EQ(d.context.Client, (ClientApplication{"i", "t", "v", "p"}));
  EXPECT_EQ(d.context.env.at("a"), "1");
  EXPECT_EQ(d.context.custom.at("c"), "2");

  // No stand-ins where the key has no such letter, and none for other
  // characters; the underscore must stand as it is.
  const ContextDecoded skipped =
      decode_context(R"({"Client":{"app-title":"t","app_title ":"t","installation\u017Fid":"i",)"
                     R"("app_\u212Aitle":"t","app_package_nam\u212A":"p"},"\u212Aenv":{"a":"1"}})");
  ASSERT_EQ(skipped.error, "");
  EXPECT_EQ(skipped.context, ClientContext{});
}

TEST(ClientContextTest, MapRules) {
  // Keys as written, never folded; a later equal key replaces; a second
  // object adds to the map; null empties it.
  ContextDecoded d = decode_context(
      R"({"env":{"A":"1","a":"2","A":"3"},"ENV":{"b":"4"},"custom":{"x":"1"},"custom":null})");
  ASSERT_EQ(d.error, "");
  EXPECT_EQ(d.context.env,
            (std::map<std::string, std::string>{{"A", "3"}, {"a", "2"}, {"b", "4"}}));
  EXPECT_TRUE(d.context.custom.empty());

  d = decode_context(R"({"env":{"\u0041\ud800":"x"}})");
  ASSERT_EQ(d.error, "");
  EXPECT_EQ(d.context.env.begin()->first, "A\xEF\xBF\xBD");
}

TEST(ClientContextTest, NullLeavesFieldsEmpty) {
  const ContextDecoded d = decode_context(R"({"Client":null,"env":null,"custom":{}})");
  ASSERT_EQ(d.error, "");
  EXPECT_EQ(d.context, ClientContext{});
}

TEST(ClientContextTest, Mismatches) {
  const MismatchCase cases[] = {
      {R"({"env":{"a":1}})",
       "json: cannot unmarshal number into field ClientContext.env of type string"},
      {R"({"custom":{"a":"x","b":{}}})",
       "json: cannot unmarshal object into field ClientContext.custom of type string"},
      {R"({"env":5})",
       "json: cannot unmarshal number into field ClientContext.env of type string map"},
      {R"({"env":["a"]})",
       "json: cannot unmarshal array into field ClientContext.env of type string map"},
      {R"({"Client":"x"})",
       "json: cannot unmarshal string into field ClientContext.Client of type "
       "ClientApplication"},
      {R"({"Client":{"installation_id":1}})",
       "json: cannot unmarshal number into field ClientApplication.installation_id of type "
       "string"},
      {R"([{}])", "json: cannot unmarshal array into value of type ClientContext"},
  };
  for (const auto& c : cases) {
    ClientContext out;
    out.env["kept"] = "1";
    const core::Error err = decode_client_context(c.payload, out);
    EXPECT_EQ(err.text(), c.message) << c.payload;
    EXPECT_EQ(err.type_name(), "UnmarshalTypeError") << c.payload;
    EXPECT_EQ(out.env.size(), 1u) << c.payload;
  }
}

// --- The generic decoder's options ----------------------------------------

struct Answer {
  std::optional<std::string> executionArn;
  json::RawValue startDate;
  std::string type;
  std::string message;
};

const json::Record<Answer>& answer_table() {
  static const json::Record<Answer> table(
      "StartExecutionOutput",
      {json::field<&Answer::executionArn>("executionArn"),
       json::field<&Answer::startDate>("startDate", "Time"), json::field<&Answer::type>("__type"),
       json::field<&Answer::message>("message")});
  return table;
}

constexpr json::DecodeOptions kExactFirstValue{json::MatchMode::exact, true};

TEST(GenericDecodeTest, ExactMatchingIgnoresOtherCases) {
  Answer a;
  ASSERT_FALSE(json::decode(R"({"ExecutionArn":"x","executionARN":"y","__TYPE":"t"})",
                            answer_table(), a, kExactFirstValue));
  EXPECT_FALSE(a.executionArn);
  EXPECT_EQ(a.type, "");
  ASSERT_FALSE(json::decode(R"({"executionArn":"arn:1","executionArn":null})", answer_table(), a,
                            kExactFirstValue));
  EXPECT_EQ(a.executionArn, "arn:1");
}

TEST(GenericDecodeTest, FoldedMatchingOfErrorAnswerKeys) {
  Answer a;
  ASSERT_FALSE(
      json::decode(R"({"__TYPE":"ns#Code","Message":"m","MESSAGE":"n"})", answer_table(), a));
  EXPECT_EQ(a.type, "ns#Code");
  EXPECT_EQ(a.message, "n");
}

TEST(GenericDecodeTest, ExactKeyWinsOverAnEarlierFoldedField) {
  struct Two {
    std::string lower;
    std::string upper;
  };
  static const json::Record<Two> table(
      "Two", {json::field<&Two::lower>("aa"), json::field<&Two::upper>("AA")});
  Two t;
  ASSERT_FALSE(json::decode(R"({"AA":"1","Aa":"2","aA":"3"})", table, t));
  EXPECT_EQ(t.upper, "1");
  EXPECT_EQ(t.lower, "3");
}

TEST(GenericDecodeTest, RawValueTakesStringsAndNumbersAsMet) {
  Answer a;
  ASSERT_FALSE(json::decode(R"({"startDate":1.7e9})", answer_table(), a, kExactFirstValue));
  EXPECT_EQ(a.startDate, (json::RawValue{json::RawValue::Kind::number, "1.7e9"}));
  ASSERT_FALSE(json::decode(R"({"startDate":"2024-01-02T03:04:05\u002e5Z"})", answer_table(), a,
                            kExactFirstValue));
  EXPECT_EQ(a.startDate, (json::RawValue{json::RawValue::Kind::string, "2024-01-02T03:04:05.5Z"}));
  ASSERT_FALSE(json::decode(R"({"startDate":null})", answer_table(), a, kExactFirstValue));
  EXPECT_EQ(a.startDate.kind, json::RawValue::Kind::string);
  EXPECT_EQ(json::decode(R"({"startDate":true})", answer_table(), a, kExactFirstValue).text(),
            "json: cannot unmarshal bool into field StartExecutionOutput.startDate of type Time");
}

TEST(GenericDecodeTest, IgnoreTrailingReadsOnlyTheFirstValue) {
  Answer a;
  ASSERT_FALSE(json::decode(R"({"executionArn":"a"} {"executionArn":"b"} garbage)", answer_table(),
                            a, kExactFirstValue));
  EXPECT_EQ(a.executionArn, "a");
  EXPECT_EQ(json::decode(R"({"executionArn":"a"} x)", answer_table(), a).text(),
            "invalid character 'x' after top-level value");
  // The first value itself must still be complete and well formed.
  EXPECT_EQ(json::decode(R"({"executionArn":"a")", answer_table(), a, kExactFirstValue).text(),
            "unexpected end of JSON input");
  EXPECT_EQ(json::decode("  ", answer_table(), a, kExactFirstValue).text(),
            "unexpected end of JSON input");
  EXPECT_EQ(json::decode("12-3", answer_table(), a, kExactFirstValue).text(),
            "json: cannot unmarshal number into value of type StartExecutionOutput");
  EXPECT_EQ(json::decode("nullx", answer_table(), a, kExactFirstValue).text(), "");
}

TEST(GenericDecodeTest, MismatchStillAssignsTheOtherMembers) {
  Answer a;
  const core::Error err =
      json::decode(R"({"executionArn":5,"message":"after"})", answer_table(), a, kExactFirstValue);
  EXPECT_EQ(err.text(),
            "json: cannot unmarshal number into field StartExecutionOutput.executionArn of type "
            "string");
  EXPECT_EQ(a.message, "after");
  const auto* mismatch = err.as<json::UnmarshalTypeError>();
  ASSERT_NE(mismatch, nullptr);
  EXPECT_EQ(mismatch->value_text(), "number");
  EXPECT_EQ(mismatch->record(), "StartExecutionOutput");
  EXPECT_EQ(mismatch->key(), "executionArn");
  EXPECT_EQ(mismatch->target_type(), "string");
}

}  // namespace
}  // namespace records

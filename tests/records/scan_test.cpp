// Syntax errors: every context text, the quoting of the offending byte, the
// end-of-input rules and unbounded nesting. All texts are compared whole.
#include <gtest/gtest.h>

#include <string>

#include "records/json.h"
#include "records/records.h"

namespace records {
namespace {

using namespace std::string_literals;

// One parameter of the context tests: the payload, and the whole message expected for it.
struct Case {
  std::string payload;
  std::string message;  // empty: the payload is valid
};

// googletest calls this to print a parameter in failure output, so only the payload is shown.
void PrintTo(const Case& c, std::ostream* os) {
  *os << testing::PrintToString(c.payload);
}

// Compares only the message text; an empty text means check_syntax accepted the payload.
std::string syntax_message(std::string_view payload) {
  return json::check_syntax(payload).text();
}

class ContextTest : public testing::TestWithParam<Case> {};

// Each payload is checked twice: the standalone syntax checker and decode_event must give the same
// text. The decoder's error must also carry the kind SyntaxError and be reachable through
// as<json::SyntaxError>.
TEST_P(ContextTest, MessageIsExact) {
  EXPECT_EQ(syntax_message(GetParam().payload), GetParam().message);
  // The decoder reports the same error, with its kind's name.
  Event e;
  const core::Error err = decode_event(GetParam().payload, e);
  EXPECT_EQ(err.text(), GetParam().message);
  EXPECT_EQ(err.type_name(), "SyntaxError");
  EXPECT_NE(err.as<json::SyntaxError>(), nullptr);
}

// Each case names the scanner's state when the offending byte arrives. After a comma an array
// needs a value, so "[1,]" reports ']' looking for a value, while an object needs a key. In "01"
// the value 0 is complete, so the 1 comes after the top-level value. "nulx" expects 'l' again
// because the literal has two. \f and \v are not JSON blanks. Of a three-byte prefix only its
// first byte is reported, shown by the quoting rule tested below.
INSTANTIATE_TEST_SUITE_P(
    Contexts, ContextTest,
    testing::Values(
        Case{"x", "invalid character 'x' looking for beginning of value"},
        Case{"+1", "invalid character '+' looking for beginning of value"},
        Case{".5", "invalid character '.' looking for beginning of value"},
        Case{"True", "invalid character 'T' looking for beginning of value"},
        Case{"[,1]", "invalid character ',' looking for beginning of value"},
        Case{"[1,]", "invalid character ']' looking for beginning of value"},
        Case{"{\"a\":}", "invalid character '}' looking for beginning of value"},
        Case{"{\"a\":1,\"b\":,}", "invalid character ',' looking for beginning of value"},
        Case{"{x", "invalid character 'x' looking for beginning of object key string"},
        Case{"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
        Case{"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
        Case{"{\"a\" 1}", "invalid character '1' after object key"},
        Case{"{\"a\",1}", "invalid character ',' after object key"},
        Case{"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
        Case{"{\"a\":1]", "invalid character ']' after object key:value pair"},
        Case{"[1 2]", "invalid character '2' after array element"},
        Case{"[1}", "invalid character '}' after array element"},
        Case{"{} x", "invalid character 'x' after top-level value"},
        Case{"{}{}", "invalid character '{' after top-level value"},
        Case{"01", "invalid character '1' after top-level value"},
        Case{"1x", "invalid character 'x' after top-level value"},
        Case{"\"a\nb\"", "invalid character '\\n' in string literal"},
        Case{"\"\\x\"", "invalid character 'x' in string escape code"},
        Case{"\"\\U0041\"", "invalid character 'U' in string escape code"},
        Case{"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
        Case{"\"\\u\"", "invalid character '\"' in \\u hexadecimal character escape"},
        Case{"-x", "invalid character 'x' in numeric literal"},
        Case{"--1", "invalid character '-' in numeric literal"},
        Case{"1.x", "invalid character 'x' after decimal point in numeric literal"},
        Case{"1.e5", "invalid character 'e' after decimal point in numeric literal"},
        Case{"1ex", "invalid character 'x' in exponent of numeric literal"},
        Case{"1e+x", "invalid character 'x' in exponent of numeric literal"},
        Case{"1E-+2", "invalid character '+' in exponent of numeric literal"},
        Case{"tx", "invalid character 'x' in literal true (expecting 'r')"},
        Case{"trx", "invalid character 'x' in literal true (expecting 'u')"},
        Case{"trux", "invalid character 'x' in literal true (expecting 'e')"},
        Case{"fx", "invalid character 'x' in literal false (expecting 'a')"},
        Case{"fax", "invalid character 'x' in literal false (expecting 'l')"},
        Case{"falx", "invalid character 'x' in literal false (expecting 's')"},
        Case{"falsx", "invalid character 'x' in literal false (expecting 'e')"},
        Case{"nx", "invalid character 'x' in literal null (expecting 'u')"},
        Case{"nux", "invalid character 'x' in literal null (expecting 'l')"},
        Case{"nulx", "invalid character 'x' in literal null (expecting 'l')"},
        Case{"[TRUE]", "invalid character 'T' looking for beginning of value"},
        Case{"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
        Case{"\f{}", "invalid character '\\f' looking for beginning of value"},
        Case{"{}\v", "invalid character '\\v' after top-level value"}));

// The end of the text is judged as a following blank would be: where a
// blank would be an error, that error; elsewhere "unexpected end".
INSTANTIATE_TEST_SUITE_P(
    EndOfInput, ContextTest,
    testing::Values(
        Case{"", "unexpected end of JSON input"}, Case{" \t\r\n", "unexpected end of JSON input"},
        Case{"{", "unexpected end of JSON input"}, Case{"[", "unexpected end of JSON input"},
        Case{"[1", "unexpected end of JSON input"}, Case{"[1,", "unexpected end of JSON input"},
        Case{"[1.5", "unexpected end of JSON input"},
        Case{"{\"a\"", "unexpected end of JSON input"},
        Case{"{\"a\":", "unexpected end of JSON input"},
        Case{"{\"a\":1", "unexpected end of JSON input"},
        Case{"\"abc", "unexpected end of JSON input"},
        Case{"{\"ab", "unexpected end of JSON input"},
        Case{"\"ab\\", "invalid character ' ' in string escape code"},
        Case{"\"\\u12", "invalid character ' ' in \\u hexadecimal character escape"},
        Case{"\"\\u", "invalid character ' ' in \\u hexadecimal character escape"},
        Case{"t", "invalid character ' ' in literal true (expecting 'r')"},
        Case{"tr", "invalid character ' ' in literal true (expecting 'u')"},
        Case{"[fals", "invalid character ' ' in literal false (expecting 'e')"},
        Case{"nul", "invalid character ' ' in literal null (expecting 'l')"},
        Case{"-", "invalid character ' ' in numeric literal"},
        Case{"1.", "invalid character ' ' after decimal point in numeric literal"},
        Case{"1e", "invalid character ' ' in exponent of numeric literal"},
        Case{"1e-", "invalid character ' ' in exponent of numeric literal"},
        Case{"{\"a\":-", "invalid character ' ' in numeric literal"}));

// Every kind of complete value passes. This includes surrounding blanks, a trailing newline,
// duplicate keys, every short escape, and raw bytes 0x7F and above inside a string, which the
// checker does not test for valid UTF-8.
TEST(SyntaxTest, CompleteValuesPass) {
  // Each literal is copied into a std::string before the call.
  for (const std::string payload :
       {"1", "-0", "0.5", "1.5e+3", "2E-2", "-12e0", "\"\"", "true", "false", "null", "[]", "{}",
        " [ 1 , { \"a\" : [ ] } ] ", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00aF\"",
        "\"\x7f\xff\xc0\x80\"", "{\"a\":{},\"a\":[null,true,false]}\n"}) {
    EXPECT_EQ(syntax_message(payload), "") << payload;
  }
}

// Each class of the quoting rule, shown through a place where the byte is an
// error: control bytes inside a string, all others after an array element.
TEST(SyntaxTest, OffendingByteQuoting) {
  // One row: a byte and how the message shows it between single quotes.
  struct Quoted {
    unsigned char byte;
    std::string shown;
  };
  // Control bytes inside a string: those with a C short escape (\a, \b, \t, \n, \v, \f, \r) use
  // it, and the others use \x with two lowercase hex digits.
  const Quoted in_string[] = {
      {0x00, "'\\x00'"}, {0x01, "'\\x01'"}, {0x06, "'\\x06'"}, {0x07, "'\\a'"}, {0x08, "'\\b'"},
      {0x09, "'\\t'"},   {0x0A, "'\\n'"},   {0x0B, "'\\v'"},   {0x0C, "'\\f'"}, {0x0D, "'\\r'"},
      {0x0E, "'\\x0e'"}, {0x1B, "'\\x1b'"}, {0x1F, "'\\x1f'"},
  };
  for (const auto& q : in_string) {
    // The s suffix makes a std::string, so a single char can be appended, including 0x00, which
    // stays inside the payload.
    const std::string payload = "\"a"s + static_cast<char>(q.byte) + "\"";
    EXPECT_EQ(syntax_message(payload), "invalid character " + q.shown + " in string literal")
        << int{q.byte};
  }
  const Quoted after_element[] = {
      {'\'', "'\\''"},      {'"', "'\"'"},        {'\\', "'\\\\'"},     {'x', "'x'"},
      {'~', "'~'"},         {'!', "'!'"},         {0x7F, "'\\u007f'"},  {0x80, "'\\u0080'"},
      {0x9F, "'\\u009f'"},  {0xA0, "'\\u00a0'"},  {0xAD, "'\\u00ad'"},  {0xA1, "'\xC2\xA1'"},
      {0xAC, "'\xC2\xAC'"}, {0xAE, "'\xC2\xAE'"}, {0xBF, "'\xC2\xBF'"}, {0xC0, "'\xC3\x80'"},
      {0xEF, "'\xC3\xAF'"}, {0xFF, "'\xC3\xBF'"},
  };
  for (const auto& q : after_element) {
    // The number 1 ends at the appended byte, so that byte is judged after an array element.
    const std::string payload = "[1"s + static_cast<char>(q.byte) + "]";
    EXPECT_EQ(syntax_message(payload), "invalid character " + q.shown + " after array element")
        << int{q.byte};
  }
}

// Errors inside long strings, so that the bulk scan over plain runs must stop
// at exactly the byte a byte-at-a-time machine would.
TEST(SyntaxTest, BulkStringScanStopsAtTheFirstOffendingByte) {
  // Moving the offending byte across 40 offsets meets every alignment of a chunked scan, and text
  // always follows it. The 40 newlines after the tab are errors too, so only the first offending
  // byte may be reported.
  for (std::size_t at = 0; at < 40; ++at) {
    std::string s = "\"" + std::string(at, 'a') + "\t" + std::string(40, '\n') + "\"";
    EXPECT_EQ(syntax_message(s), "invalid character '\\t' in string literal") << at;
    // Bytes 0xE9 are copied unchecked as part of the plain run, so the first error is the 'q'
    // after the backslash.
    s = "\"" + std::string(at, '\xE9') + "\\q" + std::string(40, 'b') + "\"";
    EXPECT_EQ(syntax_message(s), "invalid character 'q' in string escape code") << at;
    // With no closing quote, the run reaches the end of the text and gives the end-of-input
    // message.
    s = "\"" + std::string(at, 'c');
    EXPECT_EQ(syntax_message(s), "unexpected end of JSON input") << at;
    // The escaped quote must not end the string; the last quote does, so the text is valid.
    s = "\"" + std::string(at, 'd') + "\\\"\"";
    EXPECT_EQ(syntax_message(s), "") << at;
  }
}

class DeepNesting : public testing::Test {
 protected:
  // No message in these tests mentions depth: nesting this deep gives only the ordinary errors and
  // results.
  static constexpr std::size_t kDepth = 1'000'000;
};

TEST_F(DeepNesting, UnterminatedFailsCleanly) {
  Event e;
  // Every '[' still waits for a value, so the end of the text is "unexpected end". An added x is
  // judged as the start of a value.
  EXPECT_EQ(decode_event(std::string(kDepth, '['), e).text(), "unexpected end of JSON input");
  EXPECT_EQ(decode_event(std::string(kDepth, '[') + "x", e).text(),
            "invalid character 'x' looking for beginning of value");
  std::string objects;
  // Each 6-byte unit opens an object and an array, so 125000 units alternate the two kinds of
  // nesting.
  for (std::size_t i = 0; i < kDepth / 8; ++i) objects += "{\"a\":[";
  EXPECT_EQ(decode_event(objects, e).text(), "unexpected end of JSON input");
}

TEST_F(DeepNesting, TerminatedInsideAnUnknownKeyIsSkipped) {
  // The unknown key "Deep" holds a balanced array of kDepth levels. The decoder must skip it and
  // still read the Number after it.
  const std::string payload =
      "{\"Deep\":" + std::string(kDepth, '[') + std::string(kDepth, ']') + ",\"Number\":7}";
  Event e;
  ASSERT_FALSE(decode_event(payload, e));
  EXPECT_EQ(e.Number, 7);

  std::string mixed = "{\"x\":";
  // Each unit's array begins with the string "]}", whose brackets must not count as closers; the
  // next unit is the array's second element. After the 0, the closers "]}" end every unit in
  // reverse order.
  for (std::size_t i = 0; i < kDepth / 8; ++i) mixed += "{\"a\":[\"]}\",";
  mixed += "0";
  for (std::size_t i = 0; i < kDepth / 8; ++i) mixed += "]}";
  mixed += ",\"Comment\":\"end\"}";
  ASSERT_FALSE(decode_event(mixed, e));
  EXPECT_EQ(e.Comment, "end");
}

// The top-level array is valid syntax, so the error is a type mismatch against the object that
// Event needs.
TEST_F(DeepNesting, TerminatedAtTopLevelIsAnArrayMismatch) {
  Event e;
  const core::Error err = decode_event(std::string(kDepth, '[') + std::string(kDepth, ']'), e);
  EXPECT_EQ(err.text(), "json: cannot unmarshal array into value of type Event");
}

}  // namespace
}  // namespace records

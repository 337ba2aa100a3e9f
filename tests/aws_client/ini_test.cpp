/*
 * Tests parse_ini, the reader of shared config and credentials files, which returns sections as
 * maps of key to value. The cases show how blanks, comments, CRLF, quoting with escapes, repeated
 * keys and sections, and indented nested settings are handled. They also show that a failure
 * reports only the line number and the rule broken, never the text of the line.
 */
#include "aws_client/config/ini.h"

#include <gtest/gtest.h>

namespace {

using Sections = std::map<std::string, aws::IniSection, std::less<>>;

// Trimming removes spaces, tabs and CR only. Double quotes are stripped only when they close the
// whole value, and a repeated section header replaces the earlier section instead of merging with
// it.
TEST(Ini, Forms) {
  struct Case {
    const char* what;
    std::string text;
    Sections sections;
  } cases[] = {
      {"empty", "", {}},
      {"keys and blanks",
       "[default]\naws_access_key_id = AK\n\n  region=eu-west-1  \n",
       {{"default", {{"aws_access_key_id", "AK"}, {"region", "eu-west-1"}}}}},
      {"comments", "# top\n[p]\n ; note\n\t# note\nk = v\n", {{"p", {{"k", "v"}}}}},
      {"CRLF line ends", "[p]\r\nk = v\r\n", {{"p", {{"k", "v"}}}}},
      {"names keep case and inner blanks",
       "[profile Dev]\nKey = V\n",
       {{"profile Dev", {{"Key", "V"}}}}},
      // The name is the text between the brackets, exactly.
      {"blanks inside brackets kept", "[ default ]\nk=v\n", {{" default ", {{"k", "v"}}}}},
      {"value keeps inner '=' and '#'",
       "[p]\ncredential_process = run --a=b #x\n",
       {{"p", {{"credential_process", "run --a=b #x"}}}}},
      {"empty value", "[p]\nk =\n", {{"p", {{"k", ""}}}}},
      {"form feed and vertical tab are no blanks",
       "[p]\nk = \fv\v \t\r\n",
       {{"p", {{"k", "\fv\v"}}}}},
      {"quoted value", "[p]\nk = \"  spaced  \"\n", {{"p", {{"k", "  spaced  "}}}}},
      {"escapes", "[p]\nk = \"a\\\"b\\'c\\\\d\\ne\\tf\"\n", {{"p", {{"k", "a\"b'c\\d\ne\tf"}}}}},
      {"unknown escape kept", "[p]\nk = \"C:\\Users\"\n", {{"p", {{"k", "C:\\Users"}}}}},
      {"comment after a quoted value", "[p]\nk = \"v\" # note\n", {{"p", {{"k", "v"}}}}},
      // Only a value in double quotes loses them; any other value is taken as written.
      {"unbalanced quote kept",
       "[p]\nregion = \"eu-west-2\n",
       {{"p", {{"region", "\"eu-west-2"}}}}},
      {"escaped closing quote is no closing quote",
       "[p]\nk = \"a\\\"\n",
       {{"p", {{"k", "\"a\\\""}}}}},
      {"text after the closing quote", "[p]\nk = \"a\" b\n", {{"p", {{"k", "\"a\" b"}}}}},
      {"later key replaces", "[p]\nk = 1\nk = 2\n", {{"p", {{"k", "2"}}}}},
      {"repeated section starts afresh",
       "[p]\na = 1\nb = 2\n[q]\nc = 3\n[p]\nb = 9\n",
       {{"p", {{"b", "9"}}}, {"q", {{"c", "3"}}}}},
      {"nested settings skipped",
       "[p]\ns3 =\n  max_concurrent_requests = 20\n  x = y\nk = v\n",
       {{"p", {{"s3", ""}, {"k", "v"}}}}},
      {"comment after header", "[p] # note\nk = v\n", {{"p", {{"k", "v"}}}}},
      {"no final line feed", "[p]\nk = v", {{"p", {{"k", "v"}}}}},
  };
  // Every case must parse; a failure prints the case name and the error text before stopping this
  // test.
  for (const auto& c : cases) {
    auto r = aws::parse_ini(c.text);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error.text();
    EXPECT_EQ(r.value.sections, c.sections) << c.what;
  }
}

// The last case has a value that looks like a key; the expected message gives only the line number
// and never repeats that text.
TEST(Ini, FailuresNameTheLineButNotItsContent) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"[p]\nthis line has no equals sign\n",
       "INIParseError: line 2: expected a section header, a comment or key = value"},
      {"[p\nk = v\n", "INIParseError: line 1: section header without closing ']'"},
      {"[]\n", "INIParseError: line 1: empty section name"},
      {"[p] x\n", "INIParseError: line 1: unexpected text after section header"},
      {"[p]\n= v\n", "INIParseError: line 2: missing key before '='"},
      {"k = v\n", "INIParseError: line 1: key outside of any section"},
      {"[p]\naws_secret_access_key wJalrXUtnFEMI\n",
       "INIParseError: line 2: expected a section header, a comment or key = value"},
  };
  // ASSERT stops at the first text that parses by mistake, so the error comparison never runs on a
  // success result.
  for (const auto& c : cases) {
    auto r = aws::parse_ini(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error.text(), c.error) << c.text;
  }
}

}  // namespace

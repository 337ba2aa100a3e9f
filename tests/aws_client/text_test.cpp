/*
 * Checks small AWS client helpers against exact expected output: which words read as true, how
 * quote escapes text, how join_path cleans the joined path, and how the real file system words its
 * failures to open and to read.
 */
#include <gtest/gtest.h>

#include "aws_client/base/text.h"
#include "aws_client/config/file_system.h"

namespace {

TEST(TrueWords, OnlySixWordsAreTrue) {
  // Matching is by exact spelling, so only these six pass; other cases such as "tRUE", a leading
  // space or an extra letter fail below.
  for (auto w : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(aws::is_true_word(w)) << w;
  for (auto w :
       {"0", "f", "F", "FALSE", "false", "False", "yes", "on", "tRUE", " true", "", "2", "truee"}) {
    EXPECT_FALSE(aws::is_true_word(w)) << w;
  }
}

TEST(Quote, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(aws::quote("host"), "\"host\"");
  EXPECT_EQ(aws::quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // Control bytes use a short escape where one exists and two hex digits otherwise, DEL included,
  // while the UTF-8 bytes in the next case pass through unchanged.
  EXPECT_EQ(aws::quote("\n\t\x01\x7f"), "\"\\n\\t\\x01\\x7f\"");
  EXPECT_EQ(aws::quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}

TEST(JoinPath, NormalisesTheJoinedPath) {
  struct Case {
    std::initializer_list<std::string_view> parts;
    std::string out;
  } cases[] = {
      {{"/home/u", ".aws", "credentials"}, "/home/u/.aws/credentials"},
      {{"/home/u/", ".aws", "config"}, "/home/u/.aws/config"},
      {{"//home//u/./", ".aws", "config"}, "/home/u/.aws/config"},
      {{"/home/u/../v", ".aws", "config"}, "/home/v/.aws/config"},
      {{"", ".aws", "credentials"}, ".aws/credentials"},
      {{"relative/home", ".aws", "config"}, "relative/home/.aws/config"},
      {{"/", ".aws", "config"}, "/.aws/config"},
  };
  for (const auto& c : cases) EXPECT_EQ(aws::join_path(c.parts), c.out);
}

TEST(RealFileSystem, OpenAndReadFailuresDiffer) {
  const auto& fs = aws::real_file_system();
  auto missing = fs.open("/nonexistent-dir-for-test/file");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error.text(), "open /nonexistent-dir-for-test/file: No such file or directory");
  // Opening a directory succeeds and only reading it fails, so each step reports its own verb and
  // path.
  auto dir = fs.open("/");
  ASSERT_TRUE(dir.ok());
  auto read = dir.value->read_all();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error.text(), "read /: Is a directory");
}

}  // namespace

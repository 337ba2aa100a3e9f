#include <gtest/gtest.h>

#include "aws_client/file_system.h"
#include "aws_client/text.h"
#include "aws_client/url.h"

namespace {

TEST(TrueWords, OnlySixWordsAreTrue) {
  for (auto w : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(aws::is_true_word(w)) << w;
  for (auto w :
       {"0", "f", "F", "FALSE", "false", "False", "yes", "on", "tRUE", " true", "", "2", "truee"}) {
    EXPECT_FALSE(aws::is_true_word(w)) << w;
  }
}

TEST(Quote, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(aws::quote("host"), "\"host\"");
  EXPECT_EQ(aws::quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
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

TEST(ParseUrl, HostsAndFailures) {
  struct Case {
    std::string raw;
    std::string host;  // or the error text
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:8080/creds", "127.0.0.1", true},
      {"http://localhost/creds?x=1#f", "localhost", true},
      {"http://[::1]:80/", "::1", true},
      {"https://states.eu-west-1.amazonaws.com/", "states.eu-west-1.amazonaws.com", true},
      {"http://user:pw@example.com/", "example.com", true},
      {"/only/a/path", "", true},
      {"http:///path", "", true},
      {"http://host:port/", "parse \"http://host:port/\": invalid port \":port\" after host",
       false},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host", false},
      {"://x", "parse \"://x\": missing protocol scheme", false},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name", false},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\"", false},
      {"http://h/\n", "parse \"http://h/\\n\": invalid control character in URL", false},
      {"1.2.3.4:80/x", "parse \"1.2.3.4:80/x\": first path segment in URL cannot contain colon",
       false},
  };
  for (const auto& c : cases) {
    auto r = aws::parse_url(c.raw);
    EXPECT_EQ(r.ok(), c.ok) << c.raw;
    EXPECT_EQ(c.ok ? r.value.host : r.error.text(), c.host) << c.raw;
  }
  auto r = aws::parse_url("http://[::1]:8080/a/b?q#f");
  EXPECT_EQ(r.value.scheme, "http");
  EXPECT_EQ(r.value.port, "8080");
  EXPECT_EQ(r.value.path, "/a/b");
  EXPECT_EQ(r.value.query, "q");
  EXPECT_EQ(r.value.fragment, "f");
}

TEST(RealFileSystem, OpenAndReadFailuresDiffer) {
  const auto& fs = aws::real_file_system();
  auto missing = fs.open("/nonexistent-dir-for-test/file");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error.text(), "open /nonexistent-dir-for-test/file: No such file or directory");
  auto dir = fs.open("/");
  ASSERT_TRUE(dir.ok());
  auto read = dir.value->read_all();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error.text(), "read /: Is a directory");
}

}  // namespace

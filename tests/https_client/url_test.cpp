#include "https_client/url.h"

#include <gtest/gtest.h>

namespace {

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
      {"http://u%zz:p@h/", "parse \"http://u%zz:p@h/\": invalid URL escape \"%zz\"", false},
      {"http://u:p%2@h/", "parse \"http://u:p%2@h/\": invalid URL escape \"%2\"", false},
      {"http://h/\n", "parse \"http://h/\\n\": invalid control character in URL", false},
      {"1.2.3.4:80/x", "parse \"1.2.3.4:80/x\": first path segment in URL cannot contain colon",
       false},
  };
  for (const auto& c : cases) {
    auto r = https::parse_url(c.raw);
    EXPECT_EQ(r.ok(), c.ok) << c.raw;
    EXPECT_EQ(c.ok ? r.value.host : r.error.text(), c.host) << c.raw;
  }
  auto r = https::parse_url("http://[::1]:8080/a/b?q#f");
  EXPECT_EQ(r.value.scheme, "http");
  EXPECT_EQ(r.value.port, "8080");
  EXPECT_EQ(r.value.path, "/a/b");
  EXPECT_TRUE(r.value.has_query);
  EXPECT_EQ(r.value.query, "q");
  EXPECT_EQ(r.value.fragment, "f");
}

TEST(ParseUrl, UserInformationIsDecoded) {
  struct Case {
    std::string raw;
    bool has_user;
    std::string user;
    bool has_password;
    std::string password;
  } cases[] = {
      {"http://proxy:3128", false, "", false, ""},
      {"http://alice@proxy:3128", true, "alice", false, ""},
      {"http://alice:s3cret@proxy", true, "alice", true, "s3cret"},
      {"http://alice:@proxy", true, "alice", true, ""},
      {"http://@proxy", true, "", false, ""},
      {"http://:pw@proxy", true, "", true, "pw"},
      // Percent-escapes decoded; the password runs to the last "@".
      {"http://a%40b.c:p%3Aw%25d@proxy", true, "a@b.c", true, "p:w%d"},
      {"http://u:p@ss@proxy", true, "u", true, "p@ss"},
      {"socks5://u:x:y@[::1]:1080", true, "u", true, "x:y"},
  };
  for (const auto& c : cases) {
    auto r = https::parse_url(c.raw);
    ASSERT_TRUE(r.ok()) << c.raw << ": " << r.error.text();
    EXPECT_EQ(r.value.has_user, c.has_user) << c.raw;
    EXPECT_EQ(r.value.user, c.user) << c.raw;
    EXPECT_EQ(r.value.has_password, c.has_password) << c.raw;
    EXPECT_EQ(r.value.password, c.password) << c.raw;
  }
}

TEST(UrlText, WritesBackAndEscapesWhatCannotStand) {
  struct Case {
    std::string raw;
    std::string text;
    std::string redacted;
  } cases[] = {
      {"https://states.us-east-1.amazonaws.com/", "https://states.us-east-1.amazonaws.com/",
       "https://states.us-east-1.amazonaws.com/"},
      {"http://[::1]:8080/a?b=c#d", "http://[::1]:8080/a?b=c#d", "http://[::1]:8080/a?b=c#d"},
      {"http://h/a%20b?x=%41", "http://h/a%20b?x=%41", "http://h/a%20b?x=%41"},
      {"http://h/a b?c d", "http://h/a%20b?c%20d", "http://h/a%20b?c%20d"},
      {"http://h/caf\xc3\xa9", "http://h/caf%C3%A9", "http://h/caf%C3%A9"},
      {"http://h/p?", "http://h/p?", "http://h/p?"},
      {"http://h", "http://h", "http://h"},
      {"http://u:p@h/", "http://u:p@h/", "http://u:***@h/"},
      {"http://u@h/", "http://u@h/", "http://u@h/"},
      {"http://a%40b:p%3Aw%2F@h/", "http://a%40b:p:w%2F@h/", "http://a%40b:***@h/"},
      {"mailto:x@y", "mailto:x@y", "mailto:x@y"},
      {"/rel/path?q", "/rel/path?q", "/rel/path?q"},
  };
  for (const auto& c : cases) {
    auto r = https::parse_url(c.raw);
    ASSERT_TRUE(r.ok()) << c.raw << ": " << r.error.text();
    EXPECT_EQ(r.value.text(), c.text) << c.raw;
    EXPECT_EQ(r.value.redacted_text(), c.redacted) << c.raw;
  }
}

std::string resolve(std::string_view base, std::string_view ref) {
  auto b = https::parse_url(base);
  auto r = https::parse_url(ref);
  if (!b.ok()) return "base: " + b.error.text();
  if (!r.ok()) return "ref: " + r.error.text();
  return https::resolve_reference(b.value, r.value).text();
}

// The normal and abnormal examples of reference resolution against
// "http://a/b/c/d;p?q".
TEST(ResolveReference, StandardExamples) {
  struct Case {
    std::string ref;
    std::string want;
  } cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve("http://a/b/c/d;p?q", c.ref), c.want) << c.ref;
}

TEST(ResolveReference, AuthorityAndUserInformation) {
  struct Case {
    std::string base;
    std::string ref;
    std::string want;
  } cases[] = {
      // A base without a path gets one.
      {"https://h", "x", "https://h/x"},
      {"https://h:8443/a/b", "https://other/c/../d", "https://other/d"},
      {"https://h:8443/a/b", "//other:9/x", "https://other:9/x"},
      {"https://u:p@h/a/b", "c", "https://u:p@h/a/c"},
      {"https://u:p@h/a/b", "//v@g/c", "https://v@g/c"},
      {"http://[::1]:80/a", "/b?c", "http://[::1]:80/b?c"},
      {"https://h/a?x=1", "?", "https://h/a?"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.base, c.ref), c.want) << c.base << " " << c.ref;
}

}  // namespace

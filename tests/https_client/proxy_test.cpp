#include "https_client/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

// What proxy_for decided: "direct", the libcurl proxy text, or "error: text".
std::string choose(const Vars& vars, std::string_view target) {
  core::MapEnvironment env(vars);
  auto settings = https::ProxySettings::from_env(env);
  auto url = https::parse_url(target);
  if (!url.ok()) return "bad target: " + url.error.text();
  auto r = https::proxy_for(settings, url.value);
  if (!r.ok()) return "error: " + r.error.text();
  return r.value ? r.value->curl_proxy : "direct";
}

TEST(ProxyFor, VariablesSchemesAndCgi) {
  const std::string cgi_refusal = "error: refusing to use HTTP_PROXY value in CGI environment";
  struct Case {
    const char* name;
    Vars vars;
    std::string target;
    std::string want;
  } cases[] = {
      {"nothing set", {}, "https://h/", "direct"},
      {"https uses HTTPS_PROXY",
       {{"HTTPS_PROXY", "http://sp:1"}, {"HTTP_PROXY", "http://p:2"}},
       "https://h/",
       "http://sp:1"},
      {"http uses HTTP_PROXY only",
       {{"HTTPS_PROXY", "http://sp:1"}, {"HTTP_PROXY", "http://p:2"}},
       "http://h/",
       "http://p:2"},
      {"http never takes HTTPS_PROXY", {{"HTTPS_PROXY", "http://sp:1"}}, "http://h/", "direct"},
      {"https falls back to HTTP_PROXY",
       {{"HTTP_PROXY", "http://p:2"}},
       "https://h/",
       "http://p:2"},
      {"lower-case names", {{"https_proxy", "http://sp:1"}}, "https://h/", "http://sp:1"},
      {"upper-case name wins",
       {{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:1"}},
       "https://h/",
       "http://up:1"},
      {"empty upper-case counts as unset",
       {{"HTTPS_PROXY", ""}, {"https_proxy", "http://low:1"}},
       "https://h/",
       "http://low:1"},
      {"empty https value falls back to HTTP_PROXY",
       {{"HTTPS_PROXY", ""}, {"http_proxy", "http://p:2"}},
       "https://h/",
       "http://p:2"},
      {"unreadable https value falls back",
       {{"HTTPS_PROXY", "http://p/\x01"}, {"HTTP_PROXY", "http://p:2"}},
       "https://h/",
       "http://p:2"},
      {"other target schemes are direct", {{"HTTP_PROXY", "http://p:2"}}, "ftp://h/", "direct"},
      {"target scheme in capitals", {{"HTTP_PROXY", "http://p:2"}}, "HTTP://h/", "http://p:2"},
      {"default ports", {{"HTTPS_PROXY", "https://sp"}}, "https://h/", "https://sp:443"},
      {"http default port", {{"HTTPS_PROXY", "http://sp"}}, "https://h/", "http://sp:80"},
      {"socks5 asks the proxy for the name",
       {{"HTTPS_PROXY", "socks5://s"}},
       "https://h/",
       "socks5h://s:1080"},
      {"scheme in capitals", {{"HTTPS_PROXY", "HTTPS://sp:8443"}}, "https://h/", "https://sp:8443"},
      {"IPv6 proxy in brackets",
       {{"HTTPS_PROXY", "http://[fd00::1]:3128"}},
       "https://h/",
       "http://[fd00::1]:3128"},
      {"credentials stay out of the text",
       {{"HTTPS_PROXY", "http://u:p@sp:1"}},
       "https://h/",
       "http://sp:1"},
      {"CGI refuses HTTP_PROXY for https",
       {{"HTTP_PROXY", "http://p:2"}, {"REQUEST_METHOD", "GET"}},
       "https://h/",
       cgi_refusal},
      {"CGI refuses HTTP_PROXY for http",
       {{"http_proxy", "http://p:2"}, {"REQUEST_METHOD", "POST"}},
       "http://h/",
       cgi_refusal},
      {"CGI keeps HTTPS_PROXY",
       {{"HTTPS_PROXY", "http://sp:1"}, {"HTTP_PROXY", "http://p:2"}, {"REQUEST_METHOD", "GET"}},
       "https://h/",
       "http://sp:1"},
      {"empty REQUEST_METHOD is not CGI",
       {{"HTTP_PROXY", "http://p:2"}, {"REQUEST_METHOD", ""}},
       "https://h/",
       "http://p:2"},
      {"CGI without a proxy", {{"REQUEST_METHOD", "GET"}}, "https://h/", "direct"},
      // The refusal is about using the proxy; a direct target is not refused.
      {"CGI and a no-proxy target",
       {{"HTTP_PROXY", "http://p:2"}, {"REQUEST_METHOD", "GET"}, {"NO_PROXY", "h"}},
       "https://h/",
       "direct"},
      {"CGI and localhost",
       {{"HTTP_PROXY", "http://p:2"}, {"REQUEST_METHOD", "GET"}},
       "http://localhost:9/",
       "direct"},
      {"localhost is direct", {{"HTTPS_PROXY", "http://sp:1"}}, "https://localhost/", "direct"},
      {"LOCALHOST is direct", {{"HTTPS_PROXY", "http://sp:1"}}, "https://LocalHost:8/", "direct"},
      {"127.0.0.1 is direct", {{"HTTP_PROXY", "http://p:2"}}, "http://127.0.0.1:8080/", "direct"},
      {"127.255.0.9 is direct", {{"HTTP_PROXY", "http://p:2"}}, "http://127.255.0.9/", "direct"},
      {"::1 is direct", {{"HTTP_PROXY", "http://p:2"}}, "http://[::1]:80/", "direct"},
      {"mapped loopback is direct",
       {{"HTTP_PROXY", "http://p:2"}},
       "http://[::ffff:127.0.0.1]/",
       "direct"},
      {"a name under localhost is proxied",
       {{"HTTP_PROXY", "http://p:2"}},
       "http://a.localhost/",
       "http://p:2"},
      {"128.0.0.1 is proxied", {{"HTTP_PROXY", "http://p:2"}}, "http://128.0.0.1/", "http://p:2"},
      {"link-local is proxied",
       {{"HTTP_PROXY", "http://p:2"}},
       "http://169.254.169.254/latest",
       "http://p:2"},
      {"link-local listed is direct",
       {{"HTTP_PROXY", "http://p:2"}, {"NO_PROXY", "169.254.169.254"}},
       "http://169.254.169.254/latest",
       "direct"},
      {"lower-case no_proxy",
       {{"HTTP_PROXY", "http://p:2"}, {"no_proxy", "h"}},
       "http://h/",
       "direct"},
      {"NO_PROXY wins over no_proxy",
       {{"HTTP_PROXY", "http://p:2"}, {"NO_PROXY", "x"}, {"no_proxy", "h"}},
       "http://h/",
       "http://p:2"},
      {"empty NO_PROXY counts as unset",
       {{"HTTP_PROXY", "http://p:2"}, {"NO_PROXY", ""}, {"no_proxy", "h"}},
       "http://h/",
       "direct"},
      {"unknown scheme kept",
       {{"HTTPS_PROXY", "x: y"}},
       "https://h/",
       "error: proxyconnect tcp: unsupported proxy scheme \"x\""},
      {"port out of range",
       {{"HTTPS_PROXY", "http://sp:70000"}},
       "https://h/",
       "error: proxyconnect tcp: dial tcp: address 70000: invalid port"},
      {"no host",
       {{"HTTPS_PROXY", "http://:8080"}},
       "https://h/",
       "error: proxyconnect tcp: proxy URL has no host"},
  };
  for (const auto& c : cases) EXPECT_EQ(choose(c.vars, c.target), c.want) << c.name;
}

TEST(ProxyFor, ChoiceCarriesCredentials) {
  core::MapEnvironment env(Vars{{"HTTPS_PROXY", "https://a%40b:p%3Aw@Proxy.Example:8443/ignored"}});
  auto url = https::parse_url("https://states.us-east-1.amazonaws.com/");
  ASSERT_TRUE(url.ok());
  auto r = https::proxy_for(https::ProxySettings::from_env(env), url.value);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r.value.has_value());
  EXPECT_EQ(r.value->scheme, "https");
  EXPECT_EQ(r.value->host, "Proxy.Example");
  EXPECT_EQ(r.value->port, 8443);
  EXPECT_TRUE(r.value->has_credentials);
  EXPECT_EQ(r.value->user, "a@b");
  EXPECT_EQ(r.value->password, "p:w");
  EXPECT_EQ(r.value->curl_proxy, "https://Proxy.Example:8443");

  env.set("HTTPS_PROXY", "socks5://@s");
  r = https::proxy_for(https::ProxySettings::from_env(env), url.value);
  ASSERT_TRUE(r.ok() && r.value);
  EXPECT_TRUE(r.value->has_credentials);  // "@" with an empty user still asks for auth
  EXPECT_EQ(r.value->user, "");

  env.set("HTTPS_PROXY", "socks5://s");
  r = https::proxy_for(https::ProxySettings::from_env(env), url.value);
  ASSERT_TRUE(r.ok() && r.value);
  EXPECT_FALSE(r.value->has_credentials);
}

// The two readings of a value: as it is, then with "http://" in front.
TEST(ReadProxyValue, TwoReadings) {
  struct Case {
    std::string value;
    std::string want;  // the reading written back, or "none"
  } cases[] = {
      {"", "none"},
      {"http://p:3128", "http://p:3128"},
      {"https://p", "https://p"},
      {"socks5://p:1080", "socks5://p:1080"},
      // No scheme: host:port reads as a scheme and a path, then as http.
      {"proxy.corp:8080", "http://proxy.corp:8080"},
      {"localhost:3128", "http://localhost:3128"},
      {"proxy", "http://proxy"},
      // The own reading fails (a colon in the first segment).
      {"10.0.0.1:3128", "http://10.0.0.1:3128"},
      {"[::1]:3128", "http://[::1]:3128"},
      {"u:p@proxy:8080", "http://u:p@proxy:8080"},
      // Another scheme, and the second reading works too: the second wins.
      {"ftp://p", "http://ftp//p"},
      {"ftp://a b", "http://ftp//a%20b"},
      // Another scheme while the second reading fails: the own reading stays.
      {"x: y", "x:%20y"},
      // Neither reading works: ignored.
      {"http://p/\x01", "none"},
      {"%zz", "none"},
      {"[::1", "none"},
  };
  for (const auto& c : cases) {
    auto r = https::read_proxy_value(c.value);
    EXPECT_EQ(r ? r->text() : "none", c.want) << c.value;
  }
}

TEST(NoProxyList, EntryForms) {
  struct Case {
    std::string list;
    std::string host;  // lower-cased, without brackets
    std::string port;
    bool match;
  } cases[] = {
      {"", "h", "443", false},
      {"*", "anything.example", "443", true},
      {"x, *", "h", "1", true},
      {" * ,x", "h", "1", true},
      // Domains: itself and subdomains; a leading point or "*." only subdomains.
      {"example.com", "example.com", "443", true},
      {"example.com", "a.example.com", "443", true},
      {"example.com", "a.b.example.com", "80", true},
      {"example.com", "badexample.com", "443", false},
      {"example.com", "example.com.evil", "443", false},
      {".example.com", "example.com", "443", false},
      {".example.com", "a.example.com", "443", true},
      {"*.example.com", "example.com", "443", false},
      {"*.example.com", "a.example.com", "443", true},
      {"*example.com", "a.example.com", "443", false},
      // Ports restrict an entry.
      {"example.com:8443", "example.com", "8443", true},
      {"example.com:8443", "example.com", "443", false},
      {"example.com:8443", "a.example.com", "8443", true},
      {".example.com:443", "a.example.com", "443", true},
      {".example.com:443", "a.example.com", "80", false},
      {"example.com:", "example.com", "80", true},
      // Trimmed, lower-cased, empty entries skipped.
      {"  Example.COM  ", "example.com", "443", true},
      {",, ,other,\texample.com\n", "example.com", "443", true},
      {"other, another", "example.com", "443", false},
      // IP addresses, with and without ports.
      {"10.1.2.3", "10.1.2.3", "443", true},
      {"10.1.2.3", "10.1.2.4", "443", false},
      {"10.1.2.3:8080", "10.1.2.3", "8080", true},
      {"10.1.2.3:8080", "10.1.2.3", "80", false},
      {"::1", "::1", "443", true},
      {"fd00::1", "fd00:0:0::1", "443", true},
      {"FD00::ABCD", "fd00::abcd", "443", true},
      {"[fd00::1]:8443", "fd00::1", "8443", true},
      {"[fd00::1]:8443", "fd00::1", "443", false},
      {"[fd00::1]", "fd00::1", "443", true},
      {"fd00::1", "fd00::2", "443", false},
      {"10.1.2.3", "::ffff:10.1.2.3", "443", true},
      // Networks.
      {"10.0.0.0/8", "10.200.3.4", "443", true},
      {"10.0.0.0/8", "11.0.0.1", "443", false},
      {"192.168.1.0/24", "192.168.1.255", "80", true},
      {"192.168.1.0/24", "192.168.2.1", "80", false},
      {"192.168.1.77/24", "192.168.1.1", "80", true},
      {"169.254.0.0/16", "169.254.169.254", "80", true},
      {"0.0.0.0/0", "8.8.8.8", "80", true},
      {"10.0.0.0/8", "example.com", "443", false},
      {"fd00::/8", "fd12:3456::1", "443", true},
      {"fd00::/8", "fe80::1", "443", false},
      {"fe80::/10", "febf::1", "443", true},
      {"fe80::/10", "fec0::1", "443", false},
      {"::/0", "2001:db8::1", "443", true},
      {"::/0", "10.0.0.1", "443", true},
      {"10.0.0.0/33", "10.0.0.1", "443", false},
      {"10.0.0.0/8", "fd00::1", "443", false},
      // Malformed entries match nothing.
      {":8080", "h", "8080", false},
      {"[::1", "::1", "443", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(https::NoProxyList::parse(c.list).matches(c.host, c.port), c.match)
        << "list " << c.list << " host " << c.host << " port " << c.port;
  }
}

TEST(ProxyFor, TargetPortIsWrittenOut) {
  struct Case {
    std::string no_proxy;
    std::string target;
    bool direct;
  } cases[] = {
      {"h:443", "https://h/", true},
      {"h:443", "https://h:443/", true},
      {"h:443", "https://h:8443/", false},
      {"h:80", "http://h/", true},
      {"h:80", "https://h/", false},
      {"[fd00::1]:443", "https://[fd00::1]/", true},
      {"[fd00::1]:443", "https://[FD00::1]:443/", true},
      {"H.Example:8443", "https://h.EXAMPLE:8443/", true},
      {"fd00::/16", "https://[fd00::9]/", true},
  };
  for (const auto& c : cases) {
    auto got = choose(
        {{"HTTPS_PROXY", "http://sp:1"}, {"HTTP_PROXY", "http://p:2"}, {"NO_PROXY", c.no_proxy}},
        c.target);
    EXPECT_EQ(got == "direct", c.direct) << c.no_proxy << " " << c.target << " -> " << got;
  }
}

}  // namespace

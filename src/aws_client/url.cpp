/*
 * Parses a URL string into a Url by cutting parts off a view from the outside in. Control
 * characters are rejected first, then the fragment after the first "#" is cut off, then a scheme
 * before ":", then the query after the first "?", then an authority after "//" split into host and
 * port, and what is left becomes the path. Any failure returns a Result holding an error of kind
 * "UrlError" whose text starts with "parse " and the quoted input. Escapes are checked in the host
 * and the path only; the query and fragment are kept as written.
 */
#include "aws_client/url.h"

#include "aws_client/text.h"

namespace aws {

namespace {

// ASCII letters only; bytes 0x80 and above are not letters.
bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Every parse failure names the whole input, not the part that failed.
core::Error url_error(std::string_view raw, std::string_view reason) {
  return core::make_error("parse " + quote(raw) + ": " + std::string(reason), "UrlError");
}

// Every "%" must start a two-digit hexadecimal escape.
bool check_escapes(std::string_view s, std::string* bad) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Two bytes must follow the "%": in "a%4" the escape at 1 gives 1 + 2 = 3 >= 3, so it fails
    // and `bad` is "%4", since substr stops at the end.
    if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) {
      *bad = std::string(s.substr(i, 3));
      return false;
    }
  }
  return true;
}

// ':' is left out, so a colon in an unbracketed host fails; '%' is let through here and checked by
// check_escapes.
bool host_char_ok(char c) {
  if (is_alpha(c) || is_digit(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case '%':
      return true;
    default:
      return false;
  }
}

}  // namespace

core::Result<Url> parse_url(std::string_view raw) {
  for (char c : raw) {
    auto u = static_cast<unsigned char>(c);
    // The cast keeps bytes 0x80 and above from reading as negative, so UTF-8 passes.
    if (u < 0x20 || u == 0x7f)
      return core::fail<Url>(url_error(raw, "invalid control character in URL"));
  }
  Url url;
  std::string_view rest = raw;
  // The fragment goes first, so a "?" or ":" inside it is never read as a query or a scheme.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (is_alpha(c)) continue;
    if (is_digit(c) || c == '+' || c == '-' || c == '.') {
      // A digit, "+", "-" or "." as the first byte means no scheme: "1a:b" keeps its text, and the
      // first-segment colon check below rejects it.
      if (i == 0) break;
      continue;
    }
    // Any other byte ends the scan with no scheme, so in "/a:b" the colon stays in the path.
    if (c == ':') {
      // ":x" has an empty scheme and fails.
      if (i == 0) return core::fail<Url>(url_error(raw, "missing protocol scheme"));
      url.scheme = std::string(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    url.has_authority = true;
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // rfind drops everything up to the last "@", so an "@" inside the user part goes with it.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    bool has_port = false;
    if (!authority.empty() && authority.front() == '[') {
      auto close = authority.find(']');
      if (close == std::string_view::npos) {
        return core::fail<Url>(url_error(raw, "missing ']' in host"));
      }
      // For "[::1]:80" host becomes "::1" and `after` is ":80".
      host = authority.substr(1, close - 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') {
          return core::fail<Url>(url_error(raw, "invalid port " + quote(after) + " after host"));
        }
        has_port = true;
        port = after.substr(1);
      }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      // The last colon splits an unbracketed authority: "h:8080" gives host "h" and port "8080";
      // "h:" gives an empty port, which passes the digit check.
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      has_port = true;
    }
    if (has_port) {
      for (char c : port) {
        if (!is_digit(c)) {
          // The quoted text is the port with its colon: for authority "h:8x" the start is 4 - 2 -
          // 1 = 1, giving ":8x".
          return core::fail<Url>(url_error(
              raw, "invalid port " + quote(authority.substr(authority.size() - port.size() - 1)) +
                       " after host"));
        }
      }
    }
    // Only a bracketed host may keep colons; in "a:b:80" the host "a:b" fails on ':'.
    bool bracketed = !authority.empty() && authority.front() == '[';
    for (char c : host) {
      if (host_char_ok(c) || (bracketed && c == ':')) continue;
      return core::fail<Url>(
          url_error(raw, "invalid character " + quote(std::string_view(&c, 1)) + " in host name"));
    }
    std::string bad;
    if (!check_escapes(host, &bad)) {
      return core::fail<Url>(url_error(raw, "invalid URL escape " + quote(bad)));
    }
    url.host = std::string(host);
    // Stored without the colon; empty when no port was written.
    url.port = std::string(port);
  } else if (url.scheme.empty()) {
    // Without a scheme a colon in the first segment would read as one.
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return core::fail<Url>(url_error(raw, "first path segment in URL cannot contain colon"));
    }
  }
  std::string bad;
  // The path keeps its leading slash from the authority split and may be empty.
  if (!check_escapes(rest, &bad)) {
    return core::fail<Url>(url_error(raw, "invalid URL escape " + quote(bad)));
  }
  url.path = std::string(rest);
  return {std::move(url), {}};
}

}  // namespace aws

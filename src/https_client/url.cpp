/*
 * Reads URL text in a fixed order and writes it back, keeping paths, queries and fragments as
 * written. parse_url first rejects control bytes, then cuts the fragment at the first '#', the
 * scheme up to ':', the query at the first '?', and the authority after "//" up to the next '/';
 * what is left is the path. Only the user information is percent-decoded; the host, path and query
 * are checked for well-formed escapes but stored undecoded. write_url turns a Url back into text
 * for text() and redacted_text(), and resolve_reference merges a reference into a base and cleans
 * dot segments with remove_dot_segments.
 */
#include "https_client/url.h"

namespace https {

namespace {

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Every parse failure reads parse "raw": reason, with the raw text quoted so that control bytes
// show escaped.
core::Error url_error(std::string_view raw, std::string_view reason) {
  return core::make_error("parse " + quote(raw) + ": " + std::string(reason), "UrlError");
}

// Every "%" must start a two-digit hexadecimal escape.
bool check_escapes(std::string_view s, std::string* bad) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // The three bytes from the '%' are reported, fewer near the end: for "ab%4" the report is
    // "%4".
    if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) {
      *bad = std::string(s.substr(i, 3));
      return false;
    }
  }
  return true;
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Escapes must have been checked already.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The bound matches check_escapes', so a checked escape at the very end still decodes: "a%41"
    // has i=1, 1+2 < 4, and gives "aA".
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool is_unreserved(char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool is_sub_delim(char c) {
  switch (c) {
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
      return true;
    default:
      return false;
  }
}

// Appends `s`, percent-escaping every byte for which `keep` is false.
template <class Keep>
void append_escaped(std::string& out, std::string_view s, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : s) {
    if (keep(c)) {
      out.push_back(c);
    } else {
      // The byte goes through unsigned char so that both nibbles index kHex within 0..15: 0xE9
      // becomes %E9.
      auto u = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xf]);
    }
  }
}

// Path, query and fragment keep their escapes as written; what cannot stand
// in a URL at all is escaped.
bool keep_in_path(char c) {
  // '%' is kept so that escapes already present are not escaped twice, while a blank still becomes
  // %20.
  return is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@' || c == '/' || c == '%';
}
bool keep_in_query(char c) {
  return keep_in_path(c) || c == '?';
}

// Removes "." and ".." segments the way reference resolution does.
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  // Cuts the output back to just before its last '/', or to empty when it has none: "/a/b" becomes
  // "/a".
  auto drop_last_segment = [&out] {
    auto slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  // Example: "/a/b/../c" appends "/a" and "/b", then "/../c" becomes "/c" and drops "/b", and "/c"
  // is appended, ending as "/a/c".
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      // Removing three bytes keeps the '/' that starts the rest of the input.
      in.remove_prefix(3);
      drop_last_segment();
    } else if (in == "/..") {
      in = "/";
      drop_last_segment();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts at 1 so the segment's own leading '/' belongs to it; npos takes the
      // whole remainder.
      auto next = in.find('/', 1);
      std::string_view segment = in.substr(0, next);
      out += segment;
      in.remove_prefix(segment.size());
    }
  }
  return out;
}

std::string write_url(const Url& u, bool mask_password) {
  std::string out;
  if (!u.scheme.empty()) out += u.scheme + ":";
  if (u.has_authority || !u.host.empty()) {
    out += "//";
    if (u.has_user) {
      append_escaped(out, u.user, [](char c) { return is_unreserved(c) || is_sub_delim(c); });
      if (u.has_password) {
        out.push_back(':');
        if (mask_password) {
          out += "***";
        } else {
          append_escaped(out, u.password,
                         [](char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':'; });
        }
      }
      out.push_back('@');
    }
    bool v6 = u.host.find(':') != std::string::npos;
    if (v6) out.push_back('[');
    out += u.host;
    if (v6) out.push_back(']');
    if (!u.port.empty()) out += ":" + u.port;
    // A path not starting with '/' would otherwise run straight into the host or port.
    if (!u.path.empty() && u.path.front() != '/') out.push_back('/');
  } else if (u.scheme.empty()) {
    // A colon in the first segment would read back as a scheme.
    std::string_view first = std::string_view(u.path).substr(0, u.path.find('/'));
    // "a:b" is written as "./a:b", which parse_url reads as a path with no scheme.
    if (first.find(':') != std::string_view::npos) out += "./";
  }
  append_escaped(out, u.path, keep_in_path);
  if (u.has_query) {
    out.push_back('?');
    append_escaped(out, u.query, keep_in_query);
  }
  if (!u.fragment.empty()) {
    out.push_back('#');
    // The fragment uses the query's set of kept bytes; an empty fragment is left out together with
    // its '#'.
    append_escaped(out, u.fragment, keep_in_query);
  }
  return out;
}

bool host_char_ok(char c) {
  return is_unreserved(c) || is_sub_delim(c) || c == '%';
}

}  // namespace

core::Result<Url> parse_url(std::string_view raw) {
  for (char c : raw) {
    auto u = static_cast<unsigned char>(c);
    // Any byte below 0x20, or DEL, fails the whole URL before anything is split; bytes from 0x80
    // up pass.
    if (u < 0x20 || u == 0x7f)
      return core::fail<Url>(url_error(raw, "invalid control character in URL"));
  }
  Url url;
  std::string_view rest = raw;
  // The first '#' ends the URL proper, so a '?' or "//" inside the fragment is never looked at
  // again.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (is_alpha(c)) continue;
    if (is_digit(c) || c == '+' || c == '-' || c == '.') {
      // A leading digit, '+', '-' or '.' means there is no scheme, and the text is read as a
      // reference.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return core::fail<Url>(url_error(raw, "missing protocol scheme"));
      url.scheme = std::string(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    // Any other byte, such as the '/' of "a/b:c", ends the scan with no scheme; after a ':' it
    // ends it with one.
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.has_query = true;
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // Even without a scheme, "//host/p" is read as having an authority.
  if (rest.substr(0, 2) == "//") {
    url.has_authority = true;
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last '@' splits the user information from the host, so "a@b@h" gives user information
    // "a@b".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      authority = authority.substr(at + 1);
      std::string bad;
      if (!check_escapes(info, &bad)) {
        return core::fail<Url>(url_error(raw, "invalid URL escape " + quote(bad)));
      }
      url.has_user = true;
      // The password starts after the first ':': "u:p:q" gives user "u" and password "p:q".
      auto colon = info.find(':');
      url.user = unescape(info.substr(0, colon));
      if (colon != std::string_view::npos) {
        url.has_password = true;
        url.password = unescape(info.substr(colon + 1));
      }
    }
    std::string_view host = authority;
    std::string_view port;
    bool has_port = false;
    // A bracketed host keeps its colons; a port may only follow the ']'.
    if (!authority.empty() && authority.front() == '[') {
      auto close = authority.find(']');
      if (close == std::string_view::npos) {
        return core::fail<Url>(url_error(raw, "missing ']' in host"));
      }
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
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      has_port = true;
    }
    if (has_port) {
      for (char c : port) {
        if (!is_digit(c)) {
          // The quoted text is the ':' and the port as written: "h:8x" fails with invalid port
          // ":8x" after host.
          return core::fail<Url>(url_error(
              raw, "invalid port " + quote(authority.substr(authority.size() - port.size() - 1)) +
                       " after host"));
        }
      }
    }
    // Colons pass only inside brackets, so "a:b:80" splits off port 80 and then fails on ":" in
    // host name "a:b".
    bool bracketed = !authority.empty() && authority.front() == '[';
    for (char c : host) {
      if (host_char_ok(c) || (bracketed && c == ':')) continue;
      return core::fail<Url>(
          url_error(raw, "invalid character " + quote(std::string_view(&c, 1)) + " in host name"));
    }
    std::string bad;
    // A '%' passes the character check but must still begin a two-digit escape.
    if (!check_escapes(host, &bad)) {
      return core::fail<Url>(url_error(raw, "invalid URL escape " + quote(bad)));
    }
    url.host = std::string(host);
    url.port = std::string(port);
  } else if (url.scheme.empty()) {
    // Without a scheme a colon in the first segment would read as one.
    std::string_view first = rest.substr(0, rest.find('/'));
    // "a:b" never gets here, since the scheme loop took "a" as its scheme; this catches forms like
    // "1a:b".
    if (first.find(':') != std::string_view::npos) {
      return core::fail<Url>(url_error(raw, "first path segment in URL cannot contain colon"));
    }
  }
  std::string bad;
  if (!check_escapes(rest, &bad)) {
    return core::fail<Url>(url_error(raw, "invalid URL escape " + quote(bad)));
  }
  url.path = std::string(rest);
  return {std::move(url), {}};
}

std::string Url::text() const {
  return write_url(*this, false);
}

std::string Url::redacted_text() const {
  return write_url(*this, true);
}

Url resolve_reference(const Url& base, const Url& ref) {
  Url t;
  // A reference with its own scheme replaces the base entirely; only its path is cleaned of dot
  // segments.
  if (!ref.scheme.empty()) {
    t = ref;
    t.path = remove_dot_segments(ref.path);
    return t;
  }
  t.scheme = base.scheme;
  if (ref.has_authority) {
    // A reference with an authority keeps all of its own parts except the scheme, which comes from
    // the base.
    t = ref;
    t.scheme = base.scheme;
    t.path = remove_dot_segments(ref.path);
    return t;
  }
  t.has_authority = base.has_authority;
  t.has_user = base.has_user;
  t.user = base.user;
  t.has_password = base.has_password;
  t.password = base.password;
  t.host = base.host;
  t.port = base.port;
  // An empty path means the base's path, together with the base's query unless the reference has
  // its own '?'.
  if (ref.path.empty()) {
    t.path = base.path;
    t.has_query = ref.has_query || base.has_query;
    t.query = ref.has_query ? ref.query : base.query;
  } else {
    if (ref.path.front() == '/') {
      t.path = remove_dot_segments(ref.path);
    } else if (base.has_authority && base.path.empty()) {
      t.path = remove_dot_segments("/" + ref.path);
    } else {
      // Everything after the base's last '/' is replaced: base "/a/b" and "c/../d" merge to
      // "/a/c/../d", which cleans to "/a/d".
      auto slash = base.path.rfind('/');
      std::string merged =
          slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1);
      t.path = remove_dot_segments(merged + ref.path);
    }
    t.has_query = ref.has_query;
    t.query = ref.query;
  }
  // The fragment always comes from the reference, even when that leaves it empty.
  t.fragment = ref.fragment;
  return t;
}

std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // Other control bytes and DEL become two lowercase hex digits, so byte 0x01 is written
        // \x01.
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace https

// A small URL reader and writer: request URLs, redirect locations, proxy
// values and the container credentials address.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace https {

struct Url {
  std::string scheme;  // as written; empty for a reference without one
  bool has_authority = false;
  // User information before "@", percent-decoded. `has_user` is set when
  // the authority carries an "@" (the user name may still be empty), and
  // `has_password` when that part carries a ":".
  bool has_user = false;
  std::string user;
  bool has_password = false;
  std::string password;
  std::string host;        // without brackets around an IPv6 address
  std::string port;        // digits, possibly empty
  std::string path;        // as written, escapes kept
  bool has_query = false;  // a "?" was present, even with nothing after it
  std::string query;
  std::string fragment;

  // The URL written back as text. Characters that cannot stand in a URL
  // (blanks, controls, bytes from 0x80 up) are percent-escaped; an IPv6 host
  // is put in brackets.
  std::string text() const;
  // The same with the password, when there is one, written as "***": the
  // form for failure texts.
  std::string redacted_text() const;
};

// Fails with `parse "URL": reason` for control characters, a missing scheme,
// a bad escape (also in the user information), a bad host character, an
// unclosed "[" or a port that is not digits.
core::Result<Url> parse_url(std::string_view raw);

// The reference read relative to `base`, with "." and ".." segments removed
// from the result's path.
Url resolve_reference(const Url& base, const Url& ref);

// The text in double quotes with quotes, backslashes and control characters
// escaped (the "%q" of message formats). Bytes from 0x80 up pass unchanged.
std::string quote(std::string_view s);

}  // namespace https

/*
 * ASCII-only text helpers: case folding, trimming JSON whitespace and errno messages in lower
 * case. Bytes outside 'A'–'Z' pass through unchanged.
 */
#include "core/text.h"

#include <cstring>

namespace core {

namespace {

// Only 'A' to 'Z' change, so UTF-8 bytes are left alone.
char lower_char(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

// Returns a view into `s`, valid only while `s` lives.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_json_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_json_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower_char(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Different lengths can never match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_char(a[i]) != lower_char(b[i])) return false;
  }
  return true;
}

std::string lower_first(std::string text) {
  if (!text.empty()) text[0] = lower_char(text[0]);
  return text;
}

std::string errno_text(int err) {
  // "Connection refused" from strerror becomes "connection refused".
  return lower_first(std::strerror(err));
}

}  // namespace core

/*
 * Text helpers for messages, hex dumps and percent-encoding.
 */
#include "aws_client/base/text.h"

#include <cstdio>

#include "https_client/url.h"

namespace aws {

std::string quote(std::string_view s) {
  return https::quote(s);
}

bool is_true_word(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

// A line is "%08zx " then sixteen slots of " %02x", or three spaces past the end, with one extra
// space before slot 8, then "  |chars|". For example, "AB\n" gives "00000000  41 42 0a" plus
// padding and "  |AB.|", because bytes outside 0x20 to 0x7e show as '.'.
std::string hex_dump(std::string_view bytes) {
  std::string out;
  for (std::size_t off = 0; off < bytes.size(); off += 16) {
    if (off != 0) out.push_back('\n');
    char buf[24];
    std::snprintf(buf, sizeof buf, "%08zx ", off);
    out += buf;
    std::string chars;
    for (std::size_t i = 0; i < 16; ++i) {
      if (i == 8) out.push_back(' ');
      if (off + i < bytes.size()) {
        auto c = static_cast<unsigned char>(bytes[off + i]);
        std::snprintf(buf, sizeof buf, " %02x", c);
        out += buf;
        chars.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.');
      } else {
        out += "   ";
      }
    }
    out += "  |" + chars + "|";
  }
  return out;
}

void append_percent_escaped(std::string& out, std::string_view s, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : s) {
    // The byte is read as unsigned so that c >> 4 stays within 0 to 15 for bytes from 0x80 up. A
    // space gives "%20", and "/" gives "%2F" unless keep_slash is set.
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved || (keep_slash && c == '/')) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
}

}  // namespace aws

#include "aws_client/base/text.h"

#include <cstdio>

#include "core/text.h"
#include "https_client/url.h"

namespace aws {

std::string quote(std::string_view s) {
  return https::quote(s);
}

bool is_true_word(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  return core::ascii_iequals(a, b);
}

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

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace aws

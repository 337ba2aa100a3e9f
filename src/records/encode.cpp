// The encoder's writers. Strings are copied in runs: only the bytes that
// need an escape, or a check as UTF-8, stop the bulk copy.
#include <charconv>

#include "records/bytes.h"
#include "records/json.h"

namespace records::json {

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* s = text.data();
  const std::size_t n = text.size();
  out.reserve(out.size() + n + n / 8 + 2);
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet written
  std::size_t p = 0;
  for (;;) {
    p = detail::find_encode_stop(s, p, n);
    if (p == n) break;
    const auto c = static_cast<unsigned char>(s[p]);
    if (c >= 0x80) {
      const std::size_t len = detail::utf8_sequence_length(s, p, n);
      // U+2028 and U+2029 are escaped: some JavaScript readers take them as
      // line ends.
      const bool line_separator =
          len == 3 && c == 0xE2 && s[p + 1] == '\x80' && (s[p + 2] == '\xA8' || s[p + 2] == '\xA9');
      if (len != 0 && !line_separator) {
        p += len;
        continue;
      }
      out.append(s + run, p - run);
      if (line_separator) {
        out += s[p + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        p += 3;
      } else {
        out += "\\ufffd";
        ++p;
      }
      run = p;
      continue;
    }
    out.append(s + run, p - run);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      default:
        // Other control bytes, and '<', '>', '&' so that the text is safe to
        // embed in HTML.
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
        break;
    }
    run = ++p;
  }
  out.append(s + run, n - run);
  out += '"';
}

void append_int(std::string& out, std::int64_t value) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<std::size_t>(end - buf));
}

}  // namespace records::json

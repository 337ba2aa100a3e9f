// Reads arbitrary bytes as a shared AWS configuration or credentials file.
// Whatever the input: a failure names a line that exists and one of the fixed
// reasons, never text from the file (which may hold secrets); a success gives
// non-empty section names (as written between the brackets), trimmed non-empty
// keys, and settings that read back the same when written out with every
// value quoted.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "aws_client/config/ini.h"
#include "core/text.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Blanks are the parser's own (a form feed or vertical tab is part of a key).
bool trimmed_name(std::string_view s) {
  return !s.empty() && core::trim(s) == s && s.find('\n') == std::string_view::npos;
}

constexpr std::string_view kReasons[] = {
    "section header without closing ']'",
    "unexpected text after section header",
    "empty section name",
    "expected a section header, a comment or key = value",
    "missing key before '='",
    "key outside of any section",
};

void check_failure(const core::Error& e, std::string_view input) {
  const std::string text = e.text();
  check(text.rfind("INIParseError: line ", 0) == 0);
  std::string_view rest = std::string_view(text).substr(20);
  std::size_t digits = 0;
  std::size_t line = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
    line = line * 10 + static_cast<std::size_t>(rest[digits] - '0');
    ++digits;
  }
  const auto lines = static_cast<std::size_t>(std::count(input.begin(), input.end(), '\n')) + 1;
  check(digits > 0 && line >= 1 && line <= lines);
  rest.remove_prefix(digits);
  check(rest.substr(0, 2) == ": ");
  rest.remove_prefix(2);
  check(std::find(std::begin(kReasons), std::end(kReasons), rest) != std::end(kReasons));
}

std::string quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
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
      default:
        out.push_back(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = aws::parse_ini(input);
  if (!parsed.ok()) {
    check_failure(parsed.error, input);
    return 0;
  }

  std::string written;
  for (const auto& [name, section] : parsed.value.sections) {
    check(!name.empty() && name.find_first_of("]\n") == std::string::npos);
    check(parsed.value.find(name) == &section);
    written += "[" + name + "]\n";
    for (const auto& [key, value] : section) {
      check(trimmed_name(key) && key.find('=') == std::string::npos);
      check(key.front() != '[' && key.front() != '#' && key.front() != ';');
      written += key + " = " + quoted(value) + "\n";
    }
  }
  auto again = aws::parse_ini(written);
  check(again.ok() && again.value.sections == parsed.value.sections);
  return 0;
}

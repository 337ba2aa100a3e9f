// Small text helpers that every module needs in the same form.
#pragma once

#include <string>
#include <string_view>

namespace core {

// ASCII letters lowered; other bytes unchanged.
std::string ascii_lower(std::string_view s);
// Equal without regard to the case of ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b);
// JSON's whitespace: space, tab, CR and LF. Nothing else counts as blank
// (form feed and vertical tab do not). Inline: the JSON scan tests every byte
// between tokens with it.
inline bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
// Leading and trailing whitespace (is_json_space) removed.
std::string_view trim(std::string_view s);
// The text with its first letter lowered, as this system's texts start.
std::string lower_first(std::string text);
// The system's text for an errno value, starting in lower case
// ("connection refused", "connection reset by peer").
std::string errno_text(int err);

}  // namespace core

// Small text helpers shared by the AWS client's configuration and errors.
#pragma once

#include <string>
#include <string_view>

namespace aws {

// The text in double quotes with quotes, backslashes and control characters
// escaped (the "%q" of message formats). Bytes from 0x80 up pass unchanged.
std::string quote(std::string_view s);

// "1", "t", "T", "TRUE", "true", "True": the words that switch a setting on.
bool is_true_word(std::string_view s);

// ASCII letters compared without regard to case.
bool equals_ignore_case(std::string_view a, std::string_view b);

// Sixteen bytes a line: the offset, the bytes in hexadecimal and their
// printable characters; lines joined by line feeds, none after the last.
std::string hex_dump(std::string_view bytes);

// JSON's whitespace: space, tab, CR and LF. Nothing else counts as blank
// (form feed and vertical tab do not).
bool is_space(char c);

// Leading and trailing whitespace (is_space) removed.
std::string_view trim(std::string_view s);

}  // namespace aws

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

// Sixteen bytes a line: the offset, the bytes in hexadecimal and their
// printable characters; lines joined by line feeds, none after the last.
std::string hex_dump(std::string_view bytes);

// Appends `s` with every byte but RFC 3986's unreserved characters (letters,
// digits, "-", ".", "_", "~") percent-encoded in upper-case hexadecimal;
// "/" is kept too with `keep_slash`.
void append_percent_escaped(std::string& out, std::string_view s, bool keep_slash);

}  // namespace aws

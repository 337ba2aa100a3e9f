// The INI form of the shared AWS configuration and credentials files.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace aws {

using IniSection = std::map<std::string, std::string, std::less<>>;

struct IniFile {
  std::map<std::string, IniSection, std::less<>> sections;
  // The section named exactly `name`, or null.
  const IniSection* find(std::string_view name) const;
};

// Reads "[name]" section headers (the name is all between the brackets),
// "key = value" lines, "#" and ";" comment lines and blank lines. Values are
// trimmed; a value in double quotes (only a comment may follow the closing
// quote) loses its quotes and has \" \' \\ \n \t resolved; any other value,
// one with an unbalanced quote included, is taken as written. A later key replaces an earlier
// one; a repeated section header starts that section afresh. Indented lines
// after a key with an empty value (nested settings of other tools) are
// skipped. Failures have the code "INIParseError" and name the line by number
// only, never by its content, which may hold a secret.
core::Result<IniFile> parse_ini(std::string_view text);

}  // namespace aws

#include "aws_client/config/ini.h"

#include "aws_client/base/codes.h"
#include "aws_client/base/errors.h"
#include "aws_client/base/fixed_texts.h"
#include "core/text.h"

namespace aws {

namespace {

core::Error parse_error(std::size_t line, std::string_view what) {
  return coded_error(std::string(codes::kIniParseError), texts::ini_fault(line, what));
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

bool only_comment_left(std::string_view rest) {
  rest = core::trim(rest);
  return rest.empty() || rest.front() == '#' || rest.front() == ';';
}

// Reads a value in double quotes; `raw` starts with the opening quote. False
// when the quotes do not enclose the whole value (only a comment may follow):
// such a value is no quoted value and is taken as written.
bool unquote(std::string_view raw, std::string* out) {
  std::string value;
  for (std::size_t i = 1; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '"') {
      if (!only_comment_left(raw.substr(i + 1))) return false;
      *out = std::move(value);
      return true;
    }
    if (c == '\\' && i + 1 < raw.size()) {
      char e = raw[++i];
      switch (e) {
        case '"':
          value.push_back('"');
          break;
        case '\'':
          value.push_back('\'');
          break;
        case '\\':
          value.push_back('\\');
          break;
        case 'n':
          value.push_back('\n');
          break;
        case 't':
          value.push_back('\t');
          break;
        default:  // not an escape: kept as written
          value.push_back('\\');
          value.push_back(e);
      }
      continue;
    }
    value.push_back(c);
  }
  return false;
}

}  // namespace

const IniSection* IniFile::find(std::string_view name) const {
  auto it = sections.find(name);
  return it == sections.end() ? nullptr : &it->second;
}

core::Result<IniFile> parse_ini(std::string_view text) {
  IniFile file;
  IniSection* current = nullptr;
  bool nested_allowed = false;  // the previous key had an empty value
  std::size_t lineno = 0;
  while (!text.empty()) {
    ++lineno;
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

    std::string_view t = core::trim(line);
    if (t.empty() || t.front() == '#' || t.front() == ';') continue;
    if (nested_allowed && is_blank(line.front())) continue;
    nested_allowed = false;

    if (t.front() == '[') {
      auto close = t.find(']');
      if (close == std::string_view::npos) {
        return core::fail<IniFile>(parse_error(lineno, texts::kIniNoClosingBracket));
      }
      if (!only_comment_left(t.substr(close + 1))) {
        return core::fail<IniFile>(parse_error(lineno, texts::kIniTextAfterHeader));
      }
      // The name is the text between the brackets, blanks included: names match exactly.
      std::string_view name = t.substr(1, close - 1);
      if (name.empty()) {
        return core::fail<IniFile>(parse_error(lineno, texts::kIniEmptySectionName));
      }
      current = &file.sections[std::string(name)];
      current->clear();  // a repeated header starts the section afresh
      continue;
    }

    auto eq = t.find('=');
    if (eq == std::string_view::npos) {
      return core::fail<IniFile>(parse_error(lineno, texts::kIniNotKeyValue));
    }
    std::string_view key = core::trim(t.substr(0, eq));
    if (key.empty()) return core::fail<IniFile>(parse_error(lineno, texts::kIniMissingKey));
    if (current == nullptr) {
      return core::fail<IniFile>(parse_error(lineno, texts::kIniKeyOutsideSection));
    }
    std::string_view raw = core::trim(t.substr(eq + 1));
    std::string value;
    if (raw.empty() || raw.front() != '"' || !unquote(raw, &value)) value = std::string(raw);
    nested_allowed = value.empty();
    (*current)[std::string(key)] = std::move(value);
  }
  return {std::move(file), {}};
}

}  // namespace aws

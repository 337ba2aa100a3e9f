// The texts of a caught fault: demangled names cut down to routine and type
// names, and the path and label of each frame.
#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "function_service/fault.h"
#include "function_service/frame_namers.h"

namespace fnsvc {

std::string demangle(const char* name) {
  if (name == nullptr) return {};
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string s(out);
  std::free(out);
  return s;
}

namespace {

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// "operator" standing as a word at `i`.
bool operator_at(std::string_view s, std::size_t i) {
  constexpr std::string_view kOperator = "operator";
  return s.compare(i, kOperator.size(), kOperator) == 0 && (i == 0 || !is_word_char(s[i - 1])) &&
         (i + kOperator.size() == s.size() || !is_word_char(s[i + kOperator.size()]));
}

// The end of the bracketed group that opens at `i`.
std::size_t group_end(std::string_view s, std::size_t i) {
  int depth = 0;
  for (std::size_t j = i; j < s.size(); ++j) {
    char c = s[j];
    if (c == '(' || c == '<' || c == '{' || c == '[') ++depth;
    if ((c == ')' || c == '>' || c == '}' || c == ']') && --depth == 0) return j + 1;
  }
  return s.size();
}

}  // namespace

std::string routine_name(std::string_view s) {
  // Parameter lists out, with the qualifiers of member routines after them.
  std::string name;
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (operator_at(s, i)) {
      name += "operator";
      i += 8;
      if (s.compare(i, 2, "()") == 0) {
        name += "()";
        i += 2;
      }
      while (i < s.size() && std::strchr("+-*/%^&|~!=<>,[]", s[i]) != nullptr) name += s[i++];
      continue;
    }
    constexpr std::string_view kClone = " [clone ";
    if (s.compare(i, kClone.size(), kClone) == 0) {  // a compiler's copy: the routine's own name
      i = group_end(s, i + 1);
      continue;
    }
    if (c == '<' || c == '{' || c == '[') {  // template arguments, closures, tags: kept whole
      std::size_t end = group_end(s, i);
      name.append(s.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == '(') {
      constexpr std::string_view kAnonymous = "(anonymous namespace)";
      if (s.compare(i, kAnonymous.size(), kAnonymous) == 0) {
        name += kAnonymous;
        i += kAnonymous.size();
        continue;
      }
      i = group_end(s, i);
      for (bool more = true; more;) {
        more = false;
        for (std::string_view q : {" const", " volatile", " &&", " &", " noexcept"}) {
          if (s.compare(i, q.size(), q) == 0) {
            i += q.size();
            more = true;
          }
        }
      }
      continue;
    }
    name += c;
    ++i;
  }
  // The return type of a template's instance: up to the last blank outside
  // brackets, unless that blank belongs to an operator's name.
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t j = 0; j < name.size(); ++j) {
    char c = name[j];
    if (c == '(' || c == '<' || c == '{' || c == '[') ++depth;
    if ((c == ')' || c == '>' || c == '}' || c == ']') && depth > 0) --depth;
    if (depth == 0 && operator_at(name, j)) break;
    if (depth == 0 && c == ' ') start = j + 1;
  }
  return name.substr(start);
}

std::string unqualified_type_name(std::string name) {
  auto drop_const = [&name] {
    while (!name.empty() && name.back() == ' ') name.pop_back();
    constexpr std::string_view kConst = " const";
    if (name.ends_with(kConst)) name.resize(name.size() - kConst.size());
  };
  drop_const();
  // One reference level: a pointer or reference names what it refers to.
  if (!name.empty() && (name.back() == '*' || name.back() == '&')) {
    name.pop_back();
    if (!name.empty() && name.back() == '&') name.pop_back();
    drop_const();
  }
  // What is left must be a named type: not another pointer, a function or an array.
  if (name.empty() || name.back() == '*' || name.back() == '&' || name.back() == ')' ||
      name.back() == ']')
    return {};
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i + 1 < name.size(); ++i) {
    char c = name[i];
    if (c == '<' || c == '(' || c == '{') ++depth;
    if ((c == '>' || c == ')' || c == '}') && depth > 0) --depth;
    if (depth == 0 && c == ':' && name[i + 1] == ':') start = i + 2;
  }
  if (name[start] == '{') return {};  // a closure or another unnamed type
  return name.substr(start);
}

FrameName name_frame(std::string_view full_name, std::string_view file, std::int32_t line) {
  std::size_t n = 2;
  for (char c : full_name)
    if (c == '/') ++n;
  FrameName out;
  // The path's last n elements: everything after its n-th "/" from the end.
  std::size_t cut = std::string_view::npos;
  std::size_t seen = 0;
  for (std::size_t i = file.size(); i-- > 0;) {
    if (file[i] == '/' && ++seen == n) {
      cut = i;
      break;
    }
  }
  out.path = std::string(cut == std::string_view::npos ? file : file.substr(cut + 1));
  out.line = line;
  std::string_view label = full_name;
  if (std::size_t slash = label.rfind('/'); slash != std::string_view::npos)
    label.remove_prefix(slash + 1);
  if (std::size_t dot = label.find('.'); dot != std::string_view::npos)
    label.remove_prefix(dot + 1);
  out.label = std::string(label);
  return out;
}

}  // namespace fnsvc

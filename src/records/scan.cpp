// The syntax scan: one pass over the text that checks the JSON grammar and
// names the first offending byte with the context in which it stood.
//
// It moves token by token rather than byte by byte, but every decision is the
// one a byte-at-a-time machine would take at that byte. Open objects and
// arrays live on an explicit stack, never on the call stack.
#include "records/scan.h"

#include <memory>
#include <vector>

#include "core/text.h"
#include "records/bytes.h"
#include "records/fixed_texts.h"
#include "records/json.h"

namespace records::json::detail {
namespace {

using namespace texts;

// The letters of a literal after its first one, each with the context in
// which a wrong byte at that place is reported.
struct Literal {
  std::string_view rest;
  std::string_view contexts[4];
};
constexpr Literal kTrue = {"rue", {kInTrue[0], kInTrue[1], kInTrue[2]}};
constexpr Literal kFalse = {"alse", {kInFalse[0], kInFalse[1], kInFalse[2], kInFalse[3]}};
constexpr Literal kNull = {"ull", {kInNull[0], kInNull[1], kInNull[2]}};

bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(unsigned char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

core::Error syntax_error(std::string message) {
  return core::Error(std::make_shared<json::SyntaxError>(std::move(message)));
}

core::Error invalid(unsigned char c, std::string_view context) {
  std::string m(kInvalidCharacter);
  m += quote_byte(c);
  m += ' ';
  m += context;
  return syntax_error(std::move(m));
}

core::Error unexpected_end() {
  return syntax_error(std::string(kUnexpectedEnd));
}

// Where the scan stands between tokens.
enum class Expect {
  value,           // a value must begin
  value_or_close,  // just after '[': a value or ']'
  key,             // after ',' in an object: a key must begin
  key_or_close,    // just after '{': a key or '}'
  after_value,     // a value has ended
};

class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text.data()), n_(text.size()) {}

  ScanResult run(bool stop_after_value);

 private:
  std::size_t skip_space(std::size_t p) const {
    while (p < n_ && core::is_json_space(s_[p])) ++p;
    return p;
  }
  unsigned char at(std::size_t p) const { return static_cast<unsigned char>(s_[p]); }

  // Each token scanner starts at the token's first byte and, on success,
  // leaves p_ just past the token.
  core::Error string();
  core::Error number();
  core::Error literal(const Literal& lit);
  core::Error value_token();

  const char* s_;
  std::size_t n_;
  std::size_t p_ = 0;
  // '{' or '[' for each open container, innermost last.
  std::vector<char> stack_;
};

core::Error Scanner::string() {
  std::size_t p = p_ + 1;
  for (;;) {
    p = find_string_stop(s_, p, n_);
    if (p == n_) return unexpected_end();
    const unsigned char c = at(p);
    if (c == '"') {
      p_ = p + 1;
      return {};
    }
    if (c != '\\') return invalid(c, kInString);
    ++p;
    // A text that ends here is judged as if a blank followed.
    if (p == n_) return invalid(' ', kInEscape);
    switch (at(p)) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++p;
        break;
      case 'u':
        ++p;
        for (int i = 0; i < 4; ++i, ++p) {
          if (p == n_) return invalid(' ', kInHexEscape);
          if (!is_hex(at(p))) return invalid(at(p), kInHexEscape);
        }
        break;
      default:
        return invalid(at(p), kInEscape);
    }
  }
}

core::Error Scanner::number() {
  std::size_t p = p_;
  if (at(p) == '-') {
    ++p;
    if (p == n_) return invalid(' ', kInNumber);
    if (!is_digit(at(p))) return invalid(at(p), kInNumber);
  }
  if (at(p) == '0') {
    ++p;
  } else {
    while (p < n_ && is_digit(at(p))) ++p;
  }
  if (p < n_ && at(p) == '.') {
    ++p;
    if (p == n_) return invalid(' ', kAfterPoint);
    if (!is_digit(at(p))) return invalid(at(p), kAfterPoint);
    while (p < n_ && is_digit(at(p))) ++p;
  }
  if (p < n_ && (at(p) == 'e' || at(p) == 'E')) {
    ++p;
    if (p < n_ && (at(p) == '+' || at(p) == '-')) ++p;
    if (p == n_) return invalid(' ', kInExponent);
    if (!is_digit(at(p))) return invalid(at(p), kInExponent);
    while (p < n_ && is_digit(at(p))) ++p;
  }
  // A number that ends the text is complete.
  p_ = p;
  return {};
}

core::Error Scanner::literal(const Literal& lit) {
  std::size_t p = p_ + 1;
  for (std::size_t i = 0; i < lit.rest.size(); ++i, ++p) {
    if (p == n_) return invalid(' ', lit.contexts[i]);
    if (at(p) != static_cast<unsigned char>(lit.rest[i])) return invalid(at(p), lit.contexts[i]);
  }
  p_ = p;
  return {};
}

// A scalar value at p_ (a container's opening is handled by the caller).
core::Error Scanner::value_token() {
  const unsigned char c = at(p_);
  switch (c) {
    case '"':
      return string();
    case 't':
      return literal(kTrue);
    case 'f':
      return literal(kFalse);
    case 'n':
      return literal(kNull);
    default:
      if (c == '-' || is_digit(c)) return number();
      return invalid(c, kBeginValue);
  }
}

ScanResult Scanner::run(bool stop_after_value) {
  Expect expect = Expect::value;
  for (;;) {
    p_ = skip_space(p_);
    if (p_ == n_) {
      // A complete top-level value needs nothing more; any other place
      // between tokens is one where a blank would be allowed.
      if (expect == Expect::after_value && stack_.empty()) return {{}, p_};
      return {unexpected_end(), p_};
    }
    const unsigned char c = at(p_);
    switch (expect) {
      case Expect::value_or_close:
        if (c == ']') {
          stack_.pop_back();
          ++p_;
          expect = Expect::after_value;
          break;
        }
        [[fallthrough]];
      case Expect::value:
        if (c == '{') {
          stack_.push_back('{');
          ++p_;
          expect = Expect::key_or_close;
        } else if (c == '[') {
          stack_.push_back('[');
          ++p_;
          expect = Expect::value_or_close;
        } else {
          if (auto e = value_token()) return {std::move(e), p_};
          expect = Expect::after_value;
        }
        break;
      case Expect::key_or_close:
        if (c == '}') {
          stack_.pop_back();
          ++p_;
          expect = Expect::after_value;
          break;
        }
        [[fallthrough]];
      case Expect::key:
        if (c != '"') return {invalid(c, kBeginKey), p_};
        if (auto e = string()) return {std::move(e), p_};
        p_ = skip_space(p_);
        if (p_ == n_) return {unexpected_end(), p_};
        if (at(p_) != ':') return {invalid(at(p_), kAfterKey), p_};
        ++p_;
        expect = Expect::value;
        break;
      case Expect::after_value:
        if (stack_.empty()) {
          if (stop_after_value) return {{}, p_};
          return {invalid(c, kAfterTop), p_};
        }
        if (stack_.back() == '{') {
          if (c == ',') {
            expect = Expect::key;
          } else if (c == '}') {
            stack_.pop_back();
          } else {
            return {invalid(c, kAfterMember), p_};
          }
        } else {
          if (c == ',') {
            expect = Expect::value;
          } else if (c == ']') {
            stack_.pop_back();
          } else {
            return {invalid(c, kAfterElement), p_};
          }
        }
        ++p_;
        break;
    }
  }
}

}  // namespace

std::string quote_byte(unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "'";
  if (c == '\'') {
    out += "\\'";
  } else if (c == '\\') {
    out += "\\\\";
  } else if (c >= 0x07 && c <= 0x0D) {
    out += '\\';
    out += "abtnvfr"[c - 0x07];
  } else if (c < 0x20) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  } else if (c == 0x7F || (c >= 0x80 && c <= 0xA0) || c == 0xAD) {
    out += "\\u00";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  } else if (c < 0x80) {
    out += static_cast<char>(c);
  } else {
    // The character whose code point is the byte's value, in UTF-8.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  out += '\'';
  return out;
}

ScanResult scan(std::string_view text, bool stop_after_value) {
  return Scanner(text).run(stop_after_value);
}

}  // namespace records::json::detail

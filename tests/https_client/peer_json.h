// A small JSON reader for the test peers' log lines (tests/peers/README.md),
// so tests can look at recorded requests. Header-only, plain C++20; written
// for the tests, not shared with the product's JSON code.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_peers {

class Json {
 public:
  enum class Type { null, boolean, number, string, array, object };

  // Throws std::runtime_error when `text` is not one JSON value.
  static Json parse(std::string_view text) {
    Reader reader{text, 0};
    Json value = reader.value();
    reader.skip_space();
    if (reader.pos != text.size()) reader.fail("text after the value");
    return value;
  }

  Type type() const noexcept { return type_; }
  bool is_null() const noexcept { return type_ == Type::null; }
  bool is_string() const noexcept { return type_ == Type::string; }

  const std::string& str() const {
    expect(Type::string, "a string");
    return text_;
  }
  double num() const {
    expect(Type::number, "a number");
    return number_;
  }
  long long integer() const { return static_cast<long long>(num()); }
  bool boolean() const {
    expect(Type::boolean, "true or false");
    return flag_;
  }
  // The elements of an array, or the values of an object in order.
  const std::vector<Json>& items() const {
    if (type_ != Type::array && type_ != Type::object) expect(Type::array, "an array");
    return items_;
  }
  const std::vector<std::string>& keys() const {
    expect(Type::object, "an object");
    return keys_;
  }
  std::size_t size() const { return items().size(); }

  bool has(std::string_view key) const { return find(key) != nullptr; }
  // A member of an object; null when absent.
  const Json& operator[](std::string_view key) const {
    const Json* found = find(key);
    return found != nullptr ? *found : null_value();
  }
  const Json& operator[](std::size_t index) const { return items().at(index); }

 private:
  struct Reader {
    std::string_view text;
    std::size_t pos;

    [[noreturn]] void fail(const std::string& what) const {
      throw std::runtime_error("bad JSON at offset " + std::to_string(pos) + ": " + what);
    }
    void skip_space() {
      while (pos < text.size() &&
             (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) {
        ++pos;
      }
    }
    char peek() {
      skip_space();
      if (pos >= text.size()) fail("unexpected end");
      return text[pos];
    }
    void expect_char(char c) {
      if (peek() != c) fail(std::string("expected '") + c + "'");
      ++pos;
    }
    bool take_word(std::string_view word) {
      if (text.substr(pos, word.size()) != word) return false;
      pos += word.size();
      return true;
    }

    Json value() {
      Json out;
      const char c = peek();
      if (c == '{') {
        out.type_ = Type::object;
        ++pos;
        if (peek() == '}') return ++pos, out;
        for (;;) {
          if (peek() != '"') fail("expected a member name");
          out.keys_.push_back(string());
          expect_char(':');
          out.items_.push_back(value());
          if (peek() == '}') return ++pos, out;
          expect_char(',');
        }
      }
      if (c == '[') {
        out.type_ = Type::array;
        ++pos;
        if (peek() == ']') return ++pos, out;
        for (;;) {
          out.items_.push_back(value());
          if (peek() == ']') return ++pos, out;
          expect_char(',');
        }
      }
      if (c == '"') {
        out.type_ = Type::string;
        out.text_ = string();
        return out;
      }
      if (take_word("true")) {
        out.type_ = Type::boolean;
        out.flag_ = true;
        return out;
      }
      if (take_word("false")) {
        out.type_ = Type::boolean;
        return out;
      }
      if (take_word("null")) return out;
      const std::size_t start = pos;
      while (pos < text.size() &&
             std::string_view("+-0123456789.eE").find(text[pos]) != std::string_view::npos) {
        ++pos;
      }
      if (start == pos) fail("unexpected character");
      const std::string digits(text.substr(start, pos - start));
      char* end = nullptr;
      out.number_ = std::strtod(digits.c_str(), &end);
      if (end != digits.c_str() + digits.size()) fail("bad number");
      out.type_ = Type::number;
      return out;
    }

    unsigned hex4() {
      if (pos + 4 > text.size()) fail("short \\u escape");
      unsigned v = 0;
      for (int i = 0; i < 4; ++i) {
        const char h = text[pos++];
        v <<= 4;
        if (h >= '0' && h <= '9')
          v |= static_cast<unsigned>(h - '0');
        else if (h >= 'a' && h <= 'f')
          v |= static_cast<unsigned>(h - 'a' + 10);
        else if (h >= 'A' && h <= 'F')
          v |= static_cast<unsigned>(h - 'A' + 10);
        else
          fail("bad \\u escape");
      }
      return v;
    }

    static void put_utf8(std::string& out, unsigned cp) {
      auto byte = [&out](unsigned v) { out.push_back(static_cast<char>(v & 0xFFu)); };
      if (cp < 0x80) {
        byte(cp);
      } else if (cp < 0x800) {
        byte(0xC0 | (cp >> 6));
        byte(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        byte(0xE0 | (cp >> 12));
        byte(0x80 | ((cp >> 6) & 0x3F));
        byte(0x80 | (cp & 0x3F));
      } else {
        byte(0xF0 | (cp >> 18));
        byte(0x80 | ((cp >> 12) & 0x3F));
        byte(0x80 | ((cp >> 6) & 0x3F));
        byte(0x80 | (cp & 0x3F));
      }
    }

    std::string string() {
      expect_char('"');
      std::string out;
      for (;;) {
        if (pos >= text.size()) fail("unterminated string");
        const char c = text[pos++];
        if (c == '"') return out;
        if (c != '\\') {
          out.push_back(c);
          continue;
        }
        if (pos >= text.size()) fail("unterminated escape");
        const char e = text[pos++];
        switch (e) {
          case '"':
            out.push_back('"');
            break;
          case '\\':
            out.push_back('\\');
            break;
          case '/':
            out.push_back('/');
            break;
          case 'b':
            out.push_back('\b');
            break;
          case 'f':
            out.push_back('\f');
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'u': {
            unsigned cp = hex4();
            if (cp >= 0xD800 && cp < 0xDC00 && take_word("\\u")) {
              const unsigned low = hex4();
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            put_utf8(out, cp);
            break;
          }
          default:
            fail("bad escape");
        }
      }
    }
  };

  static const Json& null_value() {
    static const Json null;
    return null;
  }
  void expect(Type type, const char* what) const {
    if (type_ != type) throw std::runtime_error(std::string("JSON value is not ") + what);
  }
  const Json* find(std::string_view key) const {
    if (type_ != Type::object) return nullptr;
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i] == key) return &items_[i];
    }
    return nullptr;
  }

  Type type_ = Type::null;
  bool flag_ = false;
  double number_ = 0;
  std::string text_;
  std::vector<std::string> keys_;
  std::vector<Json> items_;
};

inline bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The values of a header in a logged record's "headers" ([[name, value], ...]),
// names compared without regard to case, in the order received.
inline std::vector<std::string> header_values(const Json& record, std::string_view name) {
  std::vector<std::string> out;
  for (const Json& pair : record["headers"].items()) {
    if (same_name(pair[0].str(), name)) out.push_back(pair[1].str());
  }
  return out;
}

inline std::optional<std::string> header_value(const Json& record, std::string_view name) {
  auto values = header_values(record, name);
  if (values.empty()) return std::nullopt;
  return values.front();
}

}  // namespace test_peers

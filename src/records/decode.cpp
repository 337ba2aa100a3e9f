// The decoder's second pass: the text has passed the syntax scan, so this
// pass only walks it, assigns members to fields and notes the first value of
// a wrong kind. Members that fill no field are skipped without building
// anything, whatever their depth.
#include <charconv>
#include <memory>
#include <optional>

#include "core/text.h"
#include "records/bytes.h"
#include "records/fixed_texts.h"
#include "records/json.h"
#include "records/scan.h"

namespace records::json {

UnmarshalTypeError::UnmarshalTypeError(std::string value_text, std::string record, std::string key,
                                       std::string target_type)
    : value_text_(std::move(value_text)),
      record_(std::move(record)),
      key_(std::move(key)),
      target_type_(std::move(target_type)) {}

std::string UnmarshalTypeError::text() const {
  std::string t = std::string(texts::kMismatch) + value_text_;
  if (key_.empty() && record_.empty()) return t + std::string(texts::kIntoValue) + target_type_;
  return t + std::string(texts::kIntoField) + record_ + "." + key_ + std::string(texts::kOfType) +
         target_type_;
}

namespace {

bool is_ascii_letter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// `b` is the letter `letter` in either case.
bool same_letter(unsigned char letter, unsigned char b) {
  return (letter | 0x20) == (b | 0x20);
}

// Character by character, so that the Kelvin sign (3 bytes) stands for K or
// k and the long s (2 bytes) for S or s.
bool fold_special(std::string_view field_key, std::string_view key) {
  static constexpr std::string_view kKelvin = "\xE2\x84\xAA";
  static constexpr std::string_view kLongS = "\xC5\xBF";
  std::size_t j = 0;
  for (const char fc : field_key) {
    if (j >= key.size()) return false;
    const auto f = static_cast<unsigned char>(fc);
    const auto b = static_cast<unsigned char>(key[j]);
    if (b < 0x80) {
      if (is_ascii_letter(f) ? !same_letter(f, b) : f != b) return false;
      ++j;
    } else if ((f == 'K' || f == 'k') && key.substr(j, kKelvin.size()) == kKelvin) {
      j += kKelvin.size();
    } else if ((f == 'S' || f == 's') && key.substr(j, kLongS.size()) == kLongS) {
      j += kLongS.size();
    } else {
      return false;
    }
  }
  return j == key.size();
}

}  // namespace

FoldRule fold_rule_for(std::string_view field_key) {
  for (const char ch : field_key) {
    if (static_cast<unsigned char>(ch) >= 0x80) return FoldRule::exact_only;
  }
  for (const char ch : field_key) {
    if (ch == 'K' || ch == 'k' || ch == 'S' || ch == 's') return FoldRule::special;
  }
  return FoldRule::simple;
}

bool fold_matches(FoldRule rule, std::string_view field_key, std::string_view key) {
  switch (rule) {
    case FoldRule::simple:
      // Same length; letters equal without regard to case, other bytes exactly.
      return core::ascii_iequals(field_key, key);
    case FoldRule::special:
      return fold_special(field_key, key);
    case FoldRule::exact_only:
      return false;
  }
  return false;
}

RecordSpec::RecordSpec(std::string name, std::vector<FieldSpec> fields)
    : name_(std::move(name)), fields_(std::move(fields)) {
  for (auto& f : fields_) f.fold = fold_rule_for(f.key);
}

const FieldSpec* RecordSpec::find(std::string_view key, MatchMode mode) const {
  for (const auto& f : fields_) {
    if (f.key == key) return &f;
  }
  if (mode == MatchMode::exact) return nullptr;
  for (const auto& f : fields_) {
    if (fold_matches(f.fold, f.key, key)) return &f;
  }
  return nullptr;
}

namespace {

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::uint32_t hex_value(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if (c <= '9') return static_cast<std::uint32_t>(c - '0');
  return static_cast<std::uint32_t>((c | 0x20) - 'a' + 10);
}

struct Mismatch {
  std::string value_text;
  std::string record;
  std::string key;
  std::string target_type;
};

class Decoder {
 public:
  Decoder(std::string_view text, MatchMode mode) : s_(text.data()), n_(text.size()), mode_(mode) {}

  void top(const RecordSpec& table, void* record);
  core::Error error() const;

 private:
  unsigned char at(std::size_t p) const { return static_cast<unsigned char>(s_[p]); }
  // Outside strings, the only checked bytes at or below a blank are whitespace.
  void skip_space() {
    while (p_ < n_ && at(p_) <= ' ') ++p_;
  }
  // Walks the members of the object at p_: `read_key` reads each key at p_,
  // then `on_value` takes the key with p_ at its value.
  template <class ReadKey, class OnValue>
  void for_members(ReadKey read_key, OnValue on_value);
  void object(const RecordSpec& table, void* record);
  void assign(const RecordSpec& owner, const FieldSpec& field, void* record);
  void text_map(const RecordSpec& owner, const FieldSpec& field,
                std::map<std::string, std::string>& map);
  // Reads the string at p_ (its opening quotation mark) into `out`.
  void read_string(std::string& out);
  // A key as unescaped text: a view of the input when it needs no change,
  // else of the scratch buffer.
  std::string_view read_key();
  std::string_view number_literal();
  void skip_string();
  void skip_value();
  // The kind of the value at p_, as mismatch messages name it.
  std::string_view value_text() const;
  void mismatch(std::string value_text, const RecordSpec* owner, const FieldSpec* field,
                std::string_view target_type);

  const char* s_;
  std::size_t n_;
  std::size_t p_ = 0;
  MatchMode mode_;
  std::string key_scratch_;
  std::optional<Mismatch> first_;
};

void Decoder::top(const RecordSpec& table, void* record) {
  skip_space();
  const unsigned char c = at(p_);
  if (c == '{') {
    object(table, record);
  } else if (c != 'n') {
    mismatch(std::string(value_text()), nullptr, nullptr, table.name());
  }
}

core::Error Decoder::error() const {
  if (!first_) return {};
  return core::Error(std::make_shared<UnmarshalTypeError>(first_->value_text, first_->record,
                                                          first_->key, first_->target_type));
}

void Decoder::mismatch(std::string value_text, const RecordSpec* owner, const FieldSpec* field,
                       std::string_view target_type) {
  if (first_) return;
  first_ = Mismatch{std::move(value_text), owner ? owner->name() : std::string(),
                    field ? field->key : std::string(), std::string(target_type)};
}

std::string_view Decoder::value_text() const {
  switch (at(p_)) {
    case '"':
      return texts::kStringValue;
    case 't':
    case 'f':
      return texts::kBoolValue;
    case '{':
      return texts::kObjectValue;
    case '[':
      return texts::kArrayValue;
    default:
      return texts::kNumberValue;
  }
}

template <class ReadKey, class OnValue>
void Decoder::for_members(ReadKey read_key, OnValue on_value) {
  ++p_;  // '{'
  skip_space();
  if (at(p_) == '}') {
    ++p_;
    return;
  }
  for (;;) {
    auto key = read_key();
    skip_space();
    ++p_;  // ':'
    skip_space();
    on_value(std::move(key));
    skip_space();
    if (at(p_++) == '}') return;
    skip_space();
  }
}

void Decoder::object(const RecordSpec& table, void* record) {
  for_members([this] { return read_key(); },
              [&](std::string_view key) {
                if (const FieldSpec* field = table.find(key, mode_)) {
                  assign(table, *field, record);
                } else {
                  skip_value();
                }
              });
}

void Decoder::assign(const RecordSpec& owner, const FieldSpec& field, void* record) {
  const unsigned char c = at(p_);
  if (c == 'n') {
    // Null never mismatches. It leaves every field as it was, except a map,
    // which it empties.
    if (field.kind == FieldKind::text_map) {
      static_cast<std::map<std::string, std::string>*>(field.locate(record))->clear();
    }
    p_ += 4;
    return;
  }
  void* member = field.locate(record);
  switch (field.kind) {
    case FieldKind::text:
      if (c == '"') {
        auto& text = *static_cast<std::string*>(member);
        text.clear();
        read_string(text);
        return;
      }
      break;
    case FieldKind::optional_text:
      if (c == '"') {
        auto& text = *static_cast<std::optional<std::string>*>(member);
        text.emplace();
        read_string(*text);
        return;
      }
      break;
    case FieldKind::int64: {
      if (c == '"' || c == 't' || c == 'f' || c == '{' || c == '[') break;
      const std::string_view literal = number_literal();
      std::int64_t value = 0;
      const auto [end, ec] =
          std::from_chars(literal.data(), literal.data() + literal.size(), value);
      if (ec == std::errc() && end == literal.data() + literal.size()) {
        *static_cast<std::int64_t*>(member) = value;
      } else {
        // A fraction, an exponent or a value out of range.
        mismatch(std::string(texts::kNumberValue) + " " + std::string(literal), &owner, &field,
                 field.type_name);
      }
      return;
    }
    case FieldKind::raw: {
      auto& raw = *static_cast<RawValue*>(member);
      if (c == '"') {
        raw.kind = RawValue::Kind::string;
        raw.text.clear();
        read_string(raw.text);
        return;
      }
      if (c == '-' || (c >= '0' && c <= '9')) {
        raw.kind = RawValue::Kind::number;
        raw.text = number_literal();
        return;
      }
      break;
    }
    case FieldKind::text_map:
      if (c == '{') {
        text_map(owner, field, *static_cast<std::map<std::string, std::string>*>(member));
        return;
      }
      break;
    case FieldKind::record:
      if (c == '{') {
        object(*field.nested, member);
        return;
      }
      break;
  }
  mismatch(std::string(value_text()), &owner, &field, field.type_name);
  skip_value();
}

// Keys are taken exactly as written; a later equal key replaces the entry.
void Decoder::text_map(const RecordSpec& owner, const FieldSpec& field,
                       std::map<std::string, std::string>& map) {
  for_members(
      [this] {
        std::string key;
        read_string(key);
        return key;
      },
      [&](std::string key) {
        std::string value;
        const unsigned char c = at(p_);
        if (c == '"') {
          read_string(value);
        } else if (c == 'n') {
          p_ += 4;
        } else {
          mismatch(std::string(value_text()), &owner, &field, texts::kTextType);
          skip_value();
        }
        map.insert_or_assign(std::move(key), std::move(value));
      });
}

void Decoder::read_string(std::string& out) {
  std::size_t p = p_ + 1;
  for (;;) {
    const std::size_t stop = detail::find_unescape_stop(s_, p, n_);
    out.append(s_ + p, stop - p);
    p = stop;
    const unsigned char c = at(p);
    if (c == '"') {
      p_ = p + 1;
      return;
    }
    if (c >= 0x80) {
      // Well-formed sequences pass unchanged; each byte that starts none
      // becomes U+FFFD.
      const std::size_t len = detail::utf8_sequence_length(s_, p, n_);
      if (len == 0) {
        out += kReplacement;
        ++p;
      } else {
        out.append(s_ + p, len);
        p += len;
      }
      continue;
    }
    // A backslash: the scan has checked the escape.
    const char e = s_[p + 1];
    p += 2;
    switch (e) {
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'u':
        break;
      default:  // '"', '\\', '/'
        out += e;
        continue;
    }
    auto hex4 = [this](std::size_t at4) {
      return (hex_value(s_[at4]) << 12) | (hex_value(s_[at4 + 1]) << 8) |
             (hex_value(s_[at4 + 2]) << 4) | hex_value(s_[at4 + 3]);
    };
    std::uint32_t cp = hex4(p);
    p += 4;
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      // Only a high surrogate with a low one escaped right after it makes a
      // pair; any other surrogate stands for U+FFFD, and an escape after it
      // is read by itself.
      if (cp <= 0xDBFF && p + 6 <= n_ && s_[p] == '\\' && s_[p + 1] == 'u') {
        const std::uint32_t low = hex4(p + 2);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          p += 6;
          append_utf8(out, cp);
          continue;
        }
      }
      out += kReplacement;
      continue;
    }
    append_utf8(out, cp);
  }
}

std::string_view Decoder::read_key() {
  const std::size_t begin = p_ + 1;
  const std::size_t stop = detail::find_unescape_stop(s_, begin, n_);
  if (at(stop) == '"') {
    p_ = stop + 1;
    return {s_ + begin, stop - begin};
  }
  key_scratch_.clear();
  read_string(key_scratch_);
  return key_scratch_;
}

std::string_view Decoder::number_literal() {
  const std::size_t begin = p_;
  while (p_ < n_) {
    const unsigned char c = at(p_);
    if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') {
      ++p_;
    } else {
      break;
    }
  }
  return {s_ + begin, p_ - begin};
}

void Decoder::skip_string() {
  std::size_t p = p_ + 1;
  for (;;) {
    p = detail::find_string_stop(s_, p, n_);
    if (s_[p] == '"') {
      p_ = p + 1;
      return;
    }
    p += 2;  // a backslash and the byte after it; \u digits hold neither stop
  }
}

// Passes over the value at p_. Containers are skipped by counting their
// brackets, so depth costs no stack.
void Decoder::skip_value() {
  const unsigned char c = at(p_);
  switch (c) {
    case '"':
      skip_string();
      return;
    case 't':
    case 'n':
      p_ += 4;
      return;
    case 'f':
      p_ += 5;
      return;
    case '{':
    case '[':
      break;
    default:
      number_literal();
      return;
  }
  p_ = detail::skip_container(s_, p_, n_);
}

}  // namespace

core::Error decode(std::string_view text, const RecordSpec& table, void* record,
                   const DecodeOptions& options) {
  const detail::ScanResult scanned = detail::scan(text, options.ignore_trailing);
  if (scanned.error) return scanned.error;
  Decoder d(text.substr(0, scanned.end), options.match);
  d.top(table, record);
  return d.error();
}

core::Error check_syntax(std::string_view text) {
  return detail::scan(text, false).error;
}

}  // namespace records::json

// JSON as the boundary records need it: a syntax scan over the whole text, a
// table-driven decoder that assigns object members to record fields, and the
// encoder's string and integer writers.
//
// Decoding runs in two passes. The first checks the syntax of the whole text
// (or of its first value) with an explicit stack, so nesting depth is bounded
// by memory alone; nothing is assigned when it fails. The second walks the
// checked text and assigns members through the record's key table; a value of
// the wrong kind does not stop it, and the first such mismatch in text order
// is reported at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/member.h"
#include "records/fixed_texts.h"

namespace records::json {

// Malformed JSON: "invalid character 'x' <context>" or
// "unexpected end of JSON input".
class SyntaxError final : public core::ErrorBase {
 public:
  explicit SyntaxError(std::string message) : message_(std::move(message)) {}
  std::string text() const override { return message_; }
  std::string type_name() const override { return std::string(texts::kSyntaxErrorKind); }

 private:
  std::string message_;
};

// A JSON value of a kind that its target cannot take.
class UnmarshalTypeError final : public core::ErrorBase {
 public:
  // `record` and `key` are empty when the whole text is the mismatch.
  UnmarshalTypeError(std::string value_text, std::string record, std::string key,
                     std::string target_type);
  std::string text() const override;
  std::string type_name() const override { return std::string(texts::kTypeMismatchKind); }

  // "string", "number", "number 1.5", "bool", "object" or "array".
  const std::string& value_text() const { return value_text_; }
  const std::string& record() const { return record_; }
  const std::string& key() const { return key_; }
  // A field kind's type name (texts::kTextType and on) or a record's name.
  const std::string& target_type() const { return target_type_; }

 private:
  std::string value_text_;
  std::string record_;
  std::string key_;
  std::string target_type_;
};

// How member keys find their fields. Folded: an exact match first, else the
// first field whose key matches without regard to case. Exact: byte for byte.
enum class MatchMode { folded, exact };

struct DecodeOptions {
  MatchMode match = MatchMode::folded;
  // Reads only the first value; whatever follows it is neither checked nor used.
  bool ignore_trailing = false;
};

// A field that takes a string or a number as met: the string's unescaped text
// or the number's literal as written. Absent until a value is assigned.
struct RawValue {
  enum class Kind { absent, string, number };
  Kind kind = Kind::absent;
  std::string text;
  friend bool operator==(const RawValue&, const RawValue&) = default;
};

enum class FieldKind {
  text,           // std::string
  optional_text,  // std::optional<std::string>: set only by a string
  int64,          // std::int64_t
  text_map,       // std::map<std::string, std::string>
  raw,            // RawValue
  record,         // a nested record with a key table of its own
};

// How a field key compares with member keys when folding; worked out from
// the key's own characters.
enum class FoldRule {
  simple,     // ASCII only, none of K, k, S, s
  special,    // some K, k, S or s: also the Kelvin sign and the long s
  exact_only  // a key with non-ASCII bytes: no folding
};

class RecordSpec;

// One field of a record: its key, its kind and where it lives in the record.
struct FieldSpec {
  std::string key;
  FieldKind kind = FieldKind::text;
  void* (*locate)(void* record) = nullptr;
  const RecordSpec* nested = nullptr;  // for FieldKind::record
  std::string type_name;               // named in mismatch messages
  FoldRule fold = FoldRule::simple;
};

// A record's name and its fields in order: the key table. Built once and
// only read afterwards, so one table serves concurrent decodes.
class RecordSpec {
 public:
  RecordSpec(std::string name, std::vector<FieldSpec> fields);

  const std::string& name() const { return name_; }
  const std::vector<FieldSpec>& fields() const { return fields_; }
  // The field that a member key (already unescaped) fills, or null.
  const FieldSpec* find(std::string_view key, MatchMode mode) const;

 private:
  std::string name_;
  std::vector<FieldSpec> fields_;
};

// Whether `key` matches `field_key` under `rule` (not counting exact equality).
bool fold_matches(FoldRule rule, std::string_view field_key, std::string_view key);
FoldRule fold_rule_for(std::string_view field_key);

// A field of record type T; made by field<&T::member>(key).
template <class T>
struct Field {
  FieldSpec table;
};

// A key table for record type T.
template <class T>
class Record {
 public:
  Record(std::string name, std::initializer_list<Field<T>> fields)
      : spec_(std::move(name), tables(fields)) {}
  const RecordSpec& table() const { return spec_; }

 private:
  static std::vector<FieldSpec> tables(std::initializer_list<Field<T>> fields) {
    std::vector<FieldSpec> out;
    out.reserve(fields.size());
    for (const auto& f : fields) out.push_back(f.table);
    return out;
  }
  RecordSpec spec_;
};

// A field of a scalar, text or map kind, deduced from the member's type.
// `type_name` replaces the default name in mismatch messages.
template <auto Member>
Field<typename core::MemberTraits<decltype(Member)>::Class> field(std::string key,
                                                                  std::string type_name = {}) {
  using V = typename core::MemberTraits<decltype(Member)>::Value;
  FieldSpec s;
  s.key = std::move(key);
  s.locate = &core::locate_member<Member>;
  if constexpr (std::is_same_v<V, std::string>) {
    s.kind = FieldKind::text;
    s.type_name = texts::kTextType;
  } else if constexpr (std::is_same_v<V, std::optional<std::string>>) {
    s.kind = FieldKind::optional_text;
    s.type_name = texts::kTextType;
  } else if constexpr (std::is_same_v<V, std::int64_t>) {
    s.kind = FieldKind::int64;
    s.type_name = texts::kIntegerType;
  } else if constexpr (std::is_same_v<V, std::map<std::string, std::string>>) {
    s.kind = FieldKind::text_map;
    s.type_name = texts::kTextMapType;
  } else {
    static_assert(std::is_same_v<V, RawValue>, "no JSON field kind for this member type");
    s.kind = FieldKind::raw;
    s.type_name = texts::kTextOrNumberType;
  }
  if (!type_name.empty()) s.type_name = std::move(type_name);
  return {std::move(s)};
}

// A field holding a nested record decoded by its own key table, which must
// outlive this one (tables are meant to be function-local statics).
template <auto Member>
Field<typename core::MemberTraits<decltype(Member)>::Class> field(
    std::string key, const Record<typename core::MemberTraits<decltype(Member)>::Value>& nested) {
  FieldSpec s;
  s.key = std::move(key);
  s.kind = FieldKind::record;
  s.locate = &core::locate_member<Member>;
  s.nested = &nested.table();
  s.type_name = nested.table().name();
  return {std::move(s)};
}

// Decodes `text` into `record`, a value of the record type that `table`
// describes. On a syntax error nothing is assigned; on a type mismatch the
// other members are still assigned, so the caller decides whether to keep them.
core::Error decode(std::string_view text, const RecordSpec& table, void* record,
                   const DecodeOptions& options = {});

template <class T>
core::Error decode(std::string_view text, const Record<T>& table, T& out,
                   const DecodeOptions& options = {}) {
  return decode(text, table.table(), &out, options);
}

// The syntax scan alone: no error when `text` is exactly one JSON value with
// optional whitespace around it.
core::Error check_syntax(std::string_view text);

// Encoder pieces: a string as a quoted, escaped JSON string, and an integer.
void append_string(std::string& out, std::string_view text);
void append_int(std::string& out, std::int64_t value);

}  // namespace records::json

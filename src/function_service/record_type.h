// Static descriptions of the records that travel in the run-time encoding, and
// the process-wide registry that gives their types ids and definitions.
//
// Every local type that can stand in a record field has one `TypeDesc`,
// reached through `type_of<T>()`: records through their `static const
// TypeDesc& type()`, the basic kinds, references (std::shared_ptr<R>) and
// lists (std::vector<E>) through templates here. The encoder and the decoder
// are driven by these tables alone.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/member.h"

namespace fnsvc {

// Written in front of record names in type notations ("function.InvokeRequest").
inline constexpr std::string_view kTypePackage = "function";

// Ids of the basic kinds.
inline constexpr std::int64_t kBoolId = 1;
inline constexpr std::int64_t kIntId = 2;
inline constexpr std::int64_t kUintId = 3;
inline constexpr std::int64_t kFloatId = 4;
inline constexpr std::int64_t kBytesId = 5;
inline constexpr std::int64_t kTextId = 6;
inline constexpr std::int64_t kComplexId = 7;
// The first id that the registry gives out.
inline constexpr std::int64_t kFirstUserId = 65;

enum class Kind : std::uint8_t {
  boolean,
  signed_int,
  unsigned_int,
  bytes,
  text,
  record,
  reference,  // std::shared_ptr<R>: absent, or a record R
  list,       // std::vector<E>
};

struct TypeDesc;

// One field of a record: its wire name, its type and where it lives.
struct FieldDesc {
  std::string_view name;
  const TypeDesc* type = nullptr;
  void* (*member)(void* record) = nullptr;

  void* in(void* record) const { return member(record); }
  const void* in(const void* record) const { return member(const_cast<void*>(record)); }
};

// A local type. Only the members of its kind are set.
struct TypeDesc {
  Kind kind = Kind::record;
  // Record: its own name on the wire (may be empty). Others: the notation.
  std::string name;
  // The type's name in error texts: "int32", "function.InvokeRequest", ...
  std::string notation;
  // Reference: the record. List: the element.
  const TypeDesc* elem = nullptr;
  // Record: the fields in declaration order, numbered from 0.
  std::vector<FieldDesc> fields;

  // Integers of any width. store_* fail when the value does not fit.
  std::int64_t (*load_int)(const void*) = nullptr;
  bool (*store_int)(void*, std::int64_t) = nullptr;
  std::uint64_t (*load_uint)(const void*) = nullptr;
  bool (*store_uint)(void*, std::uint64_t) = nullptr;

  // Reference: the record or nullptr; and a fresh record put in place.
  const void* (*deref)(const void*) = nullptr;
  void* (*emplace)(void*) = nullptr;

  // List: size, element i, clear (keeping room for n), and a new last element.
  std::size_t (*size)(const void*) = nullptr;
  const void* (*at)(const void*, std::size_t) = nullptr;
  void (*reset)(void*, std::size_t) = nullptr;
  void* (*append)(void*) = nullptr;
};

// The description of a record is a TypeDesc of kind record.
using RecordType = TypeDesc;

template <class T>
concept DescribedRecord = requires {
  { T::type() } -> std::same_as<const TypeDesc&>;
};

template <class T>
const TypeDesc& type_of();

namespace detail {

const TypeDesc& bool_desc();
const TypeDesc& text_desc();
const TypeDesc& bytes_desc();

template <class I>
const TypeDesc& signed_desc() {
  static const TypeDesc d = [] {
    TypeDesc t;
    t.kind = Kind::signed_int;
    t.notation = "int" + std::to_string(sizeof(I) * 8);
    t.name = t.notation;
    t.load_int = [](const void* p) { return static_cast<std::int64_t>(*static_cast<const I*>(p)); };
    t.store_int = [](void* p, std::int64_t v) {
      if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max()) return false;
      *static_cast<I*>(p) = static_cast<I>(v);
      return true;
    };
    return t;
  }();
  return d;
}

template <class U>
const TypeDesc& unsigned_desc() {
  static const TypeDesc d = [] {
    TypeDesc t;
    t.kind = Kind::unsigned_int;
    t.notation = "uint" + std::to_string(sizeof(U) * 8);
    t.name = t.notation;
    t.load_uint = [](const void* p) {
      return static_cast<std::uint64_t>(*static_cast<const U*>(p));
    };
    t.store_uint = [](void* p, std::uint64_t v) {
      if (v > std::numeric_limits<U>::max()) return false;
      *static_cast<U*>(p) = static_cast<U>(v);
      return true;
    };
    return t;
  }();
  return d;
}

template <class R>
const TypeDesc& reference_desc() {
  static const TypeDesc d = [] {
    TypeDesc t;
    t.kind = Kind::reference;
    t.elem = &type_of<R>();
    t.notation = "*" + t.elem->notation;
    t.name = t.notation;
    t.deref = [](const void* p) -> const void* {
      return static_cast<const std::shared_ptr<R>*>(p)->get();
    };
    t.emplace = [](void* p) -> void* {
      auto& ref = *static_cast<std::shared_ptr<R>*>(p);
      ref = std::make_shared<R>();
      return ref.get();
    };
    return t;
  }();
  return d;
}

template <class E>
const TypeDesc& list_desc() {
  static const TypeDesc d = [] {
    using V = std::vector<E>;
    TypeDesc t;
    t.kind = Kind::list;
    t.elem = &type_of<E>();
    t.notation = "[]" + t.elem->notation;
    t.name = t.notation;
    t.size = [](const void* p) { return static_cast<const V*>(p)->size(); };
    t.at = [](const void* p, std::size_t i) -> const void* {
      return &(*static_cast<const V*>(p))[i];
    };
    t.reset = [](void* p, std::size_t n) {
      auto& v = *static_cast<V*>(p);
      v.clear();
      v.reserve(n);
    };
    t.append = [](void* p) -> void* { return &static_cast<V*>(p)->emplace_back(); };
    return t;
  }();
  return d;
}

template <class T>
struct is_shared_ptr : std::false_type {};
template <class T>
struct is_shared_ptr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

}  // namespace detail

// The description of a local type. Text fields are std::string; byte-string
// fields are std::string too and are marked with bytes_field().
template <class T>
const TypeDesc& type_of() {
  if constexpr (std::is_same_v<T, bool>) {
    return detail::bool_desc();
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    static_assert(!std::is_same_v<T, char>, "char is not a wire kind");
    return detail::signed_desc<T>();
  } else if constexpr (std::is_integral_v<T>) {
    return detail::unsigned_desc<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return detail::text_desc();
  } else if constexpr (detail::is_shared_ptr<T>::value) {
    static_assert(DescribedRecord<typename T::element_type>, "references must point at records");
    return detail::reference_desc<typename T::element_type>();
  } else if constexpr (detail::is_vector<T>::value) {
    static_assert(!std::is_integral_v<typename T::value_type>,
                  "byte lists travel as byte strings; use std::string with bytes_field()");
    return detail::list_desc<typename T::value_type>();
  } else {
    static_assert(DescribedRecord<T>, "not a wire type");
    return T::type();
  }
}

// A field whose kind follows from the member's type.
template <auto Member>
FieldDesc field(std::string_view name) {
  using Traits = core::MemberTraits<decltype(Member)>;
  return FieldDesc{name, &type_of<typename Traits::Value>(), &core::locate_member<Member>};
}

// A std::string field that travels as a byte string rather than as text.
template <auto Member>
FieldDesc bytes_field(std::string_view name) {
  using Traits = core::MemberTraits<decltype(Member)>;
  static_assert(std::is_same_v<typename Traits::Value, std::string>);
  return FieldDesc{name, &detail::bytes_desc(), &core::locate_member<Member>};
}

// The description of a record type named `name` on the wire.
TypeDesc record_desc(std::string_view name, std::vector<FieldDesc> fields);

// ---- TypeRegistry ----

// A type the registry has given an id: its name, fixed with the id, and its
// definition message (count and content) as it goes on every connection.
struct RegisteredType {
  std::int64_t id = 0;
  std::string name;
  const TypeDesc* desc = nullptr;  // a record or a list, never a reference
  std::string message;             // count then content
  std::size_t content_offset = 0;  // where the content starts in `message`
  // The types whose definitions go out right after this one, in order:
  // a record's field types, a list's element type (records and lists only).
  std::vector<const RegisteredType*> parts;

  std::string_view definition() const { return std::string_view(message).substr(content_offset); }
};

// Gives each record and list type one id, from 65 up without gaps, when a
// value of it (or of a record holding it) is first encoded. One instance
// serves the whole process; tests make their own to start from a clean slate.
class TypeRegistry {
 public:
  TypeRegistry();
  ~TypeRegistry();
  TypeRegistry(const TypeRegistry&) = delete;
  TypeRegistry& operator=(const TypeRegistry&) = delete;

  static TypeRegistry& instance();

  // The registered form of a record or list type (a reference counts as its
  // record), made with those of its parts on first request.
  const RegisteredType& lookup(const TypeDesc& type);

  std::int64_t type_id(const TypeDesc& type) { return lookup(type).id; }
  std::string_view definition(const TypeDesc& type) { return lookup(type).definition(); }

 private:
  using Table = std::unordered_map<const TypeDesc*, const RegisteredType*>;

  const RegisteredType& assign(Table& table, const TypeDesc& type, const std::string& name,
                               std::vector<RegisteredType*>& made);

  // Made types, read without locking: a lookup is one acquire load and a
  // hash probe. Types are added by publishing a new table; the old ones stay
  // alive in `tables_` until the registry ends, since a reader may still be
  // probing one. There is one table per lookup that added types, and the
  // types are the process's own record types, so they stay few.
  std::atomic<const Table*> table_;
  std::mutex mu_;  // guards giving out ids and everything below
  std::vector<std::unique_ptr<const Table>> tables_;
  std::deque<RegisteredType> types_;
  std::int64_t next_id_ = kFirstUserId;
};

}  // namespace fnsvc

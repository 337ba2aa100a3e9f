// Decoding a message's value into a local record, and skipping a value by
// its received type.
#include <string>

#include "function_service/record_decoder_impl.h"

namespace fnsvc {

using namespace decoding;

namespace {

// Skipping follows received definitions, which may refer to themselves.
constexpr int kMaxSkipDepth = 100;

}  // namespace

// Only the top-level value is refused when no field matched. Nested records go through
// decode_value, which does not check none_matched.
core::Error RecordDecoder::Impl::decode_top(const TypeDesc& local, std::int64_t remote,
                                            void* target) {
  auto m = field_map(local, remote);
  if (m.error) return m.error;
  if (m.value->none_matched) {
    return wire_error("type mismatch: no fields matched compiling decoder for " +
                      (local.name.empty() ? local.notation : local.name));
  }
  return decode_record(*m.value, target);
}

core::Error RecordDecoder::Impl::decode_record(const FieldMap& m, void* target) {
  // Entries are indexed by received field number. Passing their count to for_fields makes an
  // out-of-range number fail before it is used.
  return for_fields(m.entries.size(), [&](std::size_t f) -> core::Error {
    const FieldMap::Entry& e = m.entries[f];
    // A received field with no local match is read past by its received type id, with the depth
    // starting from zero.
    if (e.field == nullptr) return skip_value(e.remote, 0);
    return decode_value(*e.field->type, e.remote, e.field->in(target), e.field->name);
  });
}

// Relies on field_map's compatible check to ensure that remote agrees with local.kind before any
// byte is read.
core::Error RecordDecoder::Impl::decode_value(const TypeDesc& local, std::int64_t remote, void* dst,
                                              std::string_view field) {
  switch (local.kind) {
    case Kind::boolean: {
      std::uint64_t v = 0;
      if (auto err = value_uint(v, local)) return err;
      // Only 0 and 1 are accepted. A value such as 2 fails instead of reading as true.
      if (v > 1) return wire_error("invalid boolean value for \"" + std::string(field) + "\"");
      *static_cast<bool*>(dst) = v == 1;
      return {};
    }
    case Kind::signed_int: {
      std::uint64_t v = 0;
      if (auto err = value_uint(v, local)) return err;
      // When store_int refuses the value, for a local type too narrow to hold it, decoding fails
      // instead of truncating.
      if (!local.store_int(dst, unzigzag(v))) return out_of_range(field);
      return {};
    }
    case Kind::unsigned_int: {
      std::uint64_t v = 0;
      if (auto err = value_uint(v, local)) return err;
      if (!local.store_uint(dst, v)) return out_of_range(field);
      return {};
    }
    case Kind::bytes:
    case Kind::text: {
      std::size_t n = 0;
      if (auto err = string_length(n, local.notation)) return err;
      static_cast<std::string*>(dst)->assign(p, n);
      p += n;
      return {};
    }
    case Kind::record: {
      auto m = field_map(local, remote);
      if (m.error) return m.error;
      return decode_record(*m.value, dst);
    }
    case Kind::reference:
      // emplace gives the object the reference will hold, and that object is decoded with the same
      // received id; no marker comes before it.
      return decode_value(*local.elem, remote, local.emplace(dst), field);
    case Kind::list: {
      const WireType* t = find_type(remote);  // a list: matched as compatible
      std::uint64_t n = 0;
      if (auto err = element_count(n, local.notation)) return err;
      // The list is reset to n before appending, so received elements replace earlier contents
      // instead of adding to them.
      local.reset(dst, static_cast<std::size_t>(n));
      for (std::uint64_t i = 0; i < n; ++i) {
        if (auto err = decode_value(*local.elem, t->elem, local.append(dst), field)) return err;
      }
      return {};
    }
  }
  return {};
}

core::Error RecordDecoder::Impl::out_of_range(std::string_view field) {
  return wire_error("value for \"" + std::string(field) + "\" out of range");
}

core::Error RecordDecoder::Impl::skip_bytes() {
  std::size_t n = 0;
  if (auto err = string_length(n, "[]uint8")) return err;
  p += n;
  return {};
}

core::Error RecordDecoder::Impl::skip_value(std::int64_t id, int depth) {
  // Example: a received record whose field has its own type could otherwise recurse for as long as
  // the bytes last.
  if (depth > kMaxSkipDepth) return wire_error("value nested too deeply");
  std::uint64_t n = 0;
  switch (id) {
    case kBoolId:
    case kIntId:
    case kUintId:
    case kFloatId:
      // Each of these is a single number, read and dropped.
      return next_uint(n);
    case kComplexId:
      // A complex value is two numbers.
      if (auto err = next_uint(n)) return err;
      return next_uint(n);
    case kBytesId:
    case kTextId:
      return skip_bytes();
    default:
      break;
  }
  const WireType* t = find_type(id);
  if (t == nullptr) return wire_error("unknown type id or corrupted data");
  switch (t->kind) {
    case WireKind::record:
      return for_fields(t->fields.size(),
                        [&](std::size_t f) { return skip_value(t->fields[f].id, depth + 1); });
    case WireKind::list:
      if (auto err = element_count(n, "list")) return err;
      for (std::uint64_t i = 0; i < n; ++i) {
        if (auto err = skip_value(t->elem, depth + 1)) return err;
      }
      return {};
    case WireKind::array:
      if (auto err = element_count(n, "array")) return err;
      // An array's count must equal the length its definition declared.
      if (n != static_cast<std::uint64_t>(t->len)) {
        return wire_error("array length mismatch for " + t->name + ": " + std::to_string(n) +
                          " elements received, length " + std::to_string(t->len));
      }
      for (std::uint64_t i = 0; i < n; ++i) {
        if (auto err = skip_value(t->elem, depth + 1)) return err;
      }
      return {};
    case WireKind::map:
      if (auto err = element_count(n, "map")) return err;
      for (std::uint64_t i = 0; i < n; ++i) {
        if (auto err = skip_value(t->key, depth + 1)) return err;
        if (auto err = skip_value(t->elem, depth + 1)) return err;
      }
      return {};
    case WireKind::custom:
      // A custom value is skipped as one length-prefixed byte string.
      return skip_bytes();
  }
  return {};
}

}  // namespace fnsvc

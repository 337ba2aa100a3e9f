// Reading the type definitions that a peer sends, and matching them to local
// records as field maps; both live as long as the connection, within one bound.
#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "function_service/record_decoder_impl.h"

namespace fnsvc {

using namespace decoding;

namespace {

// The most memory that the definitions received on one connection, and the
// field maps compiled for them, may take.
// A peer's records need a few hundred bytes; a definition is also refused
// when it would take more than kDefinitionCostFactor times the bytes that
// carried it (plus kDefinitionCostBase), so definitions of many empty field
// entries cannot multiply what a peer sends.
constexpr std::size_t kMaxDefinitionCost = std::size_t{4} << 20;
// Worked example: a definition with 200 bytes left in its message may take at most 512 + 16 × 200
// = 3712 bytes, and never more than what remains of kMaxDefinitionCost; read_definition works this
// out as definition_room.
constexpr std::size_t kDefinitionCostFactor = 16;
constexpr std::size_t kDefinitionCostBase = 512;

// Members of the definition record, by field number.
enum DefinitionMember : std::uint64_t {
  kArrayMember = 0,
  kListMember = 1,
  kRecordMember = 2,
  kMapMember = 3,
  // Member numbers 4, 5 and 6 all reach read_kind's default branch and are read the same way, as a
  // custom definition holding only the common part.
  kFirstCustomMember = 4,
  // Bounds for_fields in read_definition, so a member number of 7 or more fails as out of bounds.
  kMemberCount = 7,
};

constexpr std::int64_t kFirstBuiltinRecord = 16;
// Nine ids, one for each entry pushed in builtin_type, in the same order.
constexpr std::int64_t kLastBuiltinRecord = 24;

// Ids 16 to 24: the records that make up a definition, known on every connection.
const WireType* builtin_type(std::int64_t id) {
  // Built once, on the first call. The push order must follow the ids, because lookup is types[id
  // - 16]: for example, id 22 is the list of FieldEntry (id 21) that RecordDefinition's Field
  // refers to.
  static const std::vector<WireType> types = [] {
    // Packs each field's name into t.names, one after another, and records its offset and length.
    // For CommonPart, names becomes "NameId", with "Name" at 0 length 4 and "Id" at 4 length 2.
    auto rec = [](std::string name,
                  std::initializer_list<std::pair<std::string_view, std::int64_t>> fields) {
      WireType t;
      t.name = std::move(name);
      for (const auto& [field, field_id] : fields) {
        t.fields.push_back(WireField{static_cast<std::uint32_t>(t.names.size()),
                                     static_cast<std::uint32_t>(field.size()), field_id});
        t.names += field;
      }
      return t;
    };
    std::vector<WireType> v;
    v.push_back(rec("Definition", {{"Array", 17},
                                   {"List", 19},
                                   {"Record", 20},
                                   {"Map", 23},
                                   {"Custom", 24},
                                   {"CustomBinary", 24},
                                   {"CustomText", 24}}));
    v.push_back(rec("ArrayDefinition", {{"Common", 18}, {"Elem", kIntId}, {"Len", kIntId}}));
    v.push_back(rec("CommonPart", {{"Name", kTextId}, {"Id", kIntId}}));
    v.push_back(rec("ListDefinition", {{"Common", 18}, {"Elem", kIntId}}));
    v.push_back(rec("RecordDefinition", {{"Common", 18}, {"Field", 22}}));
    v.push_back(rec("FieldEntry", {{"Name", kTextId}, {"Id", kIntId}}));
    WireType entries;
    entries.kind = WireKind::list;
    entries.name = "[]FieldEntry";
    entries.elem = 21;
    v.push_back(entries);
    v.push_back(rec("MapDefinition", {{"Common", 18}, {"Key", kIntId}, {"Elem", kIntId}}));
    v.push_back(rec("CustomDefinition", {{"Common", 18}}));
    return v;
  }();
  // Checked before indexing, so any id outside 16 to 24 gives nullptr instead of reading past the
  // vector.
  if (id < kFirstBuiltinRecord || id > kLastBuiltinRecord) return nullptr;
  return &types[static_cast<std::size_t>(id - kFirstBuiltinRecord)];
}

}  // namespace

core::Error RecordDecoder::Impl::read_common(WireType& t) {
  // Field 0 is the name and field 1 the id. for_fields only moves to higher field numbers, so each
  // is read at most once.
  return for_fields(2, [&](std::size_t f) -> core::Error {
    if (f == 0) {
      std::size_t n = 0;
      // The length is read once to test it against definition_room. p is then rewound so that
      // next_text reads it again and copies the text; a name too large is refused before any copy
      // is made.
      const char* at = p;
      if (auto err = string_length(n, "string")) return err;
      if (n > definition_room) return definitions_too_big();
      p = at;
      return next_text(t.name);
    }
    std::int64_t ignored = 0;  // the id is the message's own
    return next_int(ignored);
  });
}

core::Error RecordDecoder::Impl::read_field_entry(WireType& t, WireField& w) {
  return for_fields(2, [&](std::size_t f) -> core::Error {
    if (f == 0) {
      std::size_t n = 0;
      if (auto err = string_length(n, "string")) return err;
      // The check covers all names collected so far for this type, not just this one, since they
      // share a single string.
      if (t.names.size() + n > definition_room) return definitions_too_big();
      // A later name replaces an earlier one, as a text field does.
      w.name_at = static_cast<std::uint32_t>(t.names.size());
      w.name_len = static_cast<std::uint32_t>(n);
      t.names.append(p, n);
      p += n;
      return {};
    }
    return next_int(w.id);
  });
}

core::Error RecordDecoder::Impl::read_kind(WireType& t, std::size_t member) {
  // The member number picks the kind. Each kind then has its own record: the array's fields are
  // common, elem, len; the map's are common, key, elem.
  switch (member) {
    case kArrayMember:
      t.kind = WireKind::array;
      return for_fields(3, [&](std::size_t f) -> core::Error {
        if (f == 0) return read_common(t);
        return next_int(f == 1 ? t.elem : t.len);
      });
    case kListMember:
      t.kind = WireKind::list;
      return for_fields(2, [&](std::size_t f) -> core::Error {
        if (f == 0) return read_common(t);
        return next_int(t.elem);
      });
    case kRecordMember:
      t.kind = WireKind::record;
      return for_fields(2, [&](std::size_t f) -> core::Error {
        if (f == 0) return read_common(t);
        std::uint64_t n = 0;
        if (auto err = element_count(n, "field list")) return err;
        // Checked before assign allocates. element_count has already bounded n by the bytes left,
        // because each entry takes at least one byte.
        if (n * sizeof(WireField) > definition_room) return definitions_too_big();
        t.fields.assign(static_cast<std::size_t>(n), WireField{});
        for (WireField& w : t.fields) {
          if (auto err = read_field_entry(t, w)) return err;
        }
        return {};
      });
    case kMapMember:
      t.kind = WireKind::map;
      return for_fields(3, [&](std::size_t f) -> core::Error {
        if (f == 0) return read_common(t);
        return next_int(f == 1 ? t.key : t.elem);
      });
    default:
      t.kind = WireKind::custom;
      return for_fields(1, [&](std::size_t) { return read_common(t); });
  }
}

core::Error RecordDecoder::Impl::definitions_too_big() {
  return wire_error("type definitions take more memory than a connection may use");
}

core::Error RecordDecoder::Impl::read_definition(std::int64_t id) {
  // Ids below 64 are refused, as is any id already received. A peer can therefore neither shadow a
  // builtin nor redefine an earlier type.
  if (id < 64 || types.contains(id)) return wire_error("duplicate type received");
  // The bytes from here to the end of the message carry the definition, so the allowance scales
  // with what the peer actually sent.
  const std::size_t carried = left();
  definition_room = std::min(kMaxDefinitionCost - definition_cost,
                             kDefinitionCostBase + kDefinitionCostFactor * carried);
  WireType t;
  int members = 0;
  // Counts the members present. Field numbers only increase, so each kind is seen at most once;
  // exactly one must appear.
  auto err = for_fields(kMemberCount, [&](std::size_t member) {
    ++members;
    return read_kind(t, member);
  });
  if (err) return err;
  if (members != 1) return wire_error("type definition must hold exactly one kind");
  // A definition must use up its message exactly.
  if (p != end) return plain_wire_error("extra data in buffer");
  // cost() counts capacities, so shrinking first keeps spare allocation from being charged against
  // the bound.
  t.names.shrink_to_fit();
  const std::size_t cost = t.cost();
  // The final cost is checked as well as the running checks, because the fixed overhead and
  // capacities only show up here.
  if (cost > definition_room) return definitions_too_big();
  definition_cost += cost;
  types.emplace(id, std::move(t));
  return {};
}

const WireType* RecordDecoder::Impl::find_type(std::int64_t id) const {
  // Builtins are tried first. Since read_definition refuses ids below 64, a received type never
  // hides one.
  if (const WireType* b = builtin_type(id)) return b;
  auto it = types.find(id);
  return it == types.end() ? nullptr : &it->second;
}

// ---- matching ----

bool RecordDecoder::Impl::compatible(const TypeDesc& local, std::int64_t remote) const {
  // Primitive kinds need the exact id; for example, a local signed int does not accept a value
  // sent as kUintId. A list needs a known list type whose element is compatible in turn.
  switch (local.kind) {
    case Kind::boolean:
      return remote == kBoolId;
    case Kind::signed_int:
      return remote == kIntId;
    case Kind::unsigned_int:
      return remote == kUintId;
    case Kind::bytes:
      return remote == kBytesId;
    case Kind::text:
      return remote == kTextId;
    case Kind::record:
    case Kind::reference:
      return true;  // checked when the nested record's own map is compiled
    case Kind::list: {
      const WireType* t = find_type(remote);
      return t != nullptr && t->kind == WireKind::list && compatible(*local.elem, t->elem);
    }
  }
  return false;
}

core::Result<const FieldMap*> RecordDecoder::Impl::field_map(const TypeDesc& local,
                                                             std::int64_t remote) {
  // Maps are cached per local description and received id, so each pair is compiled once per
  // connection.
  const MapKey key{&local, remote};
  if (auto it = maps.find(key); it != maps.end()) return {it->second.get(), {}};

  const WireType* t = find_type(remote);
  // An id from 1 to 24 that find_type cannot resolve is reported as a mismatch instead of as
  // unknown.
  if (t == nullptr && (remote < 1 || remote > kLastBuiltinRecord)) {
    return core::fail<const FieldMap*>(wire_error("unknown type id or corrupted data"));
  }
  if (t == nullptr || t->kind != WireKind::record) {
    return core::fail<const FieldMap*>(wire_error("type mismatch: want record type " +
                                                  local.notation + ", received type id " +
                                                  std::to_string(remote) + " is not a record"));
  }
  auto m = std::make_unique<FieldMap>();
  m->entries.reserve(t->fields.size());
  int matched = 0;
  for (const WireField& w : t->fields) {
    const std::string_view name = t->field_name(w);
    // Also makes the name[0] test below well defined.
    if (name.empty()) {
      return core::fail<const FieldMap*>(
          wire_error("empty name for remote field of type " + t->name));
    }
    FieldMap::Entry e;
    e.remote = w.id;
    // Names that begin with a lower-case letter are never matched.
    if (!(name[0] >= 'a' && name[0] <= 'z')) {
      for (const FieldDesc& f : local.fields) {
        if (f.name == name) {
          e.field = &f;
          break;
        }
      }
    }
    // Only matched fields are type-checked. An unmatched entry keeps field null and its received
    // id, so decode_record can skip it.
    if (e.field != nullptr) {
      if (!compatible(*e.field->type, w.id)) {
        return core::fail<const FieldMap*>(wire_error("wrong type (" + e.field->type->notation +
                                                      ") for received field " + t->name + "." +
                                                      std::string(name)));
      }
      ++matched;
    }
    m->entries.push_back(e);
  }
  // Example: a local record with three fields against a received one with two, none sharing a
  // name, gives true. An empty record on either side never counts as none matched.
  m->none_matched = !local.fields.empty() && !t->fields.empty() && matched == 0;
  // A map lives as long as the connection, like the definition it was made
  // for: it counts against the same bound.
  const std::size_t cost = m->cost();
  // The comparison is against what remains instead of adding to definition_cost, so the sum cannot
  // overflow.
  if (cost > kMaxDefinitionCost - definition_cost) {
    return core::fail<const FieldMap*>(definitions_too_big());
  }
  definition_cost += cost;
  // The pointer is taken before the move. It stays valid because the FieldMap lives on the heap
  // and does not move when the map rehashes.
  const FieldMap* result = m.get();
  maps.emplace(key, std::move(m));
  return {result, {}};
}

}  // namespace fnsvc

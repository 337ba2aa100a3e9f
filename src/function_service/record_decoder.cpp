#include "function_service/record_decoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace fnsvc {

namespace {

// A message too large for the read-ahead gets a buffer of its own that grows
// with the bytes that have actually arrived, from this size on, so a count that
// the stream never backs costs no more than the bytes sent.
constexpr std::size_t kFirstMessageRoom = std::size_t{64} << 10;
// The most memory that the definitions received on one connection, and the
// field maps compiled for them, may take.
// A peer's records need a few hundred bytes; a definition is also refused
// when it would take more than kDefinitionCostFactor times the bytes that
// carried it (plus kDefinitionCostBase), so definitions of many empty field
// entries cannot multiply what a peer sends.
constexpr std::size_t kMaxDefinitionCost = std::size_t{4} << 20;
constexpr std::size_t kDefinitionCostFactor = 16;
constexpr std::size_t kDefinitionCostBase = 512;
// A message that cannot be held is read and thrown away this much at a time.
constexpr std::size_t kDiscardPiece = std::size_t{64} << 10;
// Skipping follows received definitions, which may refer to themselves.
constexpr int kMaxSkipDepth = 100;
constexpr std::uint64_t kNegativeDelta = std::uint64_t{1} << 63;

// ---- received definitions ----

enum class WireKind : std::uint8_t { array, list, record, map, custom };

// A received field: its name is kept in its type's `names`, so that an entry
// costs 16 bytes however short it was on the wire.
struct WireField {
  std::uint32_t name_at = 0;
  std::uint32_t name_len = 0;
  std::int64_t id = 0;
};

struct WireType {
  WireKind kind = WireKind::record;
  std::string name;
  std::int64_t elem = 0;
  std::int64_t key = 0;
  std::int64_t len = 0;
  std::vector<WireField> fields;
  std::string names;  // the fields' names, one after another

  std::string_view field_name(const WireField& f) const {
    return std::string_view(names).substr(f.name_at, f.name_len);
  }
  // What the definition takes in memory, roughly.
  std::size_t cost() const {
    return sizeof(WireType) + 64 + name.capacity() + names.capacity() +
           fields.capacity() * sizeof(WireField);
  }
};

// Members of the definition record, by field number.
enum DefinitionMember : std::uint64_t {
  kArrayMember = 0,
  kListMember = 1,
  kRecordMember = 2,
  kMapMember = 3,
  kFirstCustomMember = 4,
  kMemberCount = 7,
};

constexpr std::int64_t kFirstBuiltinRecord = 16;
constexpr std::int64_t kLastBuiltinRecord = 24;

// Ids 16 to 24: the records that make up a definition, known on every connection.
const WireType* builtin_type(std::int64_t id) {
  static const std::vector<WireType> types = [] {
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
  if (id < kFirstBuiltinRecord || id > kLastBuiltinRecord) return nullptr;
  return &types[static_cast<std::size_t>(id - kFirstBuiltinRecord)];
}

// ---- compiled field maps ----

struct FieldMap {
  struct Entry {
    const FieldDesc* field = nullptr;  // nullptr: skipped
    std::int64_t remote = 0;           // the received field's type id
  };
  std::vector<Entry> entries;  // by received field number
  bool none_matched = false;

  // What the map takes in memory with its place in the cache, roughly.
  std::size_t cost() const { return sizeof(FieldMap) + 64 + entries.capacity() * sizeof(Entry); }
};

struct MapKey {
  const TypeDesc* local;
  std::int64_t remote;
  bool operator==(const MapKey&) const = default;
};

struct MapKeyHash {
  std::size_t operator()(const MapKey& k) const {
    return std::hash<const void*>()(k.local) ^ (std::hash<std::int64_t>()(k.remote) * 31);
  }
};

// The content of one message, with room that grows as bytes arrive.
class MessageBuffer {
 public:
  MessageBuffer() = default;
  MessageBuffer(const MessageBuffer&) = delete;
  MessageBuffer& operator=(const MessageBuffer&) = delete;
  ~MessageBuffer() { std::free(data_); }

  char* data() { return data_; }
  std::size_t capacity() const { return cap_; }

  // Keeps the bytes it holds. False when the memory cannot be had.
  bool grow(std::size_t n) {
    if (n <= cap_) return true;
    // realloc may move large blocks by remapping rather than copying.
    void* p = std::realloc(data_, n);
    if (p == nullptr) return false;
    data_ = static_cast<char*>(p);
    cap_ = n;
    return true;
  }

  void release() {
    std::free(data_);
    data_ = nullptr;
    cap_ = 0;
  }

 private:
  char* data_ = nullptr;
  std::size_t cap_ = 0;
};

}  // namespace

struct RecordDecoder::Impl {
  explicit Impl(ByteReader& r) : reader(r) {}

  // ---- the stream ----

  // Reads more bytes into the read-ahead, after those not yet used, which
  // move to its front first. Ok with 0 at the end of the stream.
  core::Result<std::size_t> fill() {
    if (ahead_pos == ahead_len) {
      ahead_pos = ahead_len = 0;
    } else if (ahead_pos > 0) {
      std::memmove(ahead, ahead + ahead_pos, ahead_len - ahead_pos);
      ahead_len -= ahead_pos;
      ahead_pos = 0;
    }
    auto r = reader.read(ahead + ahead_len, kReadAheadBytes - ahead_len);
    if (r.error) return r;
    const std::size_t n = std::min(r.value, kReadAheadBytes - ahead_len);
    ahead_len += n;
    return {n, {}};
  }

  // The stream ended inside a message: what was read of it is dropped.
  core::Error cut_short() {
    in_message = false;
    ahead_pos = ahead_len;
    release_message();
    return unexpected_eof_error();
  }

  // Reads the next message's count, then its content: in place in the
  // read-ahead when it fits there, else into a buffer of its own. Stops with
  // the reader's would-block or the room's wait and goes on from there when
  // called again.
  core::Error read_message() {
    if (!in_message) {
      p = end = nullptr;
      std::uint64_t count = 0;
      for (;;) {
        const std::size_t avail = ahead_len - ahead_pos;
        if (avail > 0) {
          const auto b = static_cast<unsigned char>(ahead[ahead_pos]);
          if (b < 0x80) {
            count = b;
            ++ahead_pos;
            break;
          }
          const unsigned k = 256u - b;
          if (k > 8) {
            ++ahead_pos;
            return wire_error("encoded unsigned integer out of range");
          }
          if (avail > k) {
            for (unsigned i = 1; i <= k; ++i) {
              count = (count << 8) | static_cast<unsigned char>(ahead[ahead_pos + i]);
            }
            ahead_pos += k + 1;
            break;
          }
        }
        auto more = fill();
        if (more.error) return more.error;
        if (more.value == 0) {
          if (avail == 0) return eof_error();
          return cut_short();
        }
      }
      if (count >= kMaxMessageContent) return plain_wire_error("invalid message length");
      total = static_cast<std::size_t>(count);
      last_message = total;
      have = 0;
      in_message = true;
      discarding = false;
      asked = false;
    }

    if (total <= kReadAheadBytes) {
      while (ahead_len - ahead_pos < total) {
        auto more = fill();
        if (more.error) return more.error;
        if (more.value == 0) return cut_short();
      }
      p = ahead + ahead_pos;
      end = p + total;
      ahead_pos += total;
      in_message = false;
      return {};
    }

    if (!asked) {
      const MessageRoom::Answer answer =
          room != nullptr ? room->take(total, definition_cost) : MessageRoom::Answer::granted;
      if (answer == MessageRoom::Answer::later) return waiting_for_room_error();
      asked = true;
      if (answer == MessageRoom::Answer::granted) {
        held = room != nullptr ? total : 0;
      } else {
        discarding = true;
      }
    }
    while (have < total) {
      if (!discarding && have == msg.capacity() &&
          !msg.grow(std::min(total, std::max(kFirstMessageRoom, have * 2)))) {
        // What cannot be held is read and thrown away, so that the stream
        // stays in step: only this message's decode fails.
        release_message();
        discarding = true;
      }
      const std::size_t want = discarding ? total - have : std::min(total, msg.capacity()) - have;
      if (ahead_pos < ahead_len) {
        const std::size_t n = std::min(want, ahead_len - ahead_pos);
        if (!discarding) std::memcpy(msg.data() + have, ahead + ahead_pos, n);
        ahead_pos += n;
        have += n;
        continue;
      }
      if (!discarding && want >= kReadAheadBytes) {
        // Big pieces go straight into the message.
        auto r = reader.read(msg.data() + have, want);
        if (r.error) return r.error;
        if (r.value == 0) return cut_short();
        have += std::min(r.value, want);
        continue;
      }
      if (discarding && want >= kReadAheadBytes) {
        // Thrown away in big pieces too.
        char sink[kDiscardPiece];
        auto r = reader.read(sink, std::min(want, sizeof sink));
        if (r.error) return r.error;
        if (r.value == 0) return cut_short();
        have += std::min(r.value, want);
        continue;
      }
      auto more = fill();
      if (more.error) return more.error;
      if (more.value == 0) return cut_short();
    }
    in_message = false;
    if (discarding) {
      discarding = false;
      return out_of_memory(total);
    }
    p = msg.data();
    end = p + total;
    return {};
  }

  // Frees a message's own buffer and gives its room back.
  void release_message() {
    msg.release();
    if (held > 0 && room != nullptr) room->give(held);
    held = 0;
  }

  static core::Error out_of_memory(std::size_t n) {
    return wire_error("cannot obtain memory for a message of " + std::to_string(n) + " bytes");
  }

  // ---- numbers and strings inside the message ----

  std::size_t left() const { return static_cast<std::size_t>(end - p); }

  core::Error next_uint(std::uint64_t& v) {
    const NumberStatus st = read_uint(p, end, v);
    if (st == NumberStatus::ok) return {};
    return number_error(st, p, left());
  }

  core::Error next_int(std::int64_t& v) {
    std::uint64_t u = 0;
    if (auto err = next_uint(u)) return err;
    v = unzigzag(u);
    return {};
  }

  // A value's number; a short one names the local type.
  core::Error value_uint(std::uint64_t& v, const TypeDesc& local) {
    const NumberStatus st = read_uint(p, end, v);
    if (st == NumberStatus::ok) return {};
    if (st == NumberStatus::short_input) {
      return wire_error("bad length for " + local.notation +
                        " value: " + std::to_string(256u - static_cast<unsigned char>(*p)) +
                        " bytes announced, " + std::to_string(left() - 1) + " left");
    }
    return number_error(st, p, left());
  }

  // The length of a text or byte string, checked against the message.
  core::Error string_length(std::size_t& n, std::string_view type_name) {
    std::uint64_t len = 0;
    const NumberStatus st = read_uint(p, end, len);
    if (st != NumberStatus::ok) return number_error(st, p, left());
    if (len >= kMaxMessageContent || len > left()) {
      return wire_error("bad length for " + std::string(type_name) + " value: " +
                        std::to_string(len) + " bytes, " + std::to_string(left()) + " left");
    }
    n = static_cast<std::size_t>(len);
    return {};
  }

  core::Error next_text(std::string& out) {
    std::size_t n = 0;
    if (auto err = string_length(n, "string")) return err;
    out.assign(p, n);
    p += n;
    return {};
  }

  // A list, array or map count: each element takes at least one byte.
  core::Error element_count(std::uint64_t& n, std::string_view what) {
    if (auto err = next_uint(n)) return err;
    if (n > left()) {
      return wire_error(std::string(what) + " too long: " + std::to_string(n) + " elements, " +
                        std::to_string(left()) + " bytes left");
    }
    return {};
  }

  // Walks a record's field deltas, calling on_field(number) for each field
  // present; stops at the terminator or the end of the message.
  template <class F>
  core::Error for_fields(std::size_t field_count, F&& on_field) {
    auto field = static_cast<std::uint64_t>(-1);
    while (p < end) {
      std::uint64_t delta = 0;
      if (auto err = next_uint(delta)) return err;
      if (delta >= kNegativeDelta) return wire_error("decode: corrupted data: negative delta");
      if (delta == 0) return {};
      field += delta;
      if (field >= field_count) return wire_error("bad data: field numbers out of bounds");
      if (auto err = on_field(static_cast<std::size_t>(field))) return err;
    }
    return {};
  }

  // ---- definitions ----

  core::Error read_common(WireType& t) {
    return for_fields(2, [&](std::size_t f) -> core::Error {
      if (f == 0) {
        std::size_t n = 0;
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

  core::Error read_field_entry(WireType& t, WireField& w) {
    return for_fields(2, [&](std::size_t f) -> core::Error {
      if (f == 0) {
        std::size_t n = 0;
        if (auto err = string_length(n, "string")) return err;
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

  core::Error read_kind(WireType& t, std::size_t member) {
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

  static core::Error definitions_too_big() {
    return wire_error("type definitions take more memory than a connection may use");
  }

  core::Error read_definition(std::int64_t id) {
    if (id < 64 || types.contains(id)) return wire_error("duplicate type received");
    const std::size_t carried = left();
    definition_room = std::min(kMaxDefinitionCost - definition_cost,
                               kDefinitionCostBase + kDefinitionCostFactor * carried);
    WireType t;
    int members = 0;
    auto err = for_fields(kMemberCount, [&](std::size_t member) {
      ++members;
      return read_kind(t, member);
    });
    if (err) return err;
    if (members != 1) return wire_error("type definition must hold exactly one kind");
    if (p != end) return plain_wire_error("extra data in buffer");
    t.names.shrink_to_fit();
    const std::size_t cost = t.cost();
    if (cost > definition_room) return definitions_too_big();
    definition_cost += cost;
    types.emplace(id, std::move(t));
    return {};
  }

  const WireType* find_type(std::int64_t id) const {
    if (const WireType* b = builtin_type(id)) return b;
    auto it = types.find(id);
    return it == types.end() ? nullptr : &it->second;
  }

  // ---- matching ----

  bool compatible(const TypeDesc& local, std::int64_t remote) const {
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

  core::Result<const FieldMap*> field_map(const TypeDesc& local, std::int64_t remote) {
    const MapKey key{&local, remote};
    if (auto it = maps.find(key); it != maps.end()) return {it->second.get(), {}};

    const WireType* t = find_type(remote);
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
    m->none_matched = !local.fields.empty() && !t->fields.empty() && matched == 0;
    // A map lives as long as the connection, like the definition it was made
    // for: it counts against the same bound.
    const std::size_t cost = m->cost();
    if (cost > kMaxDefinitionCost - definition_cost) {
      return core::fail<const FieldMap*>(definitions_too_big());
    }
    definition_cost += cost;
    const FieldMap* result = m.get();
    maps.emplace(key, std::move(m));
    return {result, {}};
  }

  // ---- values ----

  core::Error decode_top(const TypeDesc& local, std::int64_t remote, void* target) {
    auto m = field_map(local, remote);
    if (m.error) return m.error;
    if (m.value->none_matched) {
      return wire_error("type mismatch: no fields matched compiling decoder for " +
                        (local.name.empty() ? local.notation : local.name));
    }
    return decode_record(*m.value, target);
  }

  core::Error decode_record(const FieldMap& m, void* target) {
    return for_fields(m.entries.size(), [&](std::size_t f) -> core::Error {
      const FieldMap::Entry& e = m.entries[f];
      if (e.field == nullptr) return skip_value(e.remote, 0);
      return decode_value(*e.field->type, e.remote, e.field->in(target), e.field->name);
    });
  }

  core::Error decode_value(const TypeDesc& local, std::int64_t remote, void* dst,
                           std::string_view field) {
    switch (local.kind) {
      case Kind::boolean: {
        std::uint64_t v = 0;
        if (auto err = value_uint(v, local)) return err;
        if (v > 1) return wire_error("invalid boolean value for \"" + std::string(field) + "\"");
        *static_cast<bool*>(dst) = v == 1;
        return {};
      }
      case Kind::signed_int: {
        std::uint64_t v = 0;
        if (auto err = value_uint(v, local)) return err;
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
        return decode_value(*local.elem, remote, local.emplace(dst), field);
      case Kind::list: {
        const WireType* t = find_type(remote);  // a list: matched as compatible
        std::uint64_t n = 0;
        if (auto err = element_count(n, local.notation)) return err;
        local.reset(dst, static_cast<std::size_t>(n));
        for (std::uint64_t i = 0; i < n; ++i) {
          if (auto err = decode_value(*local.elem, t->elem, local.append(dst), field)) return err;
        }
        return {};
      }
    }
    return {};
  }

  static core::Error out_of_range(std::string_view field) {
    return wire_error("value for \"" + std::string(field) + "\" out of range");
  }

  core::Error skip_bytes() {
    std::size_t n = 0;
    if (auto err = string_length(n, "[]uint8")) return err;
    p += n;
    return {};
  }

  core::Error skip_value(std::int64_t id, int depth) {
    if (depth > kMaxSkipDepth) return wire_error("value nested too deeply");
    std::uint64_t n = 0;
    switch (id) {
      case kBoolId:
      case kIntId:
      case kUintId:
      case kFloatId:
        return next_uint(n);
      case kComplexId:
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
        return skip_bytes();
    }
    return {};
  }

  // ---- one call ----

  core::Error decode(const TypeDesc* type, void* target) {
    // Whatever is left of the previous message, failed or not, is dropped; a
    // message still arriving is read on.
    p = end = nullptr;
    for (;;) {
      if (auto err = read_message()) return err;
      std::int64_t t = 0;
      core::Error err = next_int(t);
      if (!err && t < 0) {
        if (t == std::numeric_limits<std::int64_t>::min()) {
          err = wire_error("type id out of range");
        } else if (!(err = read_definition(-t))) {
          release_message();
          continue;
        }
      } else if (!err) {
        err = type != nullptr ? decode_top(*type, t, target) : skip_value(t, 0);
      }
      p = end = nullptr;
      release_message();
      return err;
    }
  }

  std::size_t buffered() const { return ahead_len - ahead_pos; }

  bool message_buffered() const {
    const std::size_t avail = ahead_len - ahead_pos;
    if (in_message) return total <= avail && have == 0;
    const char* at = ahead + ahead_pos;
    std::uint64_t count = 0;
    switch (read_uint(at, ahead + ahead_len, count)) {
      case NumberStatus::ok:
        return count <= static_cast<std::uint64_t>(ahead + ahead_len - at) ||
               count >= kMaxMessageContent;
      case NumberStatus::out_of_range:
        return true;  // its failure is here already
      case NumberStatus::end:
      case NumberStatus::short_input:
        break;
    }
    return false;
  }
  std::size_t last_message = 0;

  MessageRoom* room = nullptr;
  bool in_message = false;  // a message's count is read, its content not yet whole
  bool asked = false;       // the room has answered for that message
  bool discarding = false;  // its content is read and thrown away
  std::size_t total = 0;    // its content's size
  std::size_t have = 0;     // the bytes of it read so far
  std::size_t held = 0;     // the room taken for it

  ByteReader& reader;
  char ahead[kReadAheadBytes];
  std::size_t ahead_pos = 0;
  std::size_t ahead_len = 0;
  MessageBuffer msg;
  std::size_t definition_cost = 0;                   // what the definitions received so far take
  std::size_t definition_room = 0;                   // what the definition being read may take
  const char* p = nullptr;                           // the unread rest of the current message
  const char* end = nullptr;                         // ... up to here
  std::unordered_map<std::int64_t, WireType> types;  // received on this connection
  std::unordered_map<MapKey, std::unique_ptr<FieldMap>, MapKeyHash> maps;
};

MessageRoom::~MessageRoom() = default;

RecordDecoder::RecordDecoder(ByteReader& r) : impl_(std::make_unique<Impl>(r)) {}
RecordDecoder::~RecordDecoder() {
  impl_->release_message();
}

core::Error RecordDecoder::decode(const TypeDesc* type, void* target) {
  return impl_->decode(type, target);
}

std::size_t RecordDecoder::buffered() const {
  return impl_->buffered();
}

bool RecordDecoder::message_buffered() const {
  return impl_->message_buffered();
}

std::size_t RecordDecoder::message_bytes() const {
  return impl_->last_message;
}

void RecordDecoder::set_room(MessageRoom* room) {
  impl_->room = room;
}

void RecordDecoder::release_message() {
  impl_->release_message();
}

}  // namespace fnsvc

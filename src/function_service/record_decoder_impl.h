// The decoder's state, shared by the files that do its work: reading the
// stream into messages, reading the definitions that a peer sends and
// matching them to local records, and decoding values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "function_service/record_decoder.h"

namespace fnsvc {

namespace decoding {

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

}  // namespace decoding

struct RecordDecoder::Impl {
  using WireType = decoding::WireType;
  using WireField = decoding::WireField;
  using FieldMap = decoding::FieldMap;
  using MapKey = decoding::MapKey;
  using MapKeyHash = decoding::MapKeyHash;
  using MessageBuffer = decoding::MessageBuffer;

  explicit Impl(ByteReader& r) : reader(r) {}

  // ---- the stream ----

  core::Result<std::size_t> fill();
  core::Error cut_short();
  core::Error read_message();
  void release_message();
  static core::Error out_of_memory(std::size_t n);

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
      if (delta >= decoding::kNegativeDelta)
        return wire_error("decode: corrupted data: negative delta");
      if (delta == 0) return {};
      field += delta;
      if (field >= field_count) return wire_error("bad data: field numbers out of bounds");
      if (auto err = on_field(static_cast<std::size_t>(field))) return err;
    }
    return {};
  }

  // ---- definitions ----

  core::Error read_common(WireType& t);
  core::Error read_field_entry(WireType& t, WireField& w);
  core::Error read_kind(WireType& t, std::size_t member);
  static core::Error definitions_too_big();
  core::Error read_definition(std::int64_t id);
  const WireType* find_type(std::int64_t id) const;

  // ---- matching ----

  bool compatible(const TypeDesc& local, std::int64_t remote) const;
  core::Result<const FieldMap*> field_map(const TypeDesc& local, std::int64_t remote);

  // ---- values ----

  core::Error decode_top(const TypeDesc& local, std::int64_t remote, void* target);
  core::Error decode_record(const FieldMap& m, void* target);
  core::Error decode_value(const TypeDesc& local, std::int64_t remote, void* dst,
                           std::string_view field);
  static core::Error out_of_range(std::string_view field);
  core::Error skip_bytes();
  core::Error skip_value(std::int64_t id, int depth);

  // ---- one call ----

  core::Error decode(const TypeDesc* type, void* target);
  bool message_buffered() const;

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

}  // namespace fnsvc

/*
 * Turns a local value, described by its TypeDesc, into one message on a ByteWriter. Under the
 * encoder's mutex, encode looks up the type's registration and builds the type id and value in a
 * buffer behind a reserved gap. It checks the size, then writes any definitions of the type and
 * its parts not yet sent. Finally it puts the content's byte count in the gap and writes the
 * message. Fields holding empty values are left out, and each record ends with a zero byte.
 */
#include "function_service/record_encoder.h"

#include <mutex>
#include <utility>
#include <vector>

namespace fnsvc {

namespace {

// Buffers bigger than this are not kept between messages: a large reply's
// buffer goes back to the system rather than stay with the connection.
constexpr std::size_t kKeepBufferBytes = std::size_t{64} << 10;

// A field is written only when this returns false, so zero values, empty strings, empty lists and
// null references are left out of records.
bool is_empty(const TypeDesc& t, const void* p) {
  switch (t.kind) {
    case Kind::boolean:
      return !*static_cast<const bool*>(p);
    case Kind::signed_int:
      return t.load_int(p) == 0;
    case Kind::unsigned_int:
      return t.load_uint(p) == 0;
    case Kind::bytes:
    case Kind::text:
      return static_cast<const std::string*>(p)->empty();
    case Kind::record:
      return false;  // a record held in a field is always written
    case Kind::reference:
      return t.deref(p) == nullptr;
    case Kind::list:
      return t.size(p) == 0;
  }
  return false;
}

// An upper bound of the encoded size, so the message buffer grows once.
std::size_t size_bound(const TypeDesc& t, const void* p) {
  switch (t.kind) {
    case Kind::bytes:
    case Kind::text:
      return kMaxNumberBytes + static_cast<const std::string*>(p)->size();
    case Kind::record: {
      std::size_t n = 1;
      // Every field is counted, empty or not, so the result stays an upper bound. Example: a
      // record with one text "abc" gives 1 + kMaxNumberBytes + (kMaxNumberBytes + 3).
      for (const FieldDesc& f : t.fields) n += kMaxNumberBytes + size_bound(*f.type, f.in(p));
      return n;
    }
    case Kind::reference: {
      const void* r = t.deref(p);
      return r == nullptr ? 0 : size_bound(*t.elem, r);
    }
    case Kind::list: {
      std::size_t n = kMaxNumberBytes;
      const std::size_t count = t.size(p);
      for (std::size_t i = 0; i < count; ++i) n += size_bound(*t.elem, t.at(p, i));
      return n;
    }
    default:
      return kMaxNumberBytes;
  }
}

core::Error write_value(std::string& out, const TypeDesc& t, const void* p);

core::Error write_record(std::string& out, const TypeDesc& t, const void* p) {
  // Starting from the largest size_t makes the first delta wrap to i + 1. For example, fields 0
  // and 2 present give deltas 1 and 2, then the zero terminator.
  std::size_t last = static_cast<std::size_t>(-1);
  for (std::size_t i = 0; i < t.fields.size(); ++i) {
    const FieldDesc& f = t.fields[i];
    const void* fp = f.in(p);
    if (is_empty(*f.type, fp)) continue;
    append_uint(out, i - last);
    last = i;
    if (auto err = write_value(out, *f.type, fp)) return err;
  }
  out.push_back('\0');
  return {};
}

core::Error write_value(std::string& out, const TypeDesc& t, const void* p) {
  switch (t.kind) {
    case Kind::boolean:
      append_uint(out, *static_cast<const bool*>(p) ? 1 : 0);
      return {};
    case Kind::signed_int:
      append_int(out, t.load_int(p));
      return {};
    case Kind::unsigned_int:
      append_uint(out, t.load_uint(p));
      return {};
    case Kind::bytes:
    case Kind::text: {
      const auto& s = *static_cast<const std::string*>(p);
      append_uint(out, s.size());
      out.append(s);
      return {};
    }
    case Kind::record:
      return write_record(out, t, p);
    case Kind::reference: {
      const void* r = t.deref(p);
      // A record field holding a null reference never reaches here, because is_empty skips it; a
      // list element can.
      if (r == nullptr) {
        return wire_error("encode: absent reference in a list of " + t.notation);
      }
      // The referenced record is written in place, with nothing to mark the reference.
      return write_record(out, *t.elem, r);
    }
    case Kind::list: {
      const std::size_t count = t.size(p);
      append_uint(out, count);
      for (std::size_t i = 0; i < count; ++i) {
        if (auto err = write_value(out, *t.elem, t.at(p, i))) return err;
      }
      return {};
    }
  }
  return {};
}

}  // namespace

struct RecordEncoder::Impl {
  Impl(ByteWriter& w, TypeRegistry& reg) : writer(w), registry(reg) {}

  const RegisteredType& registered(const TypeDesc& type) {
    // Linear search over the types this encoder has already seen; only a miss goes to the
    // registry.
    for (const auto& [desc, r] : known) {
      if (desc == &type) return *r;
    }
    const RegisteredType& r = registry.lookup(type);
    known.emplace_back(&type, &r);
    return r;
  }

  bool defined(std::int64_t id) const {
    const auto i = static_cast<std::size_t>(id - kFirstUserId);
    return i < sent.size() && sent[i];
  }

  // The type's definition, then those of its parts not yet sent, depth first.
  core::Error send_definitions(const RegisteredType& r) {
    // Marking the type as sent before its parts means a type that refers to itself stops the
    // recursion.
    if (defined(r.id)) return {};
    if (auto err = writer.write(r.message)) return err;
    const auto i = static_cast<std::size_t>(r.id - kFirstUserId);
    if (sent.size() <= i) sent.resize(i + 1);
    sent[i] = true;
    for (const RegisteredType* part : r.parts) {
      if (auto err = send_definitions(*part)) return err;
    }
    return {};
  }

  core::Error encode(const TypeDesc& type, const void* value) {
    std::lock_guard<std::mutex> lock(mu);
    const RegisteredType& r = registered(type);

    // The value is built first, after room for its count, so a value that
    // cannot be encoded leaves the connection untouched.
    buf.clear();
    // Two number widths are allowed for: the count in the gap and the type id.
    buf.reserve(kMaxNumberBytes * 2 + size_bound(type, value));
    buf.resize(kMaxNumberBytes);
    append_int(buf, r.id);
    core::Error err = write_value(buf, type, value);
    // The content covers the type id and the value, not the gap.
    const std::size_t content = buf.size() - kMaxNumberBytes;
    if (!err) err = check_message_size(content);
    // Definitions go out only once the value is known to encode and fit, so a failure writes
    // nothing.
    if (!err) err = send_definitions(r);
    if (!err) {
      count.clear();
      append_uint(count, content);
      // The count is placed right-aligned in the gap, and the message starts at its first byte;
      // unused leading bytes of the gap are never sent.
      const std::size_t start = kMaxNumberBytes - count.size();
      buf.replace(start, count.size(), count);
      err = writer.write(std::string_view(buf).substr(start));
    }
    if (buf.capacity() > kKeepBufferBytes) std::string().swap(buf);
    return err;
  }

  ByteWriter& writer;
  TypeRegistry& registry;
  std::mutex mu;  // callers lock too; this keeps the encoder's own state whole
  std::vector<std::pair<const TypeDesc*, const RegisteredType*>> known;
  std::vector<bool> sent;  // by id - 65: definitions already on this connection
  std::string buf;
  std::string count;
};

RecordEncoder::RecordEncoder(ByteWriter& w, TypeRegistry& reg)
    : impl_(std::make_unique<Impl>(w, reg)) {}
RecordEncoder::~RecordEncoder() = default;

core::Error RecordEncoder::encode(const TypeDesc& type, const void* value) {
  return impl_->encode(type, value);
}

}  // namespace fnsvc

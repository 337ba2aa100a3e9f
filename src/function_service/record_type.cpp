#include "function_service/record_type.h"

#include "function_service/wire.h"

namespace fnsvc {

namespace detail {

namespace {
TypeDesc basic_desc(Kind kind, const char* name) {
  TypeDesc t;
  t.kind = kind;
  t.notation = t.name = name;
  return t;
}
}  // namespace

const TypeDesc& bool_desc() {
  static const TypeDesc d = basic_desc(Kind::boolean, "bool");
  return d;
}

const TypeDesc& text_desc() {
  static const TypeDesc d = basic_desc(Kind::text, "string");
  return d;
}

const TypeDesc& bytes_desc() {
  static const TypeDesc d = basic_desc(Kind::bytes, "[]uint8");
  return d;
}

}  // namespace detail

TypeDesc record_desc(std::string_view name, std::vector<FieldDesc> fields) {
  TypeDesc t;
  t.kind = Kind::record;
  t.name = std::string(name);
  t.notation = std::string(kTypePackage) + "." + (name.empty() ? "Placeholder" : std::string(name));
  t.fields = std::move(fields);
  return t;
}

namespace {

// Definition records are written by the ordinary record rules: members that
// are empty are left out and each present one carries its field delta.
class RecordWriter {
 public:
  explicit RecordWriter(std::string& out) : out_(out) {}
  void begin(int field) { delta(field); }
  void text(int field, std::string_view s) {
    if (s.empty()) return;
    delta(field);
    append_uint(out_, s.size());
    out_.append(s);
  }
  void integer(int field, std::int64_t v) {
    if (v == 0) return;
    delta(field);
    append_int(out_, v);
  }
  void end() { out_.push_back('\0'); }

 private:
  void delta(int field) {
    append_uint(out_, static_cast<std::uint64_t>(field - last_));
    last_ = field;
  }
  std::string& out_;
  int last_ = -1;
};

// Members of the definition record and their numbers.
constexpr int kListMember = 1;
constexpr int kRecordMember = 2;

void write_common(std::string& out, int field, std::string_view name, std::int64_t id,
                  RecordWriter& parent) {
  parent.begin(field);
  RecordWriter common(out);
  common.text(0, name);
  common.integer(1, id);
  common.end();
}

std::int64_t wire_id(const TypeDesc& t,
                     const std::unordered_map<const TypeDesc*, const RegisteredType*>& table) {
  switch (t.kind) {
    case Kind::boolean:
      return kBoolId;
    case Kind::signed_int:
      return kIntId;
    case Kind::unsigned_int:
      return kUintId;
    case Kind::bytes:
      return kBytesId;
    case Kind::text:
      return kTextId;
    case Kind::reference:
      return table.at(t.elem)->id;
    case Kind::record:
    case Kind::list:
      break;
  }
  return table.at(&t)->id;
}

void build_definition(RegisteredType& r,
                      const std::unordered_map<const TypeDesc*, const RegisteredType*>& table) {
  std::string content;
  append_int(content, -r.id);
  RecordWriter def(content);
  const TypeDesc& t = *r.desc;
  if (t.kind == Kind::list) {
    def.begin(kListMember);
    RecordWriter list(content);
    write_common(content, 0, r.name, r.id, list);
    list.integer(1, wire_id(*t.elem, table));
    list.end();
  } else {
    def.begin(kRecordMember);
    RecordWriter rec(content);
    write_common(content, 0, r.name, r.id, rec);
    if (!t.fields.empty()) {
      rec.begin(1);
      append_uint(content, t.fields.size());
      for (const FieldDesc& f : t.fields) {
        RecordWriter entry(content);
        entry.text(0, f.name);
        entry.integer(1, wire_id(*f.type, table));
        entry.end();
      }
    }
    rec.end();
  }
  def.end();

  r.message.clear();
  append_uint(r.message, content.size());
  r.content_offset = r.message.size();
  r.message += content;
}

}  // namespace

TypeRegistry::TypeRegistry() {
  tables_.push_back(std::make_unique<const Table>());
  table_.store(tables_.back().get(), std::memory_order_release);
}
TypeRegistry::~TypeRegistry() = default;

TypeRegistry& TypeRegistry::instance() {
  static TypeRegistry registry;
  return registry;
}

const RegisteredType& TypeRegistry::lookup(const TypeDesc& type) {
  const TypeDesc* key = type.kind == Kind::reference ? type.elem : &type;
  {
    const Table* table = table_.load(std::memory_order_acquire);
    if (auto it = table->find(key); it != table->end()) return *it->second;
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Only holders of mu_ publish tables, so this is the newest.
  const Table& current = *tables_.back();
  if (auto it = current.find(key); it != current.end()) return *it->second;

  auto table = std::make_unique<Table>(current);
  std::vector<RegisteredType*> made;
  const RegisteredType& r = assign(*table, *key, key->name, made);
  // Definitions name their field types' ids, so they are built once every
  // new type has its id.
  for (RegisteredType* m : made) build_definition(*m, *table);
  // Kept before it is published, so a failure here publishes nothing.
  tables_.push_back(std::move(table));
  table_.store(tables_.back().get(), std::memory_order_release);
  return r;
}

// A record takes its id before its fields are visited; a list only after its
// element, so a new element type gets the lower id.
const RegisteredType& TypeRegistry::assign(Table& table, const TypeDesc& type,
                                           const std::string& name,
                                           std::vector<RegisteredType*>& made) {
  if (auto it = table.find(&type); it != table.end()) return *it->second;
  // Parts are met through fields or list elements; a reference counts as its record.
  auto part = [&](const TypeDesc& t, bool as_element) -> const RegisteredType* {
    switch (t.kind) {
      case Kind::record:
        return &assign(table, t, t.name, made);
      case Kind::reference:
        // A list holding references names its element with the empty name.
        return &assign(table, *t.elem, as_element ? std::string() : t.elem->name, made);
      case Kind::list:
        return &assign(table, t, t.notation, made);
      default:
        return nullptr;
    }
  };

  if (type.kind == Kind::record) {
    RegisteredType& r = types_.emplace_back();
    r.id = next_id_++;
    r.name = name;
    r.desc = &type;
    table.emplace(&type, &r);
    made.push_back(&r);
    for (const FieldDesc& f : type.fields) {
      if (const RegisteredType* p = part(*f.type, false)) r.parts.push_back(p);
    }
    return r;
  }
  const RegisteredType* elem = part(*type.elem, true);
  RegisteredType& r = types_.emplace_back();
  r.id = next_id_++;
  r.name = name;
  r.desc = &type;
  if (elem != nullptr) r.parts.push_back(elem);
  table.emplace(&type, &r);
  made.push_back(&r);
  return r;
}

}  // namespace fnsvc

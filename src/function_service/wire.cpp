/*
 * Builds the wire layer's error values and its number parsing. Every failure is one WireError
 * tagged with a WireFailure; end of stream, unexpected end, would-block and waiting-for-room are
 * single shared instances made on first use, and the is_* tests check the tag rather than the
 * instance. number_error turns a read_uint status into one of these errors, and parse_uint and
 * parse_int use it, moving the input view past a number only when it decoded.
 */
#include "function_service/wire.h"

#include <memory>

namespace fnsvc {

ByteWriter::~ByteWriter() = default;
ByteReader::~ByteReader() = default;

namespace {

enum class WireFailure : std::uint8_t { eof, unexpected_eof, other, would_block, no_room };

class WireError final : public core::ErrorBase {
 public:
  WireError(WireFailure failure, std::string text) : failure_(failure), text_(std::move(text)) {}
  std::string text() const override { return text_; }
  std::string type_name() const override {
    // Only the two end-of-stream kinds have type names of their own. Would-block, no-room and
    // other failures all report the general wire error name, so only the is_* tests tell them
    // apart.
    switch (failure_) {
      case WireFailure::eof:
        return std::string(kEofTypeName);
      case WireFailure::unexpected_eof:
        return std::string(kUnexpectedEofTypeName);
      case WireFailure::other:
      case WireFailure::would_block:
      case WireFailure::no_room:
        break;
    }
    return std::string(kWireErrorTypeName);
  }
  WireFailure failure() const { return failure_; }

 private:
  WireFailure failure_;
  std::string text_;
};

core::Error make(WireFailure failure, std::string text) {
  return core::Error(std::make_shared<const WireError>(failure, std::move(text)));
}

}  // namespace

core::Error eof_error() {
  // Immutable and shared: the clean end of a stream is common and costs no allocation.
  static const core::Error e = make(WireFailure::eof, "EOF");
  return e;
}

core::Error unexpected_eof_error() {
  static const core::Error e = make(WireFailure::unexpected_eof, "unexpected EOF");
  return e;
}

bool is_eof(const core::Error& e) {
  const auto* w = e.as<WireError>();
  return w != nullptr && w->failure() == WireFailure::eof;
}

core::Error would_block_error() {
  static const core::Error e = make(WireFailure::would_block, "no bytes to read yet");
  return e;
}

bool is_would_block(const core::Error& e) {
  const auto* w = e.as<WireError>();
  return w != nullptr && w->failure() == WireFailure::would_block;
}

core::Error waiting_for_room_error() {
  static const core::Error e = make(WireFailure::no_room, "waiting for memory for a message");
  return e;
}

bool is_waiting_for_room(const core::Error& e) {
  const auto* w = e.as<WireError>();
  return w != nullptr && w->failure() == WireFailure::no_room;
}

core::Error plain_wire_error(std::string text) {
  return make(WireFailure::other, std::move(text));
}

core::Error wire_error(std::string_view text) {
  std::string s(kErrorPrefix);
  s += text;
  return make(WireFailure::other, std::move(s));
}

core::Error number_error(NumberStatus status, const char* at, std::size_t available) {
  switch (status) {
    case NumberStatus::ok:
      return {};
    case NumberStatus::end:
      return eof_error();
    case NumberStatus::out_of_range:
      return wire_error("encoded unsigned integer out of range");
    case NumberStatus::short_input: {
      // k is the length that the byte at `at` claims, 256 minus its value. For example, a byte
      // 0xFD claims 3 bytes, and with 2 bytes of input the text reads length 3 exceeds input size
      // 1, which is the count left after that first byte.
      const unsigned k = 256u - static_cast<unsigned char>(*at);
      return wire_error("invalid unsigned integer length " + std::to_string(k) +
                        ": exceeds input size " + std::to_string(available - 1));
    }
  }
  return wire_error("corrupted number");
}

core::Result<std::uint64_t> parse_uint(std::string_view& in) {
  const char* p = in.data();
  const char* end = p + in.size();
  core::Result<std::uint64_t> r;
  const NumberStatus st = read_uint(p, end, r.value);
  // On failure in is left unchanged; on success it loses exactly the bytes that read_uint
  // consumed.
  if (st != NumberStatus::ok) return core::fail<std::uint64_t>(number_error(st, p, in.size()));
  in.remove_prefix(static_cast<std::size_t>(p - in.data()));
  return r;
}

core::Result<std::int64_t> parse_int(std::string_view& in) {
  auto u = parse_uint(in);
  if (u.error) return core::fail<std::int64_t>(u.error);
  return {unzigzag(u.value), {}};
}

core::Error check_message_size(std::uint64_t content_bytes) {
  // A content size equal to kMaxMessageContent is already rejected.
  if (content_bytes >= kMaxMessageContent) return wire_error("encoder: message too big");
  return {};
}

}  // namespace fnsvc

// Number forms, error values and byte streams of the run-time record encoding.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace fnsvc {

// A message's content is always shorter than this.
inline constexpr std::uint64_t kMaxMessageContent = std::uint64_t{1} << 33;
// Room kept in front of a message being built for its count.
inline constexpr std::size_t kMaxNumberBytes = 9;
// The decoder reads the stream through a buffer of this size.
inline constexpr std::size_t kReadAheadBytes = 4096;

// Where encoded messages go: one call per whole message.
class ByteWriter {
 public:
  virtual ~ByteWriter();
  virtual core::Error write(std::string_view bytes) = 0;
};

// Where encoded messages come from.
class ByteReader {
 public:
  virtual ~ByteReader();
  // Reads up to n bytes into buf; 0 means the end of the stream. A reader
  // that does not wait for bytes fails with would_block_error() when none
  // have arrived yet.
  virtual core::Result<std::size_t> read(char* buf, std::size_t n) = 0;
};

// ---- number forms ----

// Appends x as an unsigned number: one byte up to 127, else a byte 256-k and
// the k significant bytes of x, most significant first.
inline void append_uint(std::string& out, std::uint64_t x) {
  if (x < 0x80) {
    out.push_back(static_cast<char>(x));
    return;
  }
  const int k = static_cast<int>((std::bit_width(x) + 7) / 8);
  char tmp[kMaxNumberBytes];
  tmp[0] = static_cast<char>(256 - k);
  for (int i = k; i >= 1; --i) {
    tmp[i] = static_cast<char>(x & 0xFF);
    x >>= 8;
  }
  out.append(tmp, static_cast<std::size_t>(k) + 1);
}

// The unsigned form of a signed number: 2i for i >= 0, 2(-i)-1 below.
inline std::uint64_t zigzag(std::int64_t i) {
  const auto u = static_cast<std::uint64_t>(i);
  return i < 0 ? ~(u << 1) : (u << 1);
}
inline std::int64_t unzigzag(std::uint64_t u) {
  return (u & 1) ? static_cast<std::int64_t>(~(u >> 1)) : static_cast<std::int64_t>(u >> 1);
}

inline void append_int(std::string& out, std::int64_t i) {
  append_uint(out, zigzag(i));
}

// Outcome of reading one unsigned number from a byte range.
enum class NumberStatus : std::uint8_t {
  ok,
  end,           // no byte left where the number was due
  out_of_range,  // a first byte from 80 to F7: more than 8 bytes announced
  short_input,   // fewer bytes left than the first byte announced
};

// Reads one unsigned number from [p, end), advancing p past it on success.
// Longer forms than needed are accepted (FF 05 reads as 5).
inline NumberStatus read_uint(const char*& p, const char* end, std::uint64_t& out) {
  if (p == end) return NumberStatus::end;
  const auto b = static_cast<unsigned char>(*p);
  if (b < 0x80) {
    out = b;
    ++p;
    return NumberStatus::ok;
  }
  const unsigned k = 256u - b;
  if (k > 8) return NumberStatus::out_of_range;
  if (static_cast<std::size_t>(end - p - 1) < k) return NumberStatus::short_input;
  std::uint64_t x = 0;
  for (unsigned i = 1; i <= k; ++i) x = (x << 8) | static_cast<unsigned char>(p[i]);
  p += k + 1;
  out = x;
  return NumberStatus::ok;
}

// Reads one number from the front of `in` and drops it from `in`.
core::Result<std::uint64_t> parse_uint(std::string_view& in);
core::Result<std::int64_t> parse_int(std::string_view& in);

// ---- errors ----

// Every failure that the encoding raises itself starts with this.
inline constexpr std::string_view kErrorPrefix = "wire: ";

// Kind names of the encoding's failures.
inline constexpr std::string_view kEofTypeName = "wire.EndOfStream";
inline constexpr std::string_view kUnexpectedEofTypeName = "wire.UnexpectedEnd";
inline constexpr std::string_view kWireErrorTypeName = "wire.Error";

// "EOF": the stream ended before a message began (the peer's normal close),
// or a message ended where a number was still due.
core::Error eof_error();
// "unexpected EOF": the stream ended inside a message's count or content.
core::Error unexpected_eof_error();
bool is_eof(const core::Error& e);
// No failure: the bytes that come next have not arrived yet. Reading goes on
// where it stopped once they have.
core::Error would_block_error();
bool is_would_block(const core::Error& e);
// No failure: the message that has begun may not take its memory yet. Reading
// goes on where it stopped once its room is granted.
core::Error waiting_for_room_error();
bool is_waiting_for_room(const core::Error& e);
// A failure whose text stands as it is ("invalid message length", ...).
core::Error plain_wire_error(std::string text);
// A failure with the encoding's prefix in front of `text`.
core::Error wire_error(std::string_view text);
// The failure for a number that could not be read, or none when status is ok.
// `available` is what was left of the input when the number was due.
core::Error number_error(NumberStatus status, const char* at, std::size_t available);

// Fails when a message's content is too big to send.
core::Error check_message_size(std::uint64_t content_bytes);

}  // namespace fnsvc

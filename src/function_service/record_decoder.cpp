// Reading the stream into messages, and the decoder's calls: each decode
// reads the definitions in front of a value, then the value.
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "function_service/record_decoder.h"
#include "function_service/record_decoder_impl.h"

namespace fnsvc {

using namespace decoding;

namespace {

// A message too large for the read-ahead gets a buffer of its own that grows
// with the bytes that have actually arrived, from this size on, so a count that
// the stream never backs costs no more than the bytes sent.
constexpr std::size_t kFirstMessageRoom = std::size_t{64} << 10;
// A message that cannot be held is read and thrown away this much at a time.
constexpr std::size_t kDiscardPiece = std::size_t{64} << 10;

}  // namespace

// Reads more bytes into the read-ahead, after those not yet used, which
// move to its front first. Ok with 0 at the end of the stream.
core::Result<std::size_t> RecordDecoder::Impl::fill() {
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
core::Error RecordDecoder::Impl::cut_short() {
  in_message = false;
  ahead_pos = ahead_len;
  release_message();
  return unexpected_eof_error();
}

// Reads the next message's count, then its content: in place in the
// read-ahead when it fits there, else into a buffer of its own. Stops with
// the reader's would-block or the room's wait and goes on from there when
// called again.
core::Error RecordDecoder::Impl::read_message() {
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
void RecordDecoder::Impl::release_message() {
  msg.release();
  if (held > 0 && room != nullptr) room->give(held);
  held = 0;
}

core::Error RecordDecoder::Impl::out_of_memory(std::size_t n) {
  return wire_error("cannot obtain memory for a message of " + std::to_string(n) + " bytes");
}

// ---- one call ----

core::Error RecordDecoder::Impl::decode(const TypeDesc* type, void* target) {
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

bool RecordDecoder::Impl::message_buffered() const {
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

MessageRoom::~MessageRoom() = default;

RecordDecoder::RecordDecoder(ByteReader& r) : impl_(std::make_unique<Impl>(r)) {}
RecordDecoder::~RecordDecoder() {
  impl_->release_message();
}

core::Error RecordDecoder::decode(const TypeDesc* type, void* target) {
  return impl_->decode(type, target);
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

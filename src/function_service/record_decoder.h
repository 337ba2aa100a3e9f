// Reads records in the run-time encoding: one decoder per connection, used
// by one thread at a time: the one that holds the connection's reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/error.h"
#include "function_service/record_type.h"
#include "function_service/wire.h"

namespace fnsvc {

// Decides whether a message too large for the read-ahead may take its memory:
// granted, not yet (the decoder stops and is called again once the room is
// there), or never (the message is read and thrown away, and its decode fails
// for want of memory).
class MessageRoom {
 public:
  enum class Answer : std::uint8_t { granted, later, never };
  virtual ~MessageRoom();
  // `bytes`: the message's content; `kept`: what the connection's received
  // definitions and field maps take.
  virtual Answer take(std::size_t bytes, std::size_t kept) = 0;
  virtual void give(std::size_t bytes) = 0;
};

// Decoding never waits for bytes: when the reader has none yet
// (is_would_block) or the room says later (is_waiting_for_room), decode stops
// with that error, keeps what it has read, and the next decode with the same
// target goes on from there.
class RecordDecoder {
 public:
  explicit RecordDecoder(ByteReader& r);
  ~RecordDecoder();
  RecordDecoder(const RecordDecoder&) = delete;
  RecordDecoder& operator=(const RecordDecoder&) = delete;

  // Reads the definitions in front of the next value, then the value into
  // `target`, matching fields by name. Fields not received keep their values.
  // Fails with is_eof() when the stream ends cleanly before a message.
  template <DescribedRecord T>
  core::Error decode(T& target) {
    return decode(&T::type(), &target);
  }

  // Reads the next value the same way and throws it away.
  core::Error skip() { return decode(nullptr, nullptr); }

  // The same for a target known by its description; no target skips.
  core::Error decode(const TypeDesc* type, void* target);

  // True when the bytes read ahead from the stream and not yet decoded hold
  // the next message whole, or its failure.
  bool message_buffered() const;
  // The content size of the last message read.
  std::size_t message_bytes() const;
  // Asks `room` before a message takes memory of its own; none: always granted.
  void set_room(MessageRoom* room);
  // Frees a message in progress and gives its room back.
  void release_message();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fnsvc

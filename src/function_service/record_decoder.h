// Reads records in the run-time encoding: one decoder per connection, used
// by the connection's reading thread only.
#pragma once

#include <cstddef>
#include <memory>

#include "core/error.h"
#include "function_service/record_type.h"
#include "function_service/wire.h"

namespace fnsvc {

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

  // Bytes read ahead from the stream and not yet decoded.
  std::size_t buffered() const;
  // The content size of the last message read.
  std::size_t message_bytes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fnsvc

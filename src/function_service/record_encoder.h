// Writes records in the run-time encoding: one encoder per connection.
#pragma once

#include <memory>

#include "core/error.h"
#include "function_service/record_type.h"
#include "function_service/wire.h"

namespace fnsvc {

class RecordEncoder {
 public:
  explicit RecordEncoder(ByteWriter& w, TypeRegistry& reg = TypeRegistry::instance());
  ~RecordEncoder();
  RecordEncoder(const RecordEncoder&) = delete;
  RecordEncoder& operator=(const RecordEncoder&) = delete;

  // Writes the definitions that `value` needs and that this connection has
  // not had yet, then the value; each message in one write call. Does not
  // flush. Nothing of a message that fails is written.
  template <DescribedRecord T>
  core::Error encode(const T& value) {
    return encode(T::type(), &value);
  }

  // The same for a value known by its description.
  core::Error encode(const TypeDesc& type, const void* value);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fnsvc

// Decoding of gzip answer bodies.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <string>

namespace https {

// Decodes a gzip answer body as it arrives, member after member.
class Gunzip {
 public:
  Gunzip() = default;
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;
  ~Gunzip();

  // Appends the decoded bytes to `out`; false with `error()` set on bad input.
  bool feed(const char* data, std::size_t len, std::string& out);

  // At the end of the body: a member cut short is an error; no bytes at all
  // is an empty body.
  bool finish();

  const std::string& error() const { return error_; }

 private:
  bool fail(std::string text);

  z_stream zs_{};
  bool init_ = false;
  bool member_done_ = false;
  bool seen_input_ = false;
  std::string error_;
};

}  // namespace https

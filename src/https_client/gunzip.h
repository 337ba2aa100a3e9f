// Decoding of gzip answer bodies.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <string>

namespace https {

// Decodes a gzip answer body member after member, in slices: the bytes
// received wait here until `decode` takes them, so that a body that expands
// a thousandfold is decoded a bounded piece at a time.
class Gunzip {
 public:
  Gunzip() = default;
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;
  ~Gunzip();

  // Takes more of the body as received (may throw std::bad_alloc).
  void add(const char* data, std::size_t len);

  // Received bytes not decoded yet.
  std::size_t waiting() const { return in_.size() - in_pos_; }
  // Whether `decode` has more to give: bytes waiting, or output the inflater
  // holds back because the last slice was full.
  bool pending() const { return waiting() > 0 || flushing_; }

  // Decodes waiting bytes, appending at most `most` decoded bytes to `out`;
  // false with `error()` set on bad input.
  bool decode(std::string& out, std::size_t most);

  // At the end of the body, once nothing is pending: a member cut short is an
  // error; no bytes at all is an empty body.
  bool finish();

  const std::string& error() const { return error_; }

 private:
  bool fail(std::string text);

  z_stream zs_{};
  bool init_ = false;
  bool member_done_ = false;
  bool seen_input_ = false;
  bool flushing_ = false;
  std::string in_;
  std::size_t in_pos_ = 0;
  std::string error_;
};

}  // namespace https

/*
 * Decodes gzip bodies incrementally. add appends received bytes to a buffer read from a moving
 * position, decode feeds the waiting bytes to zlib and takes bounded output slices, and finish
 * checks that the last member ended. The inflater is set up on the first decode and reset for each
 * further member. A failure sticks: once error_ is set, decode and finish return false.
 */
#include "https_client/gunzip.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include "https_client/texts.h"

namespace https {

namespace {

// Decoded bytes per inflate call.
constexpr std::size_t kChunk = 16384;

}  // namespace

Gunzip::~Gunzip() {
  if (init_) inflateEnd(&zs_);
}

void Gunzip::add(const char* data, std::size_t len) {
  if (len == 0) return;
  seen_input_ = true;
  // Once everything is consumed the buffer is cleared, and once half or more is consumed the front
  // is dropped, so consumed bytes neither pile up nor get shifted on every add.
  if (in_pos_ == in_.size()) {
    in_.clear();
    in_pos_ = 0;
  } else if (in_pos_ >= in_.size() / 2) {
    in_.erase(0, in_pos_);
    in_pos_ = 0;
  }
  in_.append(data, len);
}

bool Gunzip::decode(std::string& out, std::size_t most) {
  if (!error_.empty()) return false;
  if (!pending()) return true;
  if (!init_) {
    std::memset(&zs_, 0, sizeof zs_);
    // 16 + MAX_WBITS makes zlib expect a gzip wrapper rather than a zlib one.
    if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) return fail(texts::kGzipOutOfMemory);
    init_ = true;
  }
  char buf[kChunk];
  std::size_t made = 0;
  while (pending() && made < most) {
    if (member_done_) {
      // Another member follows the last one.
      if (waiting() == 0) break;
      inflateReset(&zs_);
      member_done_ = false;
    }
    // avail_in is a uInt, so at most UINT_MAX bytes go in per call, and the rest waits for the
    // next round.
    std::size_t in_len = std::min<std::size_t>(waiting(), UINT_MAX);
    zs_.next_in = reinterpret_cast<Bytef*>(in_.data() + in_pos_);
    zs_.avail_in = static_cast<uInt>(in_len);
    std::size_t room = std::min(sizeof buf, most - made);
    zs_.next_out = reinterpret_cast<Bytef*>(buf);
    zs_.avail_out = static_cast<uInt>(room);
    int rc = inflate(&zs_, Z_NO_FLUSH);
    in_pos_ += in_len - zs_.avail_in;
    std::size_t got = room - zs_.avail_out;
    out.append(buf, got);
    made += got;
    // A full slice may leave output inside the inflater with no input left.
    flushing_ = zs_.avail_out == 0;
    if (rc == Z_STREAM_END) {
      member_done_ = true;
      flushing_ = false;
      continue;
    }
    if (rc == Z_OK) continue;
    // No input left means the member needs bytes that have not arrived yet, so this is not bad
    // data.
    if (rc == Z_BUF_ERROR && zs_.avail_in == 0) {
      flushing_ = false;
      break;
    }
    const char* msg = zs_.msg != nullptr ? zs_.msg : "";
    if (std::strcmp(msg, "incorrect header check") == 0 ||
        std::strcmp(msg, "unknown compression method") == 0 ||
        std::strcmp(msg, "unknown header flags set") == 0) {
      return fail(texts::kGzipInvalidHeader);
    }
    if (std::strcmp(msg, "incorrect data check") == 0 ||
        std::strcmp(msg, "incorrect length check") == 0) {
      return fail(texts::kGzipInvalidChecksum);
    }
    return fail(texts::kFlateCorrupt);
  }
  if (waiting() == 0) {
    in_.clear();
    in_pos_ = 0;
  }
  return true;
}

bool Gunzip::finish() {
  if (!error_.empty()) return false;
  if (seen_input_ && !member_done_) return fail(texts::kUnexpectedEof);
  return true;
}

bool Gunzip::fail(std::string text) {
  error_ = std::move(text);
  return false;
}

}  // namespace https

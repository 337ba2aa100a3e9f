#include "https_client/gunzip.h"

#include <cstring>
#include <utility>

namespace https {

Gunzip::~Gunzip() {
  if (init_) inflateEnd(&zs_);
}

bool Gunzip::feed(const char* data, std::size_t len, std::string& out) {
  if (!error_.empty()) return false;
  if (len == 0) return true;
  seen_input_ = true;
  if (!init_) {
    std::memset(&zs_, 0, sizeof zs_);
    if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) return fail("gzip: out of memory");
    init_ = true;
  }
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  zs_.avail_in = static_cast<uInt>(len);
  char buf[16384];
  while (zs_.avail_in > 0) {
    if (member_done_) {
      // Another member follows the last one.
      inflateReset(&zs_);
      member_done_ = false;
    }
    zs_.next_out = reinterpret_cast<Bytef*>(buf);
    zs_.avail_out = sizeof buf;
    int rc = inflate(&zs_, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs_.avail_out);
    if (rc == Z_STREAM_END) {
      member_done_ = true;
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && zs_.avail_in == 0) break;
    const char* msg = zs_.msg != nullptr ? zs_.msg : "";
    if (std::strcmp(msg, "incorrect header check") == 0 ||
        std::strcmp(msg, "unknown compression method") == 0 ||
        std::strcmp(msg, "unknown header flags set") == 0) {
      return fail("gzip: invalid header");
    }
    if (std::strcmp(msg, "incorrect data check") == 0 ||
        std::strcmp(msg, "incorrect length check") == 0) {
      return fail("gzip: invalid checksum");
    }
    return fail("flate: corrupt input");
  }
  return true;
}

bool Gunzip::finish() {
  if (!error_.empty()) return false;
  if (seen_input_ && !member_done_) return fail("unexpected EOF");
  return true;
}

bool Gunzip::fail(std::string text) {
  error_ = std::move(text);
  return false;
}

}  // namespace https

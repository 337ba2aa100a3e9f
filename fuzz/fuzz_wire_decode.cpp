// Feeds arbitrary bytes to a record decoder the way the call server reads a
// connection: a call header, then the argument the header names (or a skip),
// until the stream ends. The first input byte chooses how many bytes each
// read of the stream returns, so reads split messages anywhere. The decoder
// must neither crash nor hang, and must not allocate far beyond what the
// bytes received back.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "function_service/record_decoder.h"
#include "function_service/runtime_records.h"

namespace {

class PieceReader final : public fnsvc::ByteReader {
 public:
  PieceReader(const std::uint8_t* data, std::size_t size, std::size_t piece)
      : data_(data), size_(size), piece_(piece) {}
  core::Result<std::size_t> read(char* buf, std::size_t n) override {
    const std::size_t k = std::min({n, piece_, size_ - pos_});
    if (k > 0) std::memcpy(buf, data_ + pos_, k);
    pos_ += k;
    return {k, {}};
  }
  bool exhausted() const { return pos_ == size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] >= 0x80 ? std::size_t{1} << 20 : std::size_t{data[0]} + 1;
  PieceReader in(data + 1, size - 1, piece);
  fnsvc::RecordDecoder dec(in);

  // Every decode uses up at least one byte or ends the stream, so this is
  // more rounds than any input can need.
  for (std::size_t round = 0; round <= size; ++round) {
    fnsvc::Request header;
    core::Error e = dec.decode(header);
    if (!e) {
      if (header.ServiceMethod == "Function.Invoke") {
        fnsvc::InvokeRequest arg;
        e = dec.decode(arg);
      } else if (header.ServiceMethod == "Function.Ping") {
        fnsvc::PingRequest arg;
        e = dec.decode(arg);
      } else {
        e = dec.skip();
      }
    }
    if (e) {
      check(!e.text().empty());
      // The call server stops here; going on exercises the recovery path.
      if (fnsvc::is_eof(e) && in.exhausted()) return 0;
    }
  }
  check(in.exhausted());
  return 0;
}

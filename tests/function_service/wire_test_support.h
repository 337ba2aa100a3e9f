// Byte helpers shared by the record encoding tests.
#pragma once

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "function_service/wire.h"

namespace fnsvc::testing {

// Bytes typed as in a hex dump: two-digit hex tokens and "quoted" ASCII runs,
// separated by blanks.
inline std::string hx(std::string_view dump) {
  std::string out;
  std::size_t i = 0;
  while (i < dump.size()) {
    const char c = dump[i];
    if (c == ' ' || c == '\n') {
      ++i;
    } else if (c == '"') {
      const std::size_t close = dump.find('"', i + 1);
      if (close == std::string_view::npos) throw std::invalid_argument("unclosed quote");
      out.append(dump.substr(i + 1, close - i - 1));
      i = close + 1;
    } else {
      out.push_back(static_cast<char>(std::stoi(std::string(dump.substr(i, 2)), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

inline std::string to_hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// A message: content prefixed with its count, written out by hand here so
// the tests do not lean on the code under test.
inline std::string frame(std::string_view content) {
  std::string out;
  std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
  } else {
    std::string be;
    while (n > 0) {
      be.insert(be.begin(), static_cast<char>(n & 0xFF));
      n >>= 8;
    }
    out.push_back(static_cast<char>(256 - be.size()));
    out += be;
  }
  out.append(content);
  return out;
}

// Keeps every write call separately.
class RecordingWriter final : public ByteWriter {
 public:
  core::Error write(std::string_view bytes) override {
    if (fail_at >= 0 && writes.size() == static_cast<std::size_t>(fail_at)) return failure;
    writes.emplace_back(bytes);
    return {};
  }
  std::string all() const {
    std::string s;
    for (const auto& w : writes) s += w;
    return s;
  }

  std::vector<std::string> writes;
  int fail_at = -1;  // index of the write call that fails
  core::Error failure;
};

// Serves fixed bytes in pieces of at most `piece` bytes; records the largest
// request, and can fail once the bytes are used up.
class StringReader final : public ByteReader {
 public:
  explicit StringReader(std::string data, std::size_t piece = 1 << 20)
      : data_(std::move(data)), piece_(piece) {}
  core::Result<std::size_t> read(char* buf, std::size_t n) override {
    ++reads;
    largest_request = std::max(largest_request, n);
    const std::size_t k = std::min({n, piece_, data_.size() - pos_});
    if (k == 0 && failure_at_end) return core::fail<std::size_t>(failure_at_end);
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return {k, {}};
  }

  int reads = 0;
  std::size_t largest_request = 0;
  core::Error failure_at_end;

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

}  // namespace fnsvc::testing

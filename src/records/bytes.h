// Byte-run helpers shared by the scan, the decoder and the encoder: each finds
// the next byte that its caller must look at, sixteen bytes at a time where
// the machine allows, so plain runs of text are passed over in bulk.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace records::json::detail {

#if defined(__SSE2__)
inline __m128i load16(const char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline std::size_t first_set(int bits) {
  return static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(bits)));
}
// Lanes holding a byte below 0x20.
inline __m128i control_lanes(__m128i x) {
  const __m128i limit = _mm_set1_epi8(0x1F);
  return _mm_cmpeq_epi8(_mm_max_epu8(x, limit), limit);
}
#endif

// Inside a string during the syntax scan: the next quotation mark, backslash
// or control byte at or after p, else n.
inline std::size_t find_string_stop(const char* s, std::size_t p, std::size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; p + 16 <= n; p += 16) {
    const __m128i x = load16(s + p);
    const __m128i m = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)), control_lanes(x));
    const int bits = _mm_movemask_epi8(m);
    if (bits != 0) return p + first_set(bits);
  }
#endif
  for (; p < n; ++p) {
    const auto c = static_cast<unsigned char>(s[p]);
    if (c == '"' || c == '\\' || c < 0x20) return p;
  }
  return n;
}

// Inside a checked string while unescaping: the next quotation mark,
// backslash or non-ASCII byte at or after p, else n.
inline std::size_t find_unescape_stop(const char* s, std::size_t p, std::size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; p + 16 <= n; p += 16) {
    const __m128i x = load16(s + p);
    const __m128i m = _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash));
    const int bits = _mm_movemask_epi8(m) | _mm_movemask_epi8(x);
    if (bits != 0) return p + first_set(bits);
  }
#endif
  for (; p < n; ++p) {
    const auto c = static_cast<unsigned char>(s[p]);
    if (c == '"' || c == '\\' || c >= 0x80) return p;
  }
  return n;
}

// Passes over the checked object or array that begins at s[p] and gives the
// position just past its end. Each 16-byte block is classified once; its
// quotation marks, backslashes, brackets and braces are then taken in order,
// so strings and nesting cost no extra pass.
inline std::size_t skip_container(const char* s, std::size_t p, std::size_t n) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;  // the first byte of the next block follows a backslash
  auto step = [&](unsigned char c) {
    if (in_string) {
      if (c == '"') in_string = false;
      return false;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      return --depth == 0;
    }
    return false;
  };
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i case_bit = _mm_set1_epi8(0x20);
  const __m128i open = _mm_set1_epi8('{');
  const __m128i close = _mm_set1_epi8('}');
  for (; p + 16 <= n; p += 16) {
    const __m128i x = load16(s + p);
    const __m128i folded = _mm_or_si128(x, case_bit);
    const __m128i m =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                     _mm_or_si128(_mm_cmpeq_epi8(folded, open), _mm_cmpeq_epi8(folded, close)));
    auto bits = static_cast<unsigned>(_mm_movemask_epi8(m));
    if (escaped) {
      bits &= ~1u;
      escaped = false;
    }
    while (bits != 0) {
      const unsigned i = static_cast<unsigned>(__builtin_ctz(bits));
      bits &= bits - 1;
      const auto c = static_cast<unsigned char>(s[p + i]);
      if (c == '\\') {
        // Only inside strings; the byte after it is never a marker.
        if (i == 15) {
          escaped = true;
        } else {
          bits &= ~(1u << (i + 1));
        }
      } else if (step(c)) {
        return p + i + 1;
      }
    }
  }
#endif
  for (; p < n; ++p) {
    if (escaped) {
      escaped = false;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[p]);
    if (c == '\\') {
      escaped = true;
    } else if (step(c)) {
      return p + 1;
    }
  }
  return n;
}

// While encoding: the next byte that is not written unchanged as it stands
// (quotation mark, backslash, control byte, '<', '>', '&', non-ASCII) at or
// after p, else n.
inline std::size_t find_encode_stop(const char* s, std::size_t p, std::size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  for (; p + 16 <= n; p += 16) {
    const __m128i x = load16(s + p);
    const __m128i a = _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash));
    const __m128i b = _mm_or_si128(_mm_cmpeq_epi8(x, lt), _mm_cmpeq_epi8(x, gt));
    const __m128i c = _mm_or_si128(_mm_cmpeq_epi8(x, amp), control_lanes(x));
    const int bits = _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), c)) | _mm_movemask_epi8(x);
    if (bits != 0) return p + first_set(bits);
  }
#endif
  for (; p < n; ++p) {
    const auto c = static_cast<unsigned char>(s[p]);
    if (c == '"' || c == '\\' || c < 0x20 || c == '<' || c == '>' || c == '&' || c >= 0x80)
      return p;
  }
  return n;
}

// Length of the well-formed UTF-8 sequence that begins at s[p] (p < n), or 0
// when none does: no overlong form, no encoded surrogate, nothing above
// U+10FFFF.
inline std::size_t utf8_sequence_length(const char* s, std::size_t p, std::size_t n) {
  const auto b0 = static_cast<unsigned char>(s[p]);
  if (b0 < 0x80) return 1;
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[p + i]); };
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return (p + 1 < n && cont(at(1))) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (p + 2 >= n) return 0;
    const unsigned char b1 = at(1);
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return (b1 >= lo && b1 <= hi && cont(at(2))) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (p + 3 >= n) return 0;
    const unsigned char b1 = at(1);
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return (b1 >= lo && b1 <= hi && cont(at(2)) && cont(at(3))) ? 4 : 0;
  }
  return 0;
}

}  // namespace records::json::detail

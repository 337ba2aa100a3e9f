// The syntax scan, shared by the decoder and check_syntax.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace records::json::detail {

struct ScanResult {
  core::Error error;
  // Just past the first value (when it stands alone: the text's length).
  std::size_t end = 0;
};

// Checks that `text` holds one JSON value with optional whitespace around it;
// with `stop_after_value` only the first value and the whitespace before it.
ScanResult scan(std::string_view text, bool stop_after_value);

// The offending byte as it stands between single quotes in a syntax error.
std::string quote_byte(unsigned char c);

}  // namespace records::json::detail

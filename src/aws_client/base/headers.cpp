/*
 * Edits a header list in place, matching names with an ASCII case-insensitive comparison.
 */
#include "aws_client/base/headers.h"

#include <algorithm>

#include "core/text.h"

namespace aws {

// The first match keeps its place and its own spelling of the name and takes the value. Later
// matches are erased by remove_if starting just past it, so setting "HOST" on [Host, host, X]
// leaves [Host, X].
void set_header(https::Headers& headers, std::string_view name, std::string value) {
  auto same = [name](const https::Header& h) { return core::ascii_iequals(h.name, name); };
  auto first = std::find_if(headers.begin(), headers.end(), same);
  if (first == headers.end()) {
    headers.push_back({std::string(name), std::move(value)});
    return;
  }
  first->value = std::move(value);
  headers.erase(std::remove_if(first + 1, headers.end(), same), headers.end());
}

void remove_header(https::Headers& headers, std::string_view name) {
  std::erase_if(headers,
                [name](const https::Header& h) { return core::ascii_iequals(h.name, name); });
}

std::size_t count_header(const https::Headers& headers, std::string_view name) {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(),
                    [name](const https::Header& h) { return core::ascii_iequals(h.name, name); }));
}

}  // namespace aws

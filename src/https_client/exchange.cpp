/*
 * Returns the first header whose name matches, comparing case-insensitively, or nullopt when none
 * does.
 */
#include "https_client/exchange.h"

#include "core/text.h"

namespace https {

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (core::ascii_iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

}  // namespace https

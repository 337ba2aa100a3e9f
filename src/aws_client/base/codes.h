// Every error code that the AWS client gives or tests, in one table: the codes
// it sets itself, the code sets the retry rules read, and the service's
// modelled codes.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace aws::codes {

// Codes the client sets on its own error values.
inline constexpr std::string_view kInvalidEndpointURL = "InvalidEndpointURL";
inline constexpr std::string_view kMissingRegion = "MissingRegion";
inline constexpr std::string_view kInvalidParameter = "InvalidParameter";
inline constexpr std::string_view kRequestError = "RequestError";
inline constexpr std::string_view kRequestCanceled = "RequestCanceled";
inline constexpr std::string_view kSerializationError = "SerializationError";
inline constexpr std::string_view kUnmarshalError = "UnmarshalError";

// The sets a code may belong to; a code may be in several.
enum Set : std::uint32_t {
  kTransient = 1u << 0,          // retried whatever the status code
  kExpiredCredential = 1u << 1,  // retried, and the cached credentials emptied
  kThrottling = 1u << 2,         // retried with the longer pauses
  kSerialization = 1u << 3,      // retried when their cause says so
  kModelled = 1u << 4,           // the service's own errors: a kind of their own
};

struct Entry {
  std::string_view code;
  std::uint32_t sets;
};

// The whole table, sorted by code.
const std::vector<Entry>& table();

// Whether `code` (compared exactly) is in `set`.
bool in(std::string_view code, Set set);

// The codes of one set, in table order.
std::vector<std::string_view> of(Set set);

}  // namespace aws::codes

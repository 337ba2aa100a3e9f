// Editing a request's header list: names compared without regard to case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "https_client/exchange.h"

namespace aws {

// Sets `name` to `value`: the first header of that name takes the value and
// any further ones are dropped; a header not yet there is added at the end.
void set_header(https::Headers& headers, std::string_view name, std::string value);
// Drops every header of that name.
void remove_header(https::Headers& headers, std::string_view name);
// How many headers carry that name.
std::size_t count_header(const https::Headers& headers, std::string_view name);

}  // namespace aws

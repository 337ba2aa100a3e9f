// Small socket helpers shared by the listener and the call server.
#pragma once

#include <string>

#include "core/error.h"

namespace fnsvc {

// The system's error text for `err`, starting in lower case as this system's texts do.
std::string errno_text(int err);
// "host:port" of a bound socket ("[addr]:port" for IPv6); empty when unknown.
std::string local_address(int fd);

}  // namespace fnsvc

// Small socket helpers shared by the listener and the call server.
#pragma once

#include <sys/socket.h>

#include <string>

#include "core/error.h"

namespace fnsvc {

// A system text starting in lower case, as this system's texts do.
std::string lower_first(std::string text);
// The system's error text for `err`, starting in lower case.
std::string errno_text(int err);
// "host:port" of an IPv4 or IPv6 address ("[addr]:port" for IPv6); empty for others.
std::string format_address(const sockaddr_storage& address);
// The address of a bound socket; empty when unknown.
std::string local_address(int fd);

}  // namespace fnsvc

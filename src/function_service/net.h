// Small socket helpers shared by the listener and the call server.
#pragma once

#include <sys/socket.h>

#include <string>

#include "core/error.h"
#include "core/text.h"

namespace fnsvc {

using core::errno_text;
using core::lower_first;
// "host:port" of an IPv4 or IPv6 address ("[addr]:port" for IPv6); empty for others.
std::string format_address(const sockaddr_storage& address);
// The address of a bound socket; empty when unknown.
std::string local_address(int fd);

}  // namespace fnsvc

/*
 * Formats a socket address as text, "host:port" for IPv4 and "[host]:port" for IPv6, and formats a
 * socket's locally bound address the same way through getsockname.
 */
#include "function_service/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace fnsvc {

std::string format_address(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    // The port is kept in network byte order, so ntohs turns it into the number shown: port bytes
    // 0x1F 0x90 print as 8080.
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    // Appended rather than prefixed: GCC 12 warns falsely (-Wrestrict) on "[" + string at -O3.
    std::string out = "[";
    out += host;
    out += "]:";
    out += std::to_string(ntohs(a->sin6_port));
    return out;
  }
  return {};
}

std::string local_address(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // A failed getsockname gives the empty string, the same as an address of another family.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return format_address(ss);
}

}  // namespace fnsvc

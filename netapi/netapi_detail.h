// What the two halves of the socket utilities share: the failure report,
// the address record and its length. Not part of the module's interface.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace netapi_detail {

constexpr socklen_t addr_len = sizeof(sockaddr_in);
static_assert(addr_len == 16, "sockaddr_in must be 16 bytes");

// Reports `message` with the failed call's saved errno and exits `status`.
[[noreturn]] inline void fail(const char* message, int saved_errno, int status) {
  errno = saved_errno;
  perror(message);
  exit(status);
}

// `net_addr` in network byte order; every other byte zero.
inline sockaddr_in ipv4_record(uint32_t net_addr, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = net_addr;
  return addr;
}

}  // namespace netapi_detail

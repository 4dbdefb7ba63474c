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

// The length every call that takes an address record is given: the
// 16 bytes of sockaddr_in.
constexpr socklen_t addr_len = sizeof(sockaddr_in);
static_assert(addr_len == 16, "sockaddr_in must be 16 bytes");

// Reports `message` with the error number the failed call left and ends the
// process with `status`. perror is handed the saved number, since anything
// run between the failure and the report could change errno.
[[noreturn]] inline void fail(const char* message, int saved_errno, int status) {
  errno = saved_errno;
  perror(message);
  exit(status);
}

// The record for `net_addr` (network byte order) and the low 16 bits of
// `port`, every other byte zero.
inline sockaddr_in ipv4_record(uint32_t net_addr, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = net_addr;
  return addr;
}

}  // namespace netapi_detail

// IPv4 helpers of the socket tests, made without the project's own socket
// code so that its faults cannot spoil the tests that use them.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

// The address record of a host-order address and port.
inline sockaddr_in ipv4(uint32_t host_order_addr, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(host_order_addr);
  return addr;
}

// The local address `fd` is bound to (all zero when it cannot be read).
inline sockaddr_in local_address(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return addr;
}

inline uint16_t local_port(int fd) { return ntohs(local_address(fd).sin_port); }

// A port that was free on every local address a moment ago; nothing
// listens on it, and something else may take it before it is used.
inline uint16_t unused_port() {
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in addr = ipv4(INADDR_ANY, 0);
  EXPECT_EQ(bind(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0)
      << strerror(errno);
  const uint16_t port = local_port(probe);
  close(probe);
  return port;
}

// A listening stream socket on a free loopback port (-1 when none could be
// made; the failure is reported).
inline int loopback_listener(int backlog = 8) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in addr = ipv4(INADDR_LOOPBACK, 0);
  const bool listening = fd >= 0 &&
                         bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
                         listen(fd, backlog) == 0;
  if (listening) return fd;
  const int error = errno;
  ADD_FAILURE() << "no loopback listener: " << strerror(error);
  if (fd >= 0) close(fd);
  return -1;
}

#include "netapi.h"
#include "netapi_detail.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <cerrno>
#include <cstdio>

using netapi_detail::addr_len;
using netapi_detail::fail;
using netapi_detail::ipv4_record;

namespace {

constexpr int listen_backlog = 20;

// A client that lost power or network sends nothing, not even a reset.
// Probes find it: after 20 s idle one every 5 s, 6 unanswered end it.
constexpr int keepalive_idle_seconds = 20;
constexpr int keepalive_interval_seconds = 5;
constexpr int keepalive_probes = 6;

// Failures are not reported: a connection without probes is still served.
void keep_alive(int fd) {
  const int on = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepalive_idle_seconds,
                   sizeof keepalive_idle_seconds);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepalive_interval_seconds,
                   sizeof keepalive_interval_seconds);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &keepalive_probes, sizeof keepalive_probes);
}

int new_socket_or_exit(int type, int protocol, const char* message) {
  const int fd = socket(AF_INET, type, protocol);
  if (fd < 0) fail(message, errno, 1);
  return fd;
}

int set_nonblock_flag(int fd, bool nonblocking) {
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1) perror("serial_dev::set_blocking get\n");
  flags = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (fcntl(fd, F_SETFL, flags) == -1) {
    perror("serial_dev::set_blocking set \n");
    return -1;
  }
  return 0;
}

}  // namespace

int sock_set_blocking(int fd) { return set_nonblock_flag(fd, false); }

int sock_set_nonblocking(int fd) { return set_nonblock_flag(fd, true); }

int udpsock() { return new_socket_or_exit(SOCK_DGRAM, 0, "udpock(): socket creation failed\n"); }

int tcpsock() {
  return new_socket_or_exit(SOCK_STREAM, IPPROTO_TCP, "tcpsock(): socket creation failed\n");
}

int sockbind(int fd, int port) {
  const sockaddr_in addr = ipv4_record(htonl(INADDR_ANY), port);
  const int result = bind(fd, reinterpret_cast<const sockaddr*>(&addr), addr_len);
  // The failed call's result (-1) is the exit status, seen as 255.
  if (result != 0) fail("sockbind(): bind failed", errno, result);
  return 0;
}

int socklisten(int fd) {
  if (listen(fd, listen_backlog) != 0) {
    const int err = errno;
    fail("socklisten():error\n", err, err);
  }
  return 0;
}

int connaccept(int fd, struct sockaddr_in* peer) {
  socklen_t len = addr_len;
  const int conn = accept(fd, reinterpret_cast<sockaddr*>(peer), &len);
  const int err = errno;
  if (conn != -1) {
    keep_alive(conn);
    return conn;
  }
  // Everything else, EINTR included, ends the process: the caller relies on
  // never seeing a broken accept.
  if (err == EAGAIN || err == EWOULDBLOCK) return -1;
  fail("connaccept(): error\n", err, conn);
}

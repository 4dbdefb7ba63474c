#include "netapi.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The length every call that takes an address record is given: the
// 16 bytes of sockaddr_in.
constexpr socklen_t addr_len = sizeof(sockaddr_in);
static_assert(addr_len == 16, "sockaddr_in must be 16 bytes");

constexpr int listen_backlog = 20;

// Reports `message` with the error number the failed call left and ends the
// process with `status`. perror is handed the saved number, since anything
// run between the failure and the report could change errno.
[[noreturn]] void fail(const char* message, int saved_errno, int status) {
  errno = saved_errno;
  perror(message);
  exit(status);
}

// Only the low 16 bits of a port argument count.
uint16_t port_to_net(int port) { return htons(static_cast<uint16_t>(port)); }

sockaddr_in ipv4_record(uint32_t net_addr, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = port_to_net(port);
  addr.sin_addr.s_addr = net_addr;
  return addr;
}

// Connects and, on failure, ends the process with the error number as
// status, so the caller can tell refused from unreachable by the status.
int connect_or_exit(int fd, const sockaddr_in& addr) {
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), addr_len) != 0) {
    const int err = errno;
    fail("sockconn(): connect failed\n", err, err);
  }
  return 0;
}

int new_socket_or_exit(int type, int protocol, const char* message) {
  const int fd = socket(AF_INET, type, protocol);
  if (fd < 0) fail(message, errno, 1);
  return fd;
}

// Both switches share this path and therefore their messages. A failed
// read still goes on to the write with every bit set, so a descriptor that
// is not open produces both reports, the read's first.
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

uint32_t nslookup(const char* host) {
  printf("Looking up %s\n", host);
  // Out before the lookup can report on standard error: stdio would hold
  // the line back whenever standard output is no terminal.
  (void)fflush(stdout);
  // gethostbyname on purpose: the first address of the host database entry
  // is wanted, and getaddrinfo sorts the addresses by rules of its own.
  // cppcheck-suppress gethostbynameCalled
  const hostent* entry = gethostbyname(host);
  if (entry == nullptr || entry->h_addr_list[0] == nullptr) {
    // The resolver keeps its own failure code in h_errno; the report shows
    // whatever errno holds at this point.
    fail("nslookup(): DNS lookup failed\n", errno, 1);
  }
  // The entry lives in storage the next lookup overwrites: copy out now.
  uint32_t net_addr = 0;
  memcpy(&net_addr, entry->h_addr_list[0], sizeof net_addr);
  return net_addr;
}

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

int sockconn(int fd, const char* host, int port) {
  return connect_or_exit(fd, ipv4_record(nslookup(host), port));
}

int sockconn2(int fd, uint8_t a, uint8_t b, uint8_t c, uint8_t d, int port) {
  // Bytes in memory order are network order: the first octet goes first.
  const uint8_t octets[4] = {a, b, c, d};
  uint32_t net_addr = 0;
  memcpy(&net_addr, octets, sizeof net_addr);
  return connect_or_exit(fd, ipv4_record(net_addr, port));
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
  if (conn != -1) return conn;
  const int err = errno;
  // Nobody waiting on a non-blocking socket is no failure. Everything else,
  // an interrupted wait included, ends the process: the caller relies on
  // never seeing a broken accept.
  if (err == EAGAIN || err == EWOULDBLOCK) return -1;
  fail("connaccept(): error\n", err, conn);
}

// Apart, so that a static program that only serves never pulls in
// gethostbyname.
#include "netapi.h"
#include "netapi_detail.h"

#include <netdb.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

using netapi_detail::addr_len;
using netapi_detail::fail;
using netapi_detail::ipv4_record;

namespace {

// The error number as status lets the caller tell refused from unreachable.
int connect_or_exit(int fd, const sockaddr_in& addr) {
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), addr_len) != 0) {
    const int err = errno;
    fail("sockconn(): connect failed\n", err, err);
  }
  return 0;
}

}  // namespace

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
    fail("nslookup(): DNS lookup failed\n", errno, 1);
  }
  // The entry lives in storage the next lookup overwrites: copy out now.
  uint32_t net_addr = 0;
  memcpy(&net_addr, entry->h_addr_list[0], sizeof net_addr);
  return net_addr;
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

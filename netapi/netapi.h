// IPv4 socket utilities. Failures are reported at once through perror; the
// set-up operations then exit. No state; descriptors belong to the caller.
//
// The client side is an object of its own so that a static program that
// never looks up a name does not need the C library's shared modules.
#pragma once

#include <netinet/in.h>
#include <cstdint>

// Clear / set O_NONBLOCK. Return 0, or -1 with the mode unchanged; a failed
// read of the flags is reported too. Never end the process.
int sock_set_blocking(int fd);
int sock_set_nonblocking(int fd);

// Prints "Looking up <name>" and returns its first IPv4 address, network
// byte order. Ends the process with status 1 if it has none.
uint32_t nslookup(const char* host);

// New blocking IPv4 datagram / stream socket; status 1 on failure.
int udpsock();
int tcpsock();

// Binds to every local address. Returns 0; status 255 on failure.
int sockbind(int fd, int port);

// Connect to `host` (an unknown name: status 1) or to a.b.c.d. Return 0;
// on failure end the process with the error number as status.
int sockconn(int fd, const char* host, int port);
int sockconn2(int fd, uint8_t a, uint8_t b, uint8_t c, uint8_t d, int port);

// Returns 0; on failure ends the process with the error number as status.
int socklisten(int fd);

// Accepts one client into *peer with TCP keepalive on, so a vanished client
// is found within about 50 s. Returns the descriptor, or -1 without a report
// when non-blocking and nobody waits; any other failure: status 255.
int connaccept(int fd, struct sockaddr_in* peer);

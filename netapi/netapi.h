// IPv4 socket utilities. Each operation makes one system call or a short
// fixed sequence of them and reports a failure at once through perror.
// The set-up operations then end the process (exit, so standard output is
// flushed): creation and lookup with status 1, connect and listen with the
// failed call's error number, bind and accept with status 255. The module
// keeps no state; descriptors it creates belong to the caller.
//
// The client side (nslookup, sockconn, sockconn2) is built as an object of
// its own in the library: a program that calls none of them, linked
// statically, contains no name lookup, which in a static program would need
// the C library's shared modules at run time.
#pragma once

#include <netinet/in.h>
#include <cstdint>

// Clear / set O_NONBLOCK, keeping every other status flag. Return 0, or -1
// when writing the flags failed (the mode is then unchanged). A failed read
// of the flags is reported and the switch goes on with -1 as the word, so a
// descriptor that is not open gets two reports, the read's first. Both
// switches print the same two messages. Neither ever ends the process.
int sock_set_blocking(int fd);
int sock_set_nonblocking(int fd);

// Prints "Looking up <name>" on standard output, flushed, and returns the
// first IPv4 address of the name, in network byte order (first octet first
// in memory). Ends the process with status 1 if it has none.
uint32_t nslookup(const char* host);

// New IPv4 datagram / stream socket, blocking, no options set. Ends the
// process with status 1 if the socket cannot be made.
int udpsock();
int tcpsock();

// Binds to every local address on the low 16 bits of `port`. Returns 0;
// ends the process with status 255 on failure.
int sockbind(int fd, int port);

// Connects to `host` (looked up with nslookup, so an unknown name ends the
// process with status 1 before any connect) or to the address a.b.c.d, on
// the low 16 bits of `port`. Return 0; end the process with the error
// number as status on failure (111 when refused).
int sockconn(int fd, const char* host, int port);
int sockconn2(int fd, uint8_t a, uint8_t b, uint8_t c, uint8_t d, int port);

// Listens with a backlog of 20. Returns 0; ends the process with the error
// number as status on failure.
int socklisten(int fd);

// Accepts one client, writing its address into *peer, and turns on TCP
// keepalive on the connection: a client that vanished without a word is
// found about 50 s after its last sign (20 s idle, then 6 probes 5 s
// apart), and the connection's reads fail with ETIMEDOUT. Returns the new
// descriptor, or -1 without a report when the listening socket is
// non-blocking and nobody waits. Every other failure (EINTR and a closed
// descriptor included) ends the process with status 255.
int connaccept(int fd, struct sockaddr_in* peer);

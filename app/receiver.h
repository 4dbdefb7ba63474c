// Frame receiver: the SIGIO run on the client connection, which reads what
// is waiting and feeds it to the frame parser. The parser's state is part
// of what a run changes, so its header comes with this one.
#pragma once

#include <csignal>
#include <cstddef>

#include "frame_parser.h"

constexpr size_t receive_chunk = 1024;

extern unsigned char inbuf[2048];  // one read fills at most 1024

// One receiver run on accepted_skt: reads and parses until nothing more is
// waiting, the connection ends, gs_quit is set or the termination handler
// has begun (a run that starts after that reads nothing). At the end of the
// connection it prints "numrecChars = N" and "\nReseting", sets gs_quit and
// closes the listening socket. Call with SIGIO held back.
void receive_pending();

// The SIGIO handler: one receiver run, errno preserved.
void tcp_signal_handler_IO(int signal_number, siginfo_t* info, void* context);

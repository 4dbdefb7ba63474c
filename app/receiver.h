// Frame receiver: the SIGIO handler that reads the client connection and
// feeds the frame parser.
#pragma once

#include <csignal>
#include <cstddef>

#include "frame_parser.h"

constexpr size_t receive_chunk = 1024;

extern unsigned char inbuf[2048];  // one read fills at most 1024

// One receiver run on accepted_skt: reads and parses until nothing more is
// waiting, the connection ends or gs_quit is set; reads nothing on top of
// the termination handler. At the end of the connection it prints
// "numrecChars = N" and "\nReseting", sets gs_quit and closes the listening
// socket. Call with SIGIO held back.
void receive_pending();

// The SIGIO handler: one receiver run, errno preserved.
void tcp_signal_handler_IO(int signal_number, siginfo_t* info, void* context);

// Installs tcp_signal_handler_IO for SIGIO, held while it runs, calls it
// interrupts not restarted, and unblocks SIGIO. The replaced action goes to
// `previous` if given. Returns false if sigaction failed.
bool install_receiver(struct sigaction* previous = nullptr);

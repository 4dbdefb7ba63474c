#pragma once

#include <csignal>
#include <cstddef>

#include "frame_parser.h"

constexpr size_t receive_chunk = 1024;

extern unsigned char inbuf[2048];  // one read fills at most 1024

// Reads and parses until nothing more is waiting, the connection ends or
// gs_quit is set; reads nothing on top of the termination handler. Call
// with SIGIO held back.
void receive_pending();

// The SIGIO handler: one receiver run, errno preserved.
void tcp_signal_handler_IO(int signal_number, siginfo_t* info, void* context);

// Installs tcp_signal_handler_IO and unblocks SIGIO; the replaced action
// goes to `previous` if given. Returns false if sigaction failed.
bool install_receiver(struct sigaction* previous = nullptr);

// Frame receiver: cuts the client's byte stream into frames that begin with
// 0xFD and end with 0xFF and prints each one.
//
// The parser state lives for the whole program and is never reset between
// connections: a frame left open by one client goes on with the next one's
// bytes, and the transmission error count only grows.
#pragma once

#include <csignal>
#include <cstddef>

#include "console_out.h"

constexpr size_t frame_payload_max = 2048;
constexpr size_t receive_chunk = 1024;

extern unsigned char inbuf[2048];                               // one read fills at most 1024
extern unsigned char TCPIPMessageArray[frame_payload_max + 1];  // payload and its terminator
extern int TCPIPbeginnewdata;                                   // 0 outside a frame, 1 inside
extern int TCPIPdatasize;                                       // payload bytes collected so far
extern int TCPIPtransmissionerror;  // frames cut short for being too long, since start

// Feeds `count` bytes to the frame parser in order; the lines of the frames
// they close ("TXerrors = N", "New Test String:<text> <length+1>") are
// appended to `out`. Pure: no I/O beyond what `out` drains.
void frame_feed(const unsigned char* bytes, size_t count, text_sink* out);

// One receiver run on accepted_skt: reads and parses until nothing more is
// waiting, the connection ends or gs_quit is set. At the end of the
// connection it prints "numrecChars = N" and "\nReseting", sets gs_quit and
// closes the listening socket. Call with SIGIO held back.
void receive_pending();

// The SIGIO handler: one receiver run, errno preserved.
void tcp_signal_handler_IO(int signal_number, siginfo_t* info, void* context);

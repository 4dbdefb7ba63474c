// The parser state is never reset between connections: a frame left open
// by one client goes on with the next one's bytes.
#pragma once

#include <cstddef>

#include "text_sink.h"

constexpr size_t frame_payload_max = 2048;

// After every feed: the payload of the last frame, and behind a closed one
// its terminating zero byte; the bytes past that are unspecified.
extern unsigned char TCPIPMessageArray[frame_payload_max + 1];
extern int TCPIPbeginnewdata;       // 0 outside a frame, 1 inside
extern int TCPIPdatasize;           // payload bytes of the open frame so far
extern int TCPIPtransmissionerror;  // frames cut short for being too long, since start

// Appends the lines of the frames that `count` bytes close to `out`.
// No I/O beyond what `out` drains.
void frame_feed(const unsigned char* bytes, size_t count, text_sink* out);

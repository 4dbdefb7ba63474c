// Frame parser: cuts a byte stream into frames that begin with 0xFD and end
// with 0xFF and formats the line of each frame into a text sink.
//
// The parser state lives for the whole program and is never reset between
// connections: a frame left open by one client goes on with the next one's
// bytes, and the transmission error count only grows.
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

// Feeds `count` bytes to the frame parser in order; the lines of the frames
// they close ("TXerrors = N", "New Test String:<text> <length+1>") are
// appended to `out`. Pure: no I/O beyond what `out` drains.
void frame_feed(const unsigned char* bytes, size_t count, text_sink* out);

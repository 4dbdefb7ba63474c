// The frame parser's side of the tests: its state made fresh, the bytes and
// lines of the frame format, and the lines that end a connection and the
// link phase.
#pragma once

#include <cstring>
#include <string>

#include "frame_parser.h"

const std::string frame_start = "\xFD";
const std::string frame_end = "\xFF";

// The line of a closed frame: its text (up to a zero byte) and the count,
// which is the payload length plus one.
inline std::string frame_line(const std::string& text, int count) {
  return "New Test String:" + text + " " + std::to_string(count) + "\n";
}

// The line that reports the `count`th overlong frame.
inline std::string error_line(int count) { return "TXerrors = " + std::to_string(count) + "\n"; }

// What the receiver prints when the client is gone, before any other read.
const std::string end_of_connection = "numrecChars = 0\n\nReseting\n";
// What the termination handler prints.
const std::string terminating = "\nTerminating\n";

// The parser state lives for the whole program; a test that needs it fresh
// starts with this.
inline void reset_parser() {
  TCPIPbeginnewdata = 0;
  TCPIPdatasize = 0;
  TCPIPtransmissionerror = 0;
  memset(TCPIPMessageArray, 0, sizeof TCPIPMessageArray);
}

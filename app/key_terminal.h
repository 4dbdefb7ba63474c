// The operator's terminal during the menu: the key read's key mode (line
// mode and echo off), and the terminal put right through every signal.
#pragma once

#include <termios.h>

// For the whole menu. A signal whose default action ends the program puts
// the terminal back first, then ends the program as it would have; Ctrl-Z
// puts it back before the stop, and the key mode comes back when the
// program goes on. A signal the program was started with ignored stays
// ignored. The previous actions come back when the guard ends. Keys that
// do not come from a terminal need no guard.
class terminal_guard {
 public:
  terminal_guard();
  ~terminal_guard();
  terminal_guard(const terminal_guard&) = delete;
  terminal_guard& operator=(const terminal_guard&) = delete;

 private:
  bool terminal_;
};

// A key read with `keys` applied to standard input begins: `before` is what
// the signals put back until key_read_ends has put it back itself.
void key_read_begins(const struct termios& before, const struct termios& keys);
void key_read_ends(const struct termios& before);

#pragma once

#include <termios.h>

// For the whole menu: a signal that ends or stops the program puts the
// terminal back first; the key mode comes back after a stop. Signals
// ignored at start stay ignored. The previous actions return at the end.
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

// Once a handler may print too, each message holds the handlers back until
// it is out, so that none of their lines lands inside it.
#pragma once

// Prints `text` and a line end (puts).
void say_line(const char* text);
// Prints a format that carries its own line ends (printf).
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));

// From now on every message holds the handlers back. Called before a
// handler that prints is installed; until then nothing is held.
void hold_handlers_while_printing();

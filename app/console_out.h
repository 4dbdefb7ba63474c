// Console output shared by the main flow and the signal handlers.
//
// The main flow prints through stdio, one call per message, with SIGIO and
// SIGINT held back until the message is flushed: a handler's lines then
// never land inside a message, nor overtake one still sitting in the stdio
// buffer. Handlers never touch stdio; they format into fixed storage and
// write(2) it, which is async-signal-safe.
#pragma once

#include <cstddef>

#include "text_sink.h"

// Prints `text` and a line end (puts), flushed.
void say_line(const char* text);
// Prints a format that carries its own line ends (printf), flushed.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes all `count` bytes to `fd`, going on after partial writes and EINTR.
// Returns false if a write failed for any other reason (the rest is dropped).
bool write_all(int fd, const char* bytes, size_t count);

// Sink on standard output for the receiver's runs; drained with write_all.
text_sink* stdout_sink();

// A handler's run of batched output: between begin and end, lines from
// signal_safe_line are held back and written after the batch, so that they
// keep their place behind the lines the interrupted run formatted before.
void batch_begin();
void batch_end();
// Lines one batch can defer.
constexpr unsigned signal_safe_lines_deferred_max = 16;
// Writes a line from a signal handler, or defers it to the end of the open
// batch. Async-signal-safe; `text` must stay valid until it is written.
// Deferred lines keep their texts and their order; a line beyond
// signal_safe_lines_deferred_max in one batch is written at once, ahead of
// the batch, rather than lost.
void signal_safe_line(const char* text);

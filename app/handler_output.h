// Handlers never touch stdio: they format into fixed storage and write(2)
// it, which is async-signal-safe.
#pragma once

#include <cstddef>

#include "text_sink.h"

// Returns false if a write failed other than short or by EINTR; the rest
// is then dropped.
bool write_all(int fd, const char* bytes, size_t count);

// Sink on standard output for the receiver's runs; drained with write_all.
text_sink* stdout_sink();

// A receiver run's batch: lines from signal_safe_line in between are
// written after it, behind the lines the interrupted run formatted.
void batch_begin();
void batch_end();
// Lines one batch can defer.
constexpr unsigned signal_safe_lines_deferred_max = 16;
// Writes a line from a signal handler, or defers it to the end of the open
// batch, in order. Async-signal-safe; `text` must stay valid until written.
// A line beyond the limit is written at once rather than lost.
void signal_safe_line(const char* text);

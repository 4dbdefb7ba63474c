// Text in fixed storage, handed on in large pieces by the owner's `drain`.
#pragma once

#include <cstddef>

// `capacity` is at least 1. `drain` hands on data[0, length) and must leave
// `length` at 0. Text is put in only through the functions below.
struct text_sink {
  char* data;
  size_t capacity;
  size_t length;
  void (*drain)(text_sink* sink);
};

// Room for `count` bytes behind the text, drained first if they would not
// fit. Returns where to write them, or nullptr, with nothing drained, when
// the sink is smaller than `count`.
inline char* sink_reserve(text_sink* sink, size_t count) {
  if (sink->capacity < count) return nullptr;
  if (sink->capacity - sink->length < count) sink->drain(sink);
  return sink->data + sink->length;
}

// Adds what was written from the last reservation up to `end` to the text.
inline void sink_commit(text_sink* sink, const char* end) {
  sink->length = static_cast<size_t>(end - sink->data);
}

// Appends `count` bytes, draining first if they would not fit; a text
// longer than the sink goes through it in pieces of its capacity.
void sink_append(text_sink* sink, const char* bytes, size_t count);
// Appends a NUL-terminated text, without its terminator.
void sink_append_text(text_sink* sink, const char* text);
// Appends `value` in decimal, with a minus sign when negative.
void sink_append_int(text_sink* sink, int value);
// Drains the text held, if there is any.
void sink_flush(text_sink* sink);

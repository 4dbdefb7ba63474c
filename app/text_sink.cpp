/*
 * Appends text and numbers to a text_sink: both go through sink_append, which reserves room,
 * copies and commits piece by piece.
 */
#include "text_sink.h"

#include <cstring>

#include "decimal.h"

void sink_append(text_sink* sink, const char* bytes, size_t count) {
  while (count > 0) {
    // No piece exceeds the capacity, so sink_reserve cannot return nullptr: with capacity 16, 40
    // bytes go as 16, 16 and 8.
    const size_t piece = count < sink->capacity ? count : sink->capacity;
    char* const at = sink_reserve(sink, piece);
    memcpy(at, bytes, piece);
    sink_commit(sink, at + piece);
    bytes += piece;
    count -= piece;
  }
}

void sink_append_text(text_sink* sink, const char* text) { sink_append(sink, text, strlen(text)); }

void sink_append_int(text_sink* sink, int value) {
  // One place beyond decimal_length_max, for the minus sign.
  char digits[decimal_length_max + 1];
  char* at = digits;
  if (value < 0) *at++ = '-';
  // Unsigned, so that INT_MIN needs no special case.
  const unsigned magnitude =
      value < 0 ? 0U - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  char* const end = put_decimal(at, magnitude);
  sink_append(sink, digits, static_cast<size_t>(end - digits));
}

void sink_flush(text_sink* sink) {
  if (sink->length > 0) sink->drain(sink);
}

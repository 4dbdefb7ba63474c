#include "frame_parser.h"

#include <cstring>

unsigned char TCPIPMessageArray[frame_payload_max + 1];
int TCPIPbeginnewdata;
int TCPIPdatasize;
int TCPIPtransmissionerror;

namespace {

constexpr unsigned char frame_start = 0xFD;
constexpr unsigned char frame_end = 0xFF;

constexpr char line_prefix[] = "New Test String:";
constexpr size_t line_prefix_length = sizeof line_prefix - 1;

// Prefix, text, blank, count, line end.
constexpr size_t frame_line_length_max(size_t text_length) {
  return line_prefix_length + text_length + 1 + decimal_length_max + 1;
}

// Appends a text that may be longer than the sink: a sink only takes
// pieces up to its capacity, and a full frame can be larger than a small one.
void append_long_text(text_sink* out, const char* text, size_t count) {
  while (count > 0) {
    const size_t piece = count < out->capacity ? count : out->capacity;
    sink_append(out, text, piece);
    text += piece;
    count -= piece;
  }
}

void report_overflow(text_sink* out) {
  ++TCPIPtransmissionerror;
  sink_append_text(out, "TXerrors = ");
  sink_append_int(out, TCPIPtransmissionerror);
  sink_append(out, "\n", 1);
}

// The text of a frame: its payload up to the first zero byte.
struct frame_text {
  const char* bytes;
  size_t length;
};

// One feed in progress.
struct feed_cursor {
  const unsigned char* end;
  // Where the open frame's payload begins in this feed; nullptr when the
  // frame began in an earlier feed (or none is open).
  const unsigned char* payload;
  // The first zero byte at or after the start of the last search, or `end`.
  const unsigned char* zero;
  bool zero_searched;
};

// The first zero byte at or after `from`, or the end of the feed. `from`
// never moves backwards, so one search serves every frame up to the next
// zero byte: a stream without zero bytes costs one search per feed.
const unsigned char* next_zero(feed_cursor* in, const unsigned char* from) {
  if (!in->zero_searched || in->zero < from) {
    const void* zero = memchr(from, 0, static_cast<size_t>(in->end - from));
    in->zero = zero == nullptr ? in->end : static_cast<const unsigned char*>(zero);
    in->zero_searched = true;
  }
  return in->zero;
}

// The text of the frame whose payload ends at `payload_end`. It is taken
// from the feed itself when the whole payload came in it: the frame
// storage has just been written, and reading it back at once costs more.
frame_text text_of_frame(feed_cursor* in, const unsigned char* payload_end) {
  if (in->payload == nullptr) {
    const char* stored = reinterpret_cast<const char*>(TCPIPMessageArray);
    return {stored, strlen(stored)};
  }
  const unsigned char* zero = next_zero(in, in->payload);
  const unsigned char* text_end = zero < payload_end ? zero : payload_end;
  return {reinterpret_cast<const char*>(in->payload), static_cast<size_t>(text_end - in->payload)};
}

// For a sink too small to take the whole line at once.
void append_frame_line_in_pieces(text_sink* out, frame_text text) {
  sink_append(out, line_prefix, line_prefix_length);
  append_long_text(out, text.bytes, text.length);
  sink_append(out, " ", 1);
  sink_append_int(out, TCPIPdatasize);
  sink_append(out, "\n", 1);
}

// Formats the line in place in the sink's storage, so that the text is
// copied once. The sink must be able to hold the longest line of the text.
void put_frame_line(text_sink* out, frame_text text) {
  if (out->capacity - out->length < frame_line_length_max(text.length)) out->drain(out);
  char* at = out->data + out->length;
  memcpy(at, line_prefix, line_prefix_length);
  at += line_prefix_length;
  memcpy(at, text.bytes, text.length);
  at += text.length;
  *at++ = ' ';
  at = put_decimal(at, static_cast<unsigned>(TCPIPdatasize));
  *at++ = '\n';
  out->length = static_cast<size_t>(at - out->data);
}

// The terminator goes directly behind the payload; the printed text stops
// at the first zero byte, so a zero inside the payload shortens the text
// but not the count.
void close_frame(feed_cursor* in, const unsigned char* payload_end, text_sink* out) {
  TCPIPMessageArray[TCPIPdatasize] = 0;
  ++TCPIPdatasize;
  const frame_text text = text_of_frame(in, payload_end);
  if (out->capacity >= frame_line_length_max(text.length)) {
    put_frame_line(out, text);
  } else {
    append_frame_line_in_pieces(out, text);
  }
  TCPIPbeginnewdata = 0;
  TCPIPdatasize = 0;
  in->payload = nullptr;
}

// Outside a frame everything up to the next start byte is noise. In a
// client's stream the next frame mostly starts right away.
const unsigned char* skip_to_frame(feed_cursor* in, const unsigned char* at) {
  const void* start =
      *at == frame_start ? at : memchr(at, frame_start, static_cast<size_t>(in->end - at));
  if (start == nullptr) return in->end;
  TCPIPdatasize = 0;
  TCPIPbeginnewdata = 1;
  in->payload = static_cast<const unsigned char*>(start) + 1;
  return in->payload;
}

// Inside a frame: copies payload up to the end byte or until the frame is
// full. Once it is full, the next byte decides: the end byte closes it,
// anything else cuts it short and is itself discarded.
const unsigned char* collect_payload(feed_cursor* in, const unsigned char* at, text_sink* out) {
  const size_t room = frame_payload_max - static_cast<size_t>(TCPIPdatasize);
  if (room == 0) {
    if (*at != frame_end) report_overflow(out);
    close_frame(in, at, out);
    return at + 1;
  }
  const auto available = static_cast<size_t>(in->end - at);
  const size_t span = available < room ? available : room;
  const void* stop = memchr(at, frame_end, span);
  const size_t taken =
      stop == nullptr ? span : static_cast<size_t>(static_cast<const unsigned char*>(stop) - at);
  memcpy(TCPIPMessageArray + TCPIPdatasize, at, taken);
  TCPIPdatasize += static_cast<int>(taken);
  if (stop == nullptr) return at + taken;
  close_frame(in, at + taken, out);
  return at + taken + 1;
}

}  // namespace

void frame_feed(const unsigned char* bytes, size_t count, text_sink* out) {
  feed_cursor in{bytes + count, nullptr, nullptr, false};
  const unsigned char* at = bytes;
  while (at < in.end) {
    at = TCPIPbeginnewdata == 0 ? skip_to_frame(&in, at) : collect_payload(&in, at, out);
  }
}

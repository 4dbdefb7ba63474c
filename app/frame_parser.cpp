// The line of a frame is formatted straight from the feed, and the frame
// storage is written once, at the end of a feed, with the last frame of
// that feed: nothing but the last frame has to be kept there.
#include "frame_parser.h"

#include <cstring>

#include "decimal.h"

unsigned char TCPIPMessageArray[frame_payload_max + 1];
int TCPIPbeginnewdata;
int TCPIPdatasize;
int TCPIPtransmissionerror;

namespace {

constexpr unsigned char frame_start = 0xFD;
constexpr unsigned char frame_end = 0xFF;

constexpr char line_prefix[] = "New Test String:";
constexpr size_t line_prefix_length = sizeof line_prefix - 1;

// The latest frame of a feed: `stored` payload bytes that earlier feeds
// left in the frame storage, then the payload from `fed` to `fed_end` in
// this feed.
struct frame {
  size_t stored;
  const unsigned char* fed;  // nullptr: no frame in this feed
  const unsigned char* fed_end;
  bool open;
};

// One feed in progress.
struct feed {
  const unsigned char* end;
  // The first zero byte at or after where it was last looked for, or `end`.
  // Where it lies beyond a frame it serves the next frames too, so that a
  // stream without zero bytes costs one search per feed.
  const unsigned char* zero;
  frame last;
};

// The text of a frame, its payload up to the first zero byte, in two pieces.
struct frame_text {
  const unsigned char* stored;
  size_t stored_length;
  const unsigned char* fed;
  size_t fed_length;
};

// The first `byte` in [from, end), or `end`.
const unsigned char* find(const unsigned char* from, const unsigned char* end, unsigned char byte) {
  const void* found = memchr(from, byte, static_cast<size_t>(end - from));
  return found == nullptr ? end : static_cast<const unsigned char*>(found);
}

char* put(char* at, const void* bytes, size_t count) {
  memcpy(at, bytes, count);
  return at + count;
}

size_t payload_length(const frame& taken) {
  return taken.stored + static_cast<size_t>(taken.fed_end - taken.fed);
}

frame_text text_of(feed* in) {
  const frame& taken = in->last;
  if (taken.stored > 0) {
    const void* zero = memchr(TCPIPMessageArray, 0, taken.stored);
    if (zero != nullptr) {
      const auto length = static_cast<size_t>(static_cast<const unsigned char*>(zero) - TCPIPMessageArray);
      return {TCPIPMessageArray, length, taken.fed, 0};
    }
  }
  if (in->zero < taken.fed) in->zero = find(taken.fed, in->end, 0);
  const unsigned char* text_end = in->zero < taken.fed_end ? in->zero : taken.fed_end;
  return {TCPIPMessageArray, taken.stored, taken.fed, static_cast<size_t>(text_end - taken.fed)};
}

// For a sink too small to take the whole line at once.
void put_frame_line_in_pieces(text_sink* out, const frame_text& text, size_t payload) {
  sink_append(out, line_prefix, line_prefix_length);
  sink_append(out, reinterpret_cast<const char*>(text.stored), text.stored_length);
  sink_append(out, reinterpret_cast<const char*>(text.fed), text.fed_length);
  sink_append(out, " ", 1);
  sink_append_int(out, static_cast<int>(payload + 1));
  sink_append(out, "\n", 1);
}

// "New Test String:", the text, a blank, the payload length plus one and a
// line end, formatted in place in the sink when it fits, so that the text
// is copied once.
void put_frame_line(text_sink* out, const frame_text& text, size_t payload) {
  const size_t text_length = text.stored_length + text.fed_length;
  char* at = sink_reserve(out, line_prefix_length + text_length + 1 + decimal_length_max + 1);
  if (at == nullptr) {
    put_frame_line_in_pieces(out, text, payload);
    return;
  }
  at = put(at, line_prefix, line_prefix_length);
  // Only a frame that began in an earlier feed has a stored piece.
  if (text.stored_length > 0) at = put(at, text.stored, text.stored_length);
  at = put(at, text.fed, text.fed_length);
  *at++ = ' ';
  at = put_decimal(at, static_cast<unsigned>(payload + 1));
  *at++ = '\n';
  sink_commit(out, at);
}

void report_overflow(text_sink* out) {
  ++TCPIPtransmissionerror;
  sink_append_text(out, "TXerrors = ");
  sink_append_int(out, TCPIPtransmissionerror);
  sink_append(out, "\n", 1);
}

void close_frame(feed* in, text_sink* out) {
  in->last.open = false;
  put_frame_line(out, text_of(in), payload_length(in->last));
}

// Outside a frame everything up to the next start byte is noise. In a
// client's stream the next frame mostly starts right away.
const unsigned char* skip_to_frame(feed* in, const unsigned char* at) {
  const unsigned char* start = *at == frame_start ? at : find(at, in->end, frame_start);
  if (start == in->end) return start;
  in->last = {0, start + 1, start + 1, true};
  return start + 1;
}

// Inside a frame: payload up to the end byte or until the frame is full.
// Once it is full the next byte decides: the end byte closes it, anything
// else cuts it short and is itself discarded.
const unsigned char* take_payload(feed* in, const unsigned char* at, text_sink* out) {
  const size_t room = frame_payload_max - payload_length(in->last);
  if (room == 0) {
    if (*at != frame_end) report_overflow(out);
    close_frame(in, out);
    return at + 1;
  }
  const auto available = static_cast<size_t>(in->end - at);
  const unsigned char* limit = at + (available < room ? available : room);
  const unsigned char* stop = find(at, limit, frame_end);
  in->last.fed_end = stop;
  if (stop == limit) return limit;
  close_frame(in, out);
  return stop + 1;
}

// The last frame of the feed goes into the frame storage behind what
// earlier feeds stored of it, a closed one with its terminator. A feed
// without a frame of its own leaves the storage as it is.
void store_last_frame(const frame& last) {
  if (last.fed == nullptr) return;
  const size_t length = payload_length(last);
  memcpy(TCPIPMessageArray + last.stored, last.fed, length - last.stored);
  if (!last.open) TCPIPMessageArray[length] = 0;
  TCPIPbeginnewdata = last.open ? 1 : 0;
  TCPIPdatasize = last.open ? static_cast<int>(length) : 0;
}

}  // namespace

void frame_feed(const unsigned char* bytes, size_t count, text_sink* out) {
  feed in{bytes + count, find(bytes, bytes + count, 0), {0, nullptr, nullptr, false}};
  if (TCPIPbeginnewdata != 0) in.last = {static_cast<size_t>(TCPIPdatasize), bytes, bytes, true};
  const unsigned char* at = bytes;
  while (at < in.end) at = in.last.open ? take_payload(&in, at, out) : skip_to_frame(&in, at);
  store_last_frame(in.last);
}

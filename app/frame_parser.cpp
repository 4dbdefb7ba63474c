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

// A frame whose payload begins with `stored` bytes in the frame storage and
// goes on at `payload` in this feed: taken up to its end byte, or to the end
// of the feed, where it stays open. A full frame is decided by the next
// byte: the end byte closes it, anything else cuts it short and is itself
// discarded. Returns where the bytes after the frame begin.
const unsigned char* take_frame(feed* in, size_t stored, const unsigned char* payload,
                                text_sink* out) {
  const size_t room = frame_payload_max - stored;
  const auto available = static_cast<size_t>(in->end - payload);
  const unsigned char* limit = payload + (available < room ? available : room);
  const unsigned char* stop = find(payload, limit, frame_end);
  in->last = {stored, payload, stop, true};
  if (stop == in->end) return stop;
  if (stop == limit && *stop != frame_end) report_overflow(out);
  close_frame(in, out);
  return stop + 1;
}

// Outside a frame everything up to the next start byte is noise. Returns
// where the payload of the next frame begins, or nullptr when none begins
// in the rest of the feed. In a client's stream the next frame mostly
// starts right away.
const unsigned char* next_payload(const feed& in, const unsigned char* at) {
  if (at == in.end) return nullptr;
  const unsigned char* start = *at == frame_start ? at : find(at, in.end, frame_start);
  return start == in.end ? nullptr : start + 1;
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
  // A frame left open by the feeds before goes on with the first byte.
  const bool carried = TCPIPbeginnewdata != 0;
  size_t stored = carried ? static_cast<size_t>(TCPIPdatasize) : 0;
  for (const unsigned char* payload = carried ? bytes : next_payload(in, bytes); payload != nullptr;
       stored = 0) {
    payload = next_payload(in, take_frame(&in, stored, payload, out));
  }
  store_last_frame(in.last);
}

// Two ways through a frame. A frame that begins and ends within one feed,
// the common case, is taken whole: one memccpy finds its end byte and
// copies its payload straight into the line in the sink. Every other frame
// (one that spans feeds, an overlong one, or one whose line does not fit
// the sink) goes byte run by byte run through the frame storage.
//
// The frame storage must hold, after every feed, what a byte-at-a-time
// parser would have left there: the payload and terminator of the last
// frame, over the longer ones before it. A frame taken whole is copied
// there only when no later frame of the same feed covers it: each copy is
// put off until the next frame shows how much of it survives.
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

// Prefix, text, blank, count, line end.
constexpr size_t frame_line_length_max(size_t text_length) {
  return line_prefix_length + text_length + 1 + decimal_length_max + 1;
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
  // The last frame taken whole, whose copy into the frame storage is put
  // off (nullptr: none). Storage from its stored length (payload and
  // terminator) on already holds what it must.
  const unsigned char* deferred;
  size_t deferred_payload;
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

// Length of the text of a payload that lies in the feed.
size_t text_length_in_feed(feed_cursor* in, const unsigned char* payload, size_t length) {
  const unsigned char* zero = next_zero(in, payload);
  return zero < payload + length ? static_cast<size_t>(zero - payload) : length;
}

// Copies the deferred frame into the frame storage from position `from` of
// its payload on, terminator included.
void store_deferred_from(feed_cursor* in, size_t from) {
  const size_t length = in->deferred_payload;
  memcpy(TCPIPMessageArray + from, in->deferred + from, length - from);
  TCPIPMessageArray[length] = 0;
}

// A frame of `length` payload bytes was taken whole: the deferred one
// survives only beyond its stored length, and it is deferred in turn.
void defer_storing(feed_cursor* in, const unsigned char* payload, size_t length) {
  if (in->deferred != nullptr && length < in->deferred_payload) {
    store_deferred_from(in, length + 1);
  }
  in->deferred = payload;
  in->deferred_payload = length;
}

// Before the frame storage is written otherwise, and at the end of a feed.
void store_deferred(feed_cursor* in) {
  if (in->deferred == nullptr) return;
  store_deferred_from(in, 0);
  in->deferred = nullptr;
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

// Behind the text in the sink: blank, count (payload length plus one), line
// end; the line is then complete.
void end_frame_line(text_sink* out, char* at, size_t payload_length) {
  *at++ = ' ';
  at = put_decimal(at, static_cast<unsigned>(payload_length + 1));
  *at++ = '\n';
  out->length = static_cast<size_t>(at - out->data);
}

// Room in the sink for the line of a text of up to `text_length` bytes;
// false if the sink can never hold it whole.
bool make_room_for_line(text_sink* out, size_t text_length) {
  const size_t needed = frame_line_length_max(text_length);
  if (out->capacity < needed) return false;
  if (out->capacity - out->length < needed) out->drain(out);
  return true;
}

// A frame whose payload begins at `payload`, taken whole if its end byte
// is in this feed within the payload limit and its line fits the sink.
// Returns where the bytes after the frame begin, or nullptr (nothing
// changed but scratch bytes behind the sink's contents).
const unsigned char* take_whole_frame(feed_cursor* in, const unsigned char* payload,
                                      text_sink* out) {
  const auto available = static_cast<size_t>(in->end - payload);
  const size_t span = available < frame_payload_max ? available : frame_payload_max;
  if (!make_room_for_line(out, span)) return nullptr;
  char* const line = out->data + out->length;
  memcpy(line, line_prefix, line_prefix_length);
  char* const text = line + line_prefix_length;
  const void* copied_end = memccpy(text, payload, frame_end, span);
  if (copied_end == nullptr) return nullptr;
  // The end byte was copied too.
  const auto length = static_cast<size_t>(static_cast<const char*>(copied_end) - text - 1);
  end_frame_line(out, text + text_length_in_feed(in, payload, length), length);
  defer_storing(in, payload, length);
  return payload + length + 1;
}

// The text of the frame in the frame storage that is being closed, whose
// payload ends at `payload_end`. It is taken from the feed when the whole
// payload came in it: reading back storage just written costs more.
frame_text text_of_stored_frame(feed_cursor* in, const unsigned char* payload_end) {
  if (in->payload == nullptr) {
    const char* stored = reinterpret_cast<const char*>(TCPIPMessageArray);
    return {stored, strlen(stored)};
  }
  const auto length = static_cast<size_t>(payload_end - in->payload);
  return {reinterpret_cast<const char*>(in->payload), text_length_in_feed(in, in->payload, length)};
}

// For a sink too small to take the whole line at once.
void append_frame_line_in_pieces(text_sink* out, frame_text text, size_t payload_length) {
  sink_append(out, line_prefix, line_prefix_length);
  append_long_text(out, text.bytes, text.length);
  sink_append(out, " ", 1);
  sink_append_int(out, static_cast<int>(payload_length + 1));
  sink_append(out, "\n", 1);
}

// The terminator goes directly behind the payload; the printed text stops
// at the first zero byte, so a zero inside the payload shortens the text
// but not the count.
void close_stored_frame(feed_cursor* in, const unsigned char* payload_end, text_sink* out) {
  const auto payload_length = static_cast<size_t>(TCPIPdatasize);
  TCPIPMessageArray[payload_length] = 0;
  const frame_text text = text_of_stored_frame(in, payload_end);
  if (make_room_for_line(out, text.length)) {
    char* const line = out->data + out->length;
    memcpy(line, line_prefix, line_prefix_length);
    memcpy(line + line_prefix_length, text.bytes, text.length);
    end_frame_line(out, line + line_prefix_length + text.length, payload_length);
  } else {
    append_frame_line_in_pieces(out, text, payload_length);
  }
  TCPIPbeginnewdata = 0;
  TCPIPdatasize = 0;
  in->payload = nullptr;
}

// Outside a frame everything up to the next start byte is noise. In a
// client's stream the next frame mostly starts right away.
const unsigned char* skip_to_frame(feed_cursor* in, const unsigned char* at, text_sink* out) {
  const void* start =
      *at == frame_start ? at : memchr(at, frame_start, static_cast<size_t>(in->end - at));
  if (start == nullptr) return in->end;
  const unsigned char* const payload = static_cast<const unsigned char*>(start) + 1;
  const unsigned char* const after = take_whole_frame(in, payload, out);
  if (after != nullptr) return after;
  store_deferred(in);
  TCPIPdatasize = 0;
  TCPIPbeginnewdata = 1;
  in->payload = payload;
  return payload;
}

// Inside a frame in the frame storage: copies payload up to the end byte or
// until the frame is full. Once it is full, the next byte decides: the end
// byte closes it, anything else cuts it short and is itself discarded.
const unsigned char* collect_payload(feed_cursor* in, const unsigned char* at, text_sink* out) {
  const size_t room = frame_payload_max - static_cast<size_t>(TCPIPdatasize);
  if (room == 0) {
    if (*at != frame_end) report_overflow(out);
    close_stored_frame(in, at, out);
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
  close_stored_frame(in, at + taken, out);
  return at + taken + 1;
}

}  // namespace

void frame_feed(const unsigned char* bytes, size_t count, text_sink* out) {
  feed_cursor in{bytes + count, nullptr, nullptr, false, nullptr, 0};
  const unsigned char* at = bytes;
  while (at < in.end) {
    at = TCPIPbeginnewdata == 0 ? skip_to_frame(&in, at, out) : collect_payload(&in, at, out);
  }
  store_deferred(&in);
}

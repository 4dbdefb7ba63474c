// Two ways through a frame. A frame that begins and ends within one feed,
// the common case, is taken whole: memchr finds its end byte and its line
// is printed straight from the feed. A frame that is still open at the end
// of a feed goes through the frame storage, where the next feed finds it.
//
// The frame storage must hold, after every feed, what a byte-at-a-time
// parser would have left there: the payload and terminator of the last
// frame, over the longer ones before it. A frame taken whole is copied
// there only where no later frame of the same feed covers it: each copy is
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

// Copies `count` bytes through the C library's memcpy. The length is made
// opaque to the optimiser on purpose: from a length it can bound (a payload
// never exceeds the frame storage) GCC expands the copy inline, on x86 as
// "rep movs", which takes longer to start than memcpy needs for a frame.
void copy_bytes(void* to, const void* from, size_t count) {
  asm("" : "+r"(count));
  memcpy(to, from, count);
}

// Prefix, text, blank, count, line end.
constexpr size_t frame_line_length_max(size_t text_length) {
  return line_prefix_length + text_length + 1 + decimal_length_max + 1;
}

// The text of a frame, its payload up to the first zero byte, in two
// pieces: what earlier feeds left in the frame storage, then what came in
// this feed.
struct frame_text {
  const char* stored;
  size_t stored_length;
  const char* fed;
  size_t fed_length;
};

// One feed in progress.
struct feed_cursor {
  const unsigned char* begin;
  const unsigned char* end;
  // Where the open frame's payload begins in this feed; nullptr when the
  // frame began in an earlier feed (or none is open).
  const unsigned char* payload;
  // Payload bytes of the frame open at the start of the feed that earlier
  // feeds stored.
  size_t carried;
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
  copy_bytes(TCPIPMessageArray + from, in->deferred + from, length - from);
  TCPIPMessageArray[length] = 0;
}

// A newer frame takes storage positions 0 to `covered` - 1: the deferred
// frame is stored where it survives beyond them, and is deferred no more.
void cover_deferred(feed_cursor* in, size_t covered) {
  if (in->deferred == nullptr) return;
  if (covered <= in->deferred_payload) store_deferred_from(in, covered);
  in->deferred = nullptr;
}

// A frame of `length` payload bytes was taken whole; its copy is deferred
// in turn.
void defer_storing(feed_cursor* in, const unsigned char* payload, size_t length) {
  cover_deferred(in, length + 1);
  in->deferred = payload;
  in->deferred_payload = length;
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

// Room in the sink for the line of a text of `text_length` bytes; false if
// the sink can never hold it whole.
bool make_room_for_line(text_sink* out, size_t text_length) {
  const size_t needed = frame_line_length_max(text_length);
  if (out->capacity < needed) return false;
  if (out->capacity - out->length < needed) out->drain(out);
  return true;
}

// For a sink too small to take the whole line at once.
void append_frame_line_in_pieces(text_sink* out, const frame_text& text, size_t payload_length) {
  sink_append(out, line_prefix, line_prefix_length);
  append_long_text(out, text.stored, text.stored_length);
  append_long_text(out, text.fed, text.fed_length);
  sink_append(out, " ", 1);
  sink_append_int(out, static_cast<int>(payload_length + 1));
  sink_append(out, "\n", 1);
}

// The line of a closed frame, formatted in place in the sink's storage
// when it fits, so that the text is copied once.
void put_frame_line(text_sink* out, const frame_text& text, size_t payload_length) {
  if (!make_room_for_line(out, text.stored_length + text.fed_length)) {
    append_frame_line_in_pieces(out, text, payload_length);
    return;
  }
  char* at = out->data + out->length;
  memcpy(at, line_prefix, line_prefix_length);
  at += line_prefix_length;
  // Only a frame that began in an earlier feed has a stored piece.
  if (text.stored_length > 0) {
    copy_bytes(at, text.stored, text.stored_length);
    at += text.stored_length;
  }
  copy_bytes(at, text.fed, text.fed_length);
  end_frame_line(out, at + text.fed_length, payload_length);
}

// A frame whose payload begins at `payload` in this feed. When its end
// byte comes within the payload limit, it is taken whole: its line is
// printed straight from the feed and its copy into the frame storage put
// off. Otherwise the frame storage takes what there is of it and the frame
// stays open. Returns where the next bytes begin.
const unsigned char* take_frame(feed_cursor* in, const unsigned char* payload, text_sink* out) {
  const auto available = static_cast<size_t>(in->end - payload);
  const size_t span = available < frame_payload_max ? available : frame_payload_max;
  const void* stop = memchr(payload, frame_end, span);
  if (stop == nullptr) {
    cover_deferred(in, span);
    copy_bytes(TCPIPMessageArray, payload, span);
    TCPIPdatasize = static_cast<int>(span);
    TCPIPbeginnewdata = 1;
    in->payload = payload;
    return payload + span;
  }
  const auto length = static_cast<size_t>(static_cast<const unsigned char*>(stop) - payload);
  const size_t text_length = text_length_in_feed(in, payload, length);
  if (out->capacity - out->length >= frame_line_length_max(text_length)) {
    // The line fits as the sink stands: the common case, kept short.
    char* const line = out->data + out->length;
    memcpy(line, line_prefix, line_prefix_length);
    copy_bytes(line + line_prefix_length, payload, text_length);
    end_frame_line(out, line + line_prefix_length + text_length, length);
  } else {
    const frame_text text{reinterpret_cast<const char*>(TCPIPMessageArray), 0,
                          reinterpret_cast<const char*>(payload), text_length};
    put_frame_line(out, text, length);
  }
  defer_storing(in, payload, length);
  return payload + length + 1;
}

// The text of the frame in the frame storage that is being closed, whose
// payload ends at `payload_end`. What came in this feed is taken from the
// feed: reading back storage just written costs more.
frame_text text_of_stored_frame(feed_cursor* in, const unsigned char* payload_end) {
  const char* const stored = reinterpret_cast<const char*>(TCPIPMessageArray);
  if (in->payload != nullptr) {
    const auto length = static_cast<size_t>(payload_end - in->payload);
    return {stored, 0, reinterpret_cast<const char*>(in->payload),
            text_length_in_feed(in, in->payload, length)};
  }
  const void* zero = memchr(stored, 0, in->carried);
  if (zero != nullptr) {
    return {stored, static_cast<size_t>(static_cast<const char*>(zero) - stored), stored, 0};
  }
  const auto length = static_cast<size_t>(payload_end - in->begin);
  return {stored, in->carried, reinterpret_cast<const char*>(in->begin),
          text_length_in_feed(in, in->begin, length)};
}

// The terminator goes directly behind the payload; the printed text stops
// at the first zero byte, so a zero inside the payload shortens the text
// but not the count.
void close_stored_frame(feed_cursor* in, const unsigned char* payload_end, text_sink* out) {
  const auto payload_length = static_cast<size_t>(TCPIPdatasize);
  TCPIPMessageArray[payload_length] = 0;
  put_frame_line(out, text_of_stored_frame(in, payload_end), payload_length);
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
  return take_frame(in, static_cast<const unsigned char*>(start) + 1, out);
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
  copy_bytes(TCPIPMessageArray + TCPIPdatasize, at, taken);
  TCPIPdatasize += static_cast<int>(taken);
  if (stop == nullptr) return at + taken;
  close_stored_frame(in, at + taken, out);
  return at + taken + 1;
}

}  // namespace

void frame_feed(const unsigned char* bytes, size_t count, text_sink* out) {
  const size_t carried = TCPIPbeginnewdata == 0 ? 0 : static_cast<size_t>(TCPIPdatasize);
  feed_cursor in{bytes, bytes + count, nullptr, carried, nullptr, false, nullptr, 0};
  const unsigned char* at = bytes;
  while (at < in.end) {
    at = TCPIPbeginnewdata == 0 ? skip_to_frame(&in, at, out) : collect_payload(&in, at, out);
  }
  cover_deferred(&in, 0);
}

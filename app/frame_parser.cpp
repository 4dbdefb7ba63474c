// Lines are formatted straight from the feed; the frame storage is written
// once per feed, with its last frame, the only one that must be kept.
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

// The latest frame of a feed: `stored` payload bytes from earlier feeds in
// the frame storage, then [fed, fed_end) of this feed (`fed` nullptr: none).
// It is open when it reaches the end of the feed.
struct frame {
  size_t stored;
  const unsigned char* fed;
  const unsigned char* fed_end;
};

struct feed {
  const unsigned char* end;
  // The first zero byte at or after where it was last looked for, or `end`:
  // a stream without zero bytes costs one search per feed.
  const unsigned char* zero;
  frame last;
};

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

void store_payload(const frame& taken) {
  memcpy(TCPIPMessageArray + taken.stored, taken.fed, payload_length(taken) - taken.stored);
}

// The printed text of a frame: its payload up to the first zero byte.
struct frame_text {
  const unsigned char* data;
  size_t length;
};

// A frame begun in an earlier feed is completed in the frame storage and
// printed from there; one begun in this feed, from the feed.
frame_text text_of(feed* in, const frame& taken) {
  if (taken.stored > 0) {
    store_payload(taken);
    const unsigned char* zero =
        find(TCPIPMessageArray, TCPIPMessageArray + payload_length(taken), 0);
    return {TCPIPMessageArray, static_cast<size_t>(zero - TCPIPMessageArray)};
  }
  if (in->zero < taken.fed) in->zero = find(taken.fed, in->end, 0);
  const unsigned char* end = in->zero < taken.fed_end ? in->zero : taken.fed_end;
  return {taken.fed, static_cast<size_t>(end - taken.fed)};
}

// Formatted in place when the line fits the sink, so that the text is
// copied once; in pieces otherwise.
void put_frame_line(text_sink* out, const frame_text& text, size_t payload) {
  char* at = sink_reserve(out, line_prefix_length + text.length + 1 + decimal_length_max + 1);
  if (at == nullptr) {
    sink_append(out, line_prefix, line_prefix_length);
    sink_append(out, reinterpret_cast<const char*>(text.data), text.length);
    sink_append(out, " ", 1);
    sink_append_int(out, static_cast<int>(payload + 1));
    sink_append(out, "\n", 1);
    return;
  }
  at = put(at, line_prefix, line_prefix_length);
  at = put(at, text.data, text.length);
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

// A full frame is decided by the next byte: the end byte closes it,
// anything else cuts it short and is discarded.
const unsigned char* take_frame(feed* in, size_t stored, const unsigned char* payload,
                                text_sink* out) {
  const size_t room = frame_payload_max - stored;
  const auto available = static_cast<size_t>(in->end - payload);
  const unsigned char* limit = payload + (available < room ? available : room);
  const unsigned char* stop = find(payload, limit, frame_end);
  in->last = {stored, payload, stop};
  if (stop == in->end) return stop;
  if (stop == limit && *stop != frame_end) report_overflow(out);
  put_frame_line(out, text_of(in, in->last), payload_length(in->last));
  return stop + 1;
}

const unsigned char* next_payload(const feed& in, const unsigned char* at) {
  if (at == in.end) return nullptr;
  const unsigned char* start = *at == frame_start ? at : find(at, in.end, frame_start);
  return start == in.end ? nullptr : start + 1;
}

// A closed last frame is stored with its terminator.
void store_last_frame(const feed& in) {
  if (in.last.fed == nullptr) return;
  store_payload(in.last);
  const size_t length = payload_length(in.last);
  const bool open = in.last.fed_end == in.end;
  if (!open) TCPIPMessageArray[length] = 0;
  TCPIPbeginnewdata = open ? 1 : 0;
  TCPIPdatasize = open ? static_cast<int>(length) : 0;
}

}  // namespace

void frame_feed(const unsigned char* bytes, size_t count, text_sink* out) {
  feed in{bytes + count, find(bytes, bytes + count, 0), {0, nullptr, nullptr}};
  // A frame left open by the feeds before goes on with the first byte.
  const unsigned char* payload = bytes;
  auto stored = static_cast<size_t>(TCPIPdatasize);
  if (TCPIPbeginnewdata == 0) {
    payload = next_payload(in, bytes);
    stored = 0;
  }
  while (payload != nullptr) {
    payload = next_payload(in, take_frame(&in, stored, payload, out));
    stored = 0;
  }
  store_last_frame(in);
}

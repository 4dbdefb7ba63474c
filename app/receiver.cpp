#include "receiver.h"

#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "link_state.h"

unsigned char inbuf[2048];
unsigned char TCPIPMessageArray[frame_payload_max + 1];
int TCPIPbeginnewdata;
int TCPIPdatasize;
int TCPIPtransmissionerror;

namespace {

constexpr unsigned char frame_start = 0xFD;
constexpr unsigned char frame_end = 0xFF;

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

// The terminator goes directly behind the payload; the printed text stops
// at the first zero byte, so a zero inside the payload shortens the text
// but not the count.
void close_frame(text_sink* out) {
  TCPIPMessageArray[TCPIPdatasize] = 0;
  ++TCPIPdatasize;
  const char* text = reinterpret_cast<const char*>(TCPIPMessageArray);
  sink_append_text(out, "New Test String:");
  append_long_text(out, text, strlen(text));
  sink_append(out, " ", 1);
  sink_append_int(out, TCPIPdatasize);
  sink_append(out, "\n", 1);
  TCPIPbeginnewdata = 0;
  TCPIPdatasize = 0;
}

// Outside a frame everything up to the next start byte is noise.
const unsigned char* skip_to_frame(const unsigned char* at, const unsigned char* end) {
  const void* start = memchr(at, frame_start, static_cast<size_t>(end - at));
  if (start == nullptr) return end;
  TCPIPdatasize = 0;
  TCPIPbeginnewdata = 1;
  return static_cast<const unsigned char*>(start) + 1;
}

// Inside a frame: copies payload up to the end byte or until the frame is
// full. Once it is full, the next byte decides: the end byte closes it,
// anything else cuts it short and is itself discarded.
const unsigned char* collect_payload(const unsigned char* at, const unsigned char* end,
                                     text_sink* out) {
  const size_t room = frame_payload_max - static_cast<size_t>(TCPIPdatasize);
  if (room == 0) {
    if (*at != frame_end) report_overflow(out);
    close_frame(out);
    return at + 1;
  }
  const auto available = static_cast<size_t>(end - at);
  const size_t span = available < room ? available : room;
  const void* stop = memchr(at, frame_end, span);
  const size_t taken =
      stop == nullptr ? span : static_cast<size_t>(static_cast<const unsigned char*>(stop) - at);
  memcpy(TCPIPMessageArray + TCPIPdatasize, at, taken);
  TCPIPdatasize += static_cast<int>(taken);
  if (stop == nullptr) return at + taken;
  close_frame(out);
  return at + taken + 1;
}

bool nothing_waiting(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// The client is gone (or the connection failed): the cycle ends. The open
// frame, if any, stays open for the next connection.
void end_connection(ssize_t result, text_sink* out) {
  sink_append_text(out, "numrecChars = ");
  sink_append_int(out, static_cast<int>(result));
  sink_append_text(out, "\n\nReseting\n");
  gs_quit.store(1);
  close_listening_socket();
}

}  // namespace

void frame_feed(const unsigned char* bytes, size_t count, text_sink* out) {
  const unsigned char* at = bytes;
  const unsigned char* const end = bytes + count;
  while (at < end) {
    at = TCPIPbeginnewdata == 0 ? skip_to_frame(at, end) : collect_payload(at, end, out);
  }
}

// Reads until nothing more is waiting: signals are not counted, so bytes
// left behind (and the end of the stream behind them) would get no SIGIO
// of their own.
void receive_pending() {
  batch_begin();
  text_sink* out = stdout_sink();
  while (gs_quit.load() == 0) {
    const int connection = accepted_skt.load();
    if (connection < 0) break;
    memset(inbuf, 0, receive_chunk);
    const ssize_t received = read(connection, inbuf, receive_chunk);
    if (received > 0) {
      frame_feed(inbuf, static_cast<size_t>(received), out);
      continue;
    }
    // An interrupted read is tried again: ending the run there could leave
    // bytes unread with no signal left to fetch them (user-mode emulators
    // interrupt reads this way whenever a SIGIO is held back). An interrupt
    // that ends the cycle sets gs_quit, which the loop checks first.
    if (received < 0 && errno == EINTR) continue;
    if (received < 0 && nothing_waiting(errno)) break;
    end_connection(received, out);
    break;
  }
  batch_end();
}

void tcp_signal_handler_IO(int /*signal_number*/, siginfo_t* /*info*/, void* /*context*/) {
  const int saved_errno = errno;
  receive_pending();
  errno = saved_errno;
}

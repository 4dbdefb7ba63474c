#include "receiver.h"

#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "console_out.h"
#include "link_state.h"

unsigned char inbuf[2048];

namespace {

// The read's part of inbuf is zero wherever the read put nothing, as if it
// had been cleared before the read; a full read, the rule under load, needs
// no clearing at all.
void clear_unfilled(ssize_t received) {
  const size_t filled = received > 0 ? static_cast<size_t>(received) : 0;
  if (filled < receive_chunk) memset(inbuf + filled, 0, receive_chunk - filled);
}

bool nothing_waiting(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// True when this run has started on top of the termination handler: SIGIO
// came while the handler runs, or together with SIGINT (then before the
// handler's first statement). Such a run finds SIGINT blocked: the handler
// runs with it held back, and the main flow holds it back only together
// with SIGIO. A run that the handler interrupts needs no such test: the
// handler has set gs_quit by the time the run goes on.
bool on_top_of_termination() {
  sigset_t held;
  sigemptyset(&held);
  sigprocmask(SIG_BLOCK, nullptr, &held);
  return sigismember(&held, SIGINT) == 1;
}

// The client is gone (or the connection failed): the cycle ends. The open
// frame, if any, stays open for the next connection.
void end_connection(ssize_t result, text_sink* out) {
  sink_append_text(out, "numrecChars = ");
  sink_append_int(out, static_cast<int>(result));
  sink_append_text(out, "\n\nReseting\n");
  gs_quit.store(1);
  close_listening_socket();
  wake_cycle_wait();
}

}  // namespace

// Reads until nothing more is waiting: signals are not counted, so bytes
// left behind (and the end of the stream behind them) would get no SIGIO
// of their own.
void receive_pending() {
  // Read nothing once the termination handler has begun: a stream that
  // goes on would keep the run reading behind the "Terminating" line.
  if (on_top_of_termination()) return;
  batch_begin();
  text_sink* out = stdout_sink();
  while (gs_quit.load() == 0) {
    const int connection = accepted_skt.load();
    if (connection < 0) break;
    const ssize_t received = read(connection, inbuf, receive_chunk);
    clear_unfilled(received);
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

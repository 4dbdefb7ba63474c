#include "receiver.h"

#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "handler_output.h"
#include "link_state.h"
#include "main_output.h"
#include "signal_hold.h"

unsigned char inbuf[2048];

namespace {

// Clears only what the read did not fill: a full read clears nothing.
void clear_unfilled(ssize_t received) {
  const size_t filled = received > 0 ? static_cast<size_t>(received) : 0;
  if (filled < receive_chunk) memset(inbuf + filled, 0, receive_chunk - filled);
}

bool nothing_waiting(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// The termination handler runs with SIGINT blocked, and the main flow never
// holds SIGINT without SIGIO (handlers_hold, signal_hold.h): so only a run
// on top of that handler finds it blocked.
bool on_top_of_termination() {
  sigset_t held;
  sigemptyset(&held);
  sigprocmask(SIG_BLOCK, nullptr, &held);
  return sigismember(&held, SIGINT) == 1;
}

// The open frame, if any, stays open for the next connection.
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
// left behind would get no SIGIO of their own.
void receive_pending() {
  // A stream that goes on would keep the run reading behind "Terminating".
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
    // Ending the run here could leave bytes with no SIGIO to fetch them.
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

bool install_receiver(struct sigaction* previous) {
  hold_handlers_while_printing();
  struct sigaction action {};
  action.sa_sigaction = tcp_signal_handler_IO;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGIO);
  if (sigaction(SIGIO, &action, previous) != 0) return false;
  unblock_signal(SIGIO);
  return true;
}

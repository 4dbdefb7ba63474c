#include "link_state.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#include <cerrno>

std::atomic<int> gs_quit{0};
std::atomic<int> gs_exit{0};
std::atomic<int> gs_coms_skt{-1};
std::atomic<int> accepted_skt{-1};

namespace {

// The ends of a pipe that carries one byte per ended cycle from the
// handlers to the main flow's wait: -1 while there is none.
std::atomic<int> wakeup_reader{-1};
std::atomic<int> wakeup_writer{-1};

}  // namespace

void close_listening_socket() {
  const int fd = gs_coms_skt.exchange(-1);
  if (fd >= 0) close(fd);
}

void wake_cycle_wait() {
  const int saved_errno = errno;
  const char wake = 1;
  // Never blocks: a full pipe already holds a wake-up.
  (void)write(wakeup_writer.load(), &wake, 1);
  errno = saved_errno;
}

bool open_cycle_wakeup() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  fcntl(ends[1], F_SETFL, O_NONBLOCK);
  wakeup_reader.store(ends[0]);
  wakeup_writer.store(ends[1]);
  return true;
}

// A busy wait would take the processor from the network on a single-core
// board, and burn it for as long as a client stays silent. Here the main
// flow sleeps in a read of the wake-up pipe. A handler that ends the cycle
// after the test has seen gs_quit clear has written its byte by then, so
// the read returns at once: no instant loses a wake-up. Bytes left from an
// earlier cycle only make the loop test the flag once more. Without the
// pipe the read fails at once, and the wait only yields.
//
// The pipe, and not sigsuspend with SIGIO and SIGINT held around the test:
// the receiver tells a run on top of the termination handler by SIGINT
// being blocked, and a wait that held SIGINT would make that depend on the
// mask shown to a handler inside sigsuspend. Valgrind, for one, shows the
// held mask there, and the receiver would then read nothing.
void wait_for_cycle_end() {
  char wakes[16];
  while (gs_quit.load() == 0) {
    if (read(wakeup_reader.load(), wakes, sizeof wakes) < 0 && errno != EINTR) sched_yield();
  }
}

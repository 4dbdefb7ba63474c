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

// The wake-up pipe's ends, -1 while there is none.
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

// Sleeps rather than spins: a single-core board needs its processor for the
// network. A handler that ends the cycle after the test has written its
// byte, so the read returns at once.
//
// Not sigsuspend: the receiver reads a blocked SIGINT as running on top of
// the termination handler, and inside sigsuspend the handler's mask is not
// always the one sigsuspend sets.
void wait_for_cycle_end() {
  char wakes[16];
  while (gs_quit.load() == 0) {
    if (read(wakeup_reader.load(), wakes, sizeof wakes) < 0 && errno != EINTR) sched_yield();
  }
}

// The main flow's wait for the end of a cycle, when the end of the
// connection comes between the wait's test of the flag and its read of the
// wake-up pipe.
//
// The executable is linked with --wrap=read: every read, the program's
// included, passes through the wrapper below, which can raise SIGIO just
// before the next read of a pipe, so that the receiver runs at exactly
// that point.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string>

#include "frame_text.h"
#include "link_state.h"
#include "output_capture.h"
#include "receiver.h"
#include "receiver_fixture.h"
#include "waiting.h"

// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" ssize_t __real_read(int fd, void* bytes, size_t count);

namespace {

std::atomic<bool> sigio_before_a_pipe_read{false};

bool is_pipe(int fd) {
  struct stat status {};
  return fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode);
}

}  // namespace

// The receiver calls it too: only async-signal-safe calls inside.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" ssize_t __wrap_read(int fd, void* bytes, size_t count) {
  if (is_pipe(fd) && sigio_before_a_pipe_read.exchange(false)) (void)raise(SIGIO);
  return __real_read(fd, bytes, count);
}

namespace {

// Ends a wait that nothing else ends, and says so.
std::atomic<bool> guard_fired{false};

void end_the_wait(int /*signal_number*/) {
  guard_fired.store(true);
  gs_quit.store(1);
  wake_cycle_wait();
}

// The client has closed its connection, and the receiver, installed as the
// program installs it, runs only when the wrapper raises SIGIO.
class CycleWait : public ReceiverRun {
 protected:
  void SetUp() override {
    ReceiverRun::SetUp();
    if (HasFatalFailure()) return;
    static const bool wakeup_opened = open_cycle_wakeup();
    ASSERT_TRUE(wakeup_opened);
    struct sigaction guard {};
    guard.sa_handler = end_the_wait;
    sigemptyset(&guard.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &guard, &previous_alarm_), 0);
    ASSERT_TRUE(install_receiver(&previous_io_));
    installed_ = true;
    link_->close_client();
    ASSERT_TRUE(link_->server_sees(POLLRDHUP));
  }

  void TearDown() override {
    alarm(0);
    sigio_before_a_pipe_read.store(false);
    if (installed_) sigaction(SIGIO, &previous_io_, nullptr);
    sigaction(SIGALRM, &previous_alarm_, nullptr);
    gs_quit.store(0);
    ReceiverRun::TearDown();
  }

 private:
  struct sigaction previous_alarm_ {};
  struct sigaction previous_io_ {};
  bool installed_ = false;
};

// The end of the connection has written its wake-up byte by the time the
// wait reads: the read returns at once, and the wait ends.
TEST_F(CycleWait, AnEndBetweenTheTestAndTheReadEndsTheWait) {
  stream_capture out;
  sigio_before_a_pipe_read.store(true);
  alarm(static_cast<unsigned>(wait_limit.count()));
  wait_for_cycle_end();
  alarm(0);
  const std::string text = out.text();
  EXPECT_FALSE(sigio_before_a_pipe_read.load()) << "the wait never read the pipe";
  EXPECT_FALSE(guard_fired.load()) << "the wait went on for " << wait_limit.count() << " s";
  EXPECT_EQ(text, end_of_connection);
  EXPECT_EQ(gs_quit.load(), 1);
}

}  // namespace

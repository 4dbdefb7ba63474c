// The termination handler (gs_killapp): what it leaves behind, and that no
// receiver run reads once it has begun, however SIGIO meets it while a
// stream waits on the connection. A run knows it by SIGINT being blocked,
// which holds only while the main flow never blocks SIGINT without SIGIO:
// handlers_hold (signal_hold.h), checked by link_cycle_test.
//
// The executable is linked with --wrap=read and --wrap=write: every such
// call, the program's included, passes through the wrappers below, which
// count the reads on the connection and can raise a signal at a chosen
// read or write. The C library's own writes (stdio) do not pass.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ostream>
#include <string>

#include "descriptor.h"
#include "frame_text.h"
#include "link_server.h"
#include "link_state.h"
#include "output_capture.h"
#include "receiver.h"
#include "receiver_fixture.h"
#include "table_cases.h"
#include "waiting.h"

// The linker's names for the real calls behind the wrappers.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" ssize_t __real_read(int fd, void* bytes, size_t count);
extern "C" ssize_t __real_write(int fd, const void* bytes, size_t count);
// NOLINTEND(bugprone-reserved-identifier)

namespace {

// Where a wrapper raises a signal; set by a test, cleared when it fired.
enum class signal_at { nothing, before_terminating_line, after_terminating_line, first_read };
std::atomic<signal_at> raise_at{signal_at::nothing};
// Reads on `watched_fd` so far (by the receiver: the test reads nothing).
std::atomic<int> watched_fd{-1};
std::atomic<int> watched_reads{0};

void fire(signal_at place, int signal_number) {
  signal_at expected = place;
  if (raise_at.compare_exchange_strong(expected, signal_at::nothing)) (void)raise(signal_number);
}

bool is_terminating_line(int fd, const void* bytes, size_t count) {
  return fd == STDOUT_FILENO && count == terminating.size() &&
         memcmp(bytes, terminating.data(), count) == 0;
}

}  // namespace

// Signal handlers call these too: only async-signal-safe calls and
// lock-free atomics inside.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" ssize_t __wrap_read(int fd, void* bytes, size_t count) {
  const ssize_t result = __real_read(fd, bytes, count);
  if (fd != watched_fd.load()) return result;
  const int read_errno = errno;
  ++watched_reads;
  if (result > 0) fire(signal_at::first_read, SIGINT);
  errno = read_errno;
  return result;
}

// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" ssize_t __wrap_write(int fd, const void* bytes, size_t count) {
  if (!is_terminating_line(fd, bytes, count)) return __real_write(fd, bytes, count);
  fire(signal_at::before_terminating_line, SIGIO);
  const ssize_t result = __real_write(fd, bytes, count);
  const int write_errno = errno;
  fire(signal_at::after_terminating_line, SIGIO);
  errno = write_errno;
  return result;
}

namespace {

// The main flow must find errno as the interrupt left it, even when the
// handler's own calls fail: here its line cannot be written.
TEST(TerminationHandler, KeepsErrnoAndStillEndsTheCycleAndThePhase) {
  gs_coms_skt.store(socket(AF_INET, SOCK_STREAM, 0));
  const int listener = gs_coms_skt.load();
  ASSERT_GE(listener, 0) << strerror(errno);
  gs_quit.store(0);
  gs_exit.store(0);
  const owned_fd full(open("/dev/full", O_WRONLY));
  ASSERT_GE(full.get(), 0) << strerror(errno);
  stream_redirect to_full(STDOUT_FILENO, full.get());
  errno = EDOM;
  gs_killapp(SIGINT);
  const int after = errno;
  to_full.restore();

  EXPECT_EQ(after, EDOM) << "errno is now " << strerror(after);
  EXPECT_EQ(gs_quit.load(), 1);
  EXPECT_EQ(gs_exit.load(), 1);
  EXPECT_EQ(gs_coms_skt.load(), -1);
  EXPECT_EQ(fcntl(listener, F_GETFD), -1) << "listening socket still open";
  gs_quit.store(0);
  gs_exit.store(0);
}

// 8 frames fill one read exactly; the stream is many reads long.
constexpr size_t frame_bytes = 128;
constexpr size_t frames_per_read = receive_chunk / frame_bytes;
constexpr size_t stream_frames = 8 * frames_per_read;

std::string frame_payload(size_t frame) {
  std::string payload = "frame " + std::to_string(frame) + " ";
  payload.resize(frame_bytes - 2, '.');
  return payload;
}

std::string stream_bytes() {
  std::string bytes;
  for (size_t frame = 0; frame < stream_frames; ++frame) {
    bytes.append(frame_start).append(frame_payload(frame)).append(frame_end);
  }
  return bytes;
}

// The lines of the frames of the first read.
std::string first_read_lines() {
  std::string lines;
  for (size_t frame = 0; frame < frames_per_read; ++frame) {
    lines += frame_line(frame_payload(frame), static_cast<int>(frame_bytes - 1));
  }
  return lines;
}

void sigint_and_sigio_at_once() {
  sigset_t both;
  sigset_t before;
  sigemptyset(&both);
  sigaddset(&both, SIGINT);
  sigaddset(&both, SIGIO);
  sigprocmask(SIG_BLOCK, &both, &before);
  kill(getpid(), SIGIO);
  kill(getpid(), SIGINT);
  sigprocmask(SIG_SETMASK, &before, nullptr);
}

struct stream_interrupt {
  const char* name;
  signal_at raised_by_wrapper;
  void (*start)();         // raises the signal that begins it all
  size_t reads_of_frames;  // reads that give bytes before the receiver stops
};

void PrintTo(const stream_interrupt& how, std::ostream* os) { *os << how.name; }

const stream_interrupt stream_interrupts[] = {
    // SIGIO comes inside the handler while it writes its line, before and
    // after the line is out.
    {"SigioBeforeTheLineIsWritten", signal_at::before_terminating_line, [] { (void)raise(SIGINT); },
     0},
    {"SigioAfterTheLineIsWritten", signal_at::after_terminating_line, [] { (void)raise(SIGINT); },
     0},
    // Both pending at once: the receiver starts on top of the handler,
    // before the handler's first statement.
    {"SigintAndSigioAtOnce", signal_at::nothing, sigint_and_sigio_at_once, 0},
    // The interrupt lands inside a receiver run, right after a read: the
    // run may finish that read, and its lines come before the handler's.
    {"SigintRightAfterARead", signal_at::first_read, [] { (void)raise(SIGIO); }, 1},
};

// A stream that waits, unread, on the connection, with the receiver as
// the SIGIO handler and gs_killapp as the SIGINT handler, installed as the
// program installs them. The connection is not armed: SIGIO comes only
// when a test raises it.
class InterruptDuringAStream : public ReceiverRun,
                               public ::testing::WithParamInterface<stream_interrupt> {
 protected:
  void SetUp() override {
    ReceiverRun::SetUp();
    if (HasFatalFailure()) return;
    gs_exit.store(0);
    ASSERT_TRUE(install_receiver(&previous_io_));
    ASSERT_EQ(sigaction(SIGINT, nullptr, &previous_int_), 0);
    installed_ = true;
    ASSERT_NE(signal(SIGINT, gs_killapp), SIG_ERR);
    ASSERT_TRUE(link_->send_text(stream_bytes()));
    ASSERT_TRUE(wait_until([this] { return bytes_waiting() == stream_frames * frame_bytes; }))
        << "waited " << wait_limit.count() << " s for the stream to arrive; " << bytes_waiting()
        << " bytes came";
    watched_fd.store(link_->server);
    watched_reads.store(0);
  }

  void TearDown() override {
    raise_at.store(signal_at::nothing);
    watched_fd.store(-1);
    if (installed_) {
      sigaction(SIGINT, &previous_int_, nullptr);
      sigaction(SIGIO, &previous_io_, nullptr);
    }
    gs_quit.store(0);
    gs_exit.store(0);
    ReceiverRun::TearDown();
  }

  size_t bytes_waiting() const {
    int waiting = -1;
    if (ioctl(link_->server, FIONREAD, &waiting) != 0 || waiting < 0) return 0;
    return static_cast<size_t>(waiting);
  }

 private:
  struct sigaction previous_io_ {};
  struct sigaction previous_int_ {};
  bool installed_ = false;
};

TEST_P(InterruptDuringAStream, TerminatingIsTheLastLineAndNothingIsReadAfterIt) {
  const stream_interrupt& how = GetParam();
  const bool one_read = how.reads_of_frames == 1;
  stream_capture out;
  raise_at.store(how.raised_by_wrapper);
  how.start();
  const std::string text = out.text();
  EXPECT_EQ(raise_at.load(), signal_at::nothing) << "the wrapper never raised its signal";
  EXPECT_TRUE(same_text(text, (one_read ? first_read_lines() : "") + terminating));
  EXPECT_EQ(watched_reads.load(), static_cast<int>(how.reads_of_frames));
  EXPECT_EQ(bytes_waiting(), (stream_frames - frames_per_read * how.reads_of_frames) * frame_bytes);
  EXPECT_EQ(gs_quit.load(), 1);
  EXPECT_EQ(gs_exit.load(), 1);
  EXPECT_EQ(gs_coms_skt.load(), -1);
}

INSTANTIATE_TEST_SUITE_P(Ways, InterruptDuringAStream, ::testing::ValuesIn(stream_interrupts),
                         case_name());

}  // namespace

// The terminal guard of the key read: a SIGCONT that comes while the
// terminal is being put back, by the main flow at the end of a key read or
// by an ending signal's handler, must not bring the key mode back; a Ctrl-Z
// that does not stop the program must not leave the terminal put back.
//
// The executable is linked with --wrap=tcsetattr: once armed, the wrapper
// raises SIGCONT right after the first setting that has line mode on, the
// one that puts the terminal back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ostream>

#include "console.h"
#include "descriptor.h"
#include "key_terminal.h"
#include "table_cases.h"

// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" int __real_tcsetattr(int fd, int when, const struct termios* settings);

namespace {

volatile sig_atomic_t continue_at_restore = 0;

}  // namespace

// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" int __wrap_tcsetattr(int fd, int when, const struct termios* settings) {
  const int result = __real_tcsetattr(fd, when, settings);
  if (continue_at_restore != 0 && (settings->c_lflag & ICANON) != 0) {
    continue_at_restore = 0;
    (void)raise(SIGCONT);
  }
  return result;
}

namespace {

constexpr tcflag_t line_and_echo = ICANON | ECHO;

// A key read that ends normally: the key comes, the terminal goes back.
void key_read_to_its_end() {
  const terminal_guard guard;
  continue_at_restore = 1;
  if (mygetch() != 'x') _exit(20);
  _exit(0);
}

// The key mode on, as a key read sets it, in the middle of a key read.
void key_mode_on() {
  struct termios before {};
  if (tcgetattr(STDIN_FILENO, &before) != 0) _exit(21);
  struct termios keys = before;
  keys.c_lflag &= ~line_and_echo;
  key_read_begins(before, keys);
  (void)tcsetattr(STDIN_FILENO, TCSANOW, &keys);
}

// A SIGTERM in the middle of a key read.
void key_read_ended_by_signal() {
  const terminal_guard guard;
  key_mode_on();
  continue_at_restore = 1;
  (void)kill(getpid(), SIGTERM);
  _exit(22);
}

// Ctrl-Z where it cannot stop the program: its process group is orphaned,
// as a program's is when ssh -t starts it. The key read goes on.
void key_read_not_stopped() {
  if (setsid() < 0) _exit(24);
  const terminal_guard guard;
  key_mode_on();
  (void)kill(getpid(), SIGTSTP);
  _exit(0);
}

struct guard_case {
  const char* name;
  void (*scenario)();
  int end_signal;  // 0: a normal end with status 0
  tcflag_t modes_after;
};

void PrintTo(const guard_case& row, std::ostream* out) { *out << row.name; }

const guard_case guard_cases[] = {
    {"KeyReadEnds", key_read_to_its_end, 0, line_and_echo},
    {"EndingSignal", key_read_ended_by_signal, SIGTERM, line_and_echo},
    {"StopThatCannotStop", key_read_not_stopped, 0, 0},
};

class KeyReadSignal : public ::testing::TestWithParam<guard_case> {};

TEST_P(KeyReadSignal, LeavesTheTerminalInTheRightModes) {
  const guard_case& row = GetParam();
  const owned_fd master(posix_openpt(O_RDWR | O_NOCTTY));
  ASSERT_GE(master.get(), 0);
  ASSERT_EQ(grantpt(master.get()), 0);
  ASSERT_EQ(unlockpt(master.get()), 0);
  const owned_fd slave(open(ptsname(master.get()), O_RDWR | O_NOCTTY));
  ASSERT_GE(slave.get(), 0);
  ASSERT_EQ(write(master.get(), "x", 1), 1);
  (void)fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    if (dup2(slave.get(), STDIN_FILENO) != STDIN_FILENO) _exit(23);
    row.scenario();
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  if (row.end_signal == 0) {
    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  } else {
    ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status;
    EXPECT_EQ(WTERMSIG(status), row.end_signal);
  }
  struct termios after {};
  ASSERT_EQ(tcgetattr(slave.get(), &after), 0);
  EXPECT_EQ(after.c_lflag & line_and_echo, row.modes_after);
}

INSTANTIATE_TEST_SUITE_P(TerminalGuard, KeyReadSignal, ::testing::ValuesIn(guard_cases),
                         case_name());

}  // namespace

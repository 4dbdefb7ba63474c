#include "key_terminal.h"

#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>

namespace {

// Default action: the end of the process. The program's own faults
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS) are left to it: a
// handler would run in a broken process and hide the fault's place.
constexpr int ending_signals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGABRT,   SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM,
    SIGTERM,   SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

bool ends_by_default(int number) {
  for (const int ending : ending_signals) {
    if (number == ending) return true;
  }
  return number >= SIGRTMIN && number <= SIGRTMAX;
}

bool guarded(int number) {
  return ends_by_default(number) || number == SIGTSTP || number == SIGCONT;
}

// Leaving: the terminal is being put back, and a SIGCONT must not bring the
// key mode back.
enum key_read_phase : int { no_key_read, in_key_read, leaving_key_read };

// Written while no key read is on, read by the handlers only while one is.
struct termios terminal_before_keys;
struct termios terminal_in_keys;
std::atomic<int> key_read{no_key_read};
// As for the link state (link_state.h).
#if !(defined(__linux__) && defined(__ARM_ARCH) && __ARM_ARCH < 6)
static_assert(std::atomic<int>::is_always_lock_free);
#endif

struct sigaction previous_actions[NSIG];
struct sigaction stop_action;

void put_terminal_back() {
  if (key_read.load() != no_key_read) tcsetattr(STDIN_FILENO, TCSANOW, &terminal_before_keys);
}

void end_by_signal(int number) {
  const int saved_errno = errno;
  // The program ends here: nothing may bring the key mode back.
  if (key_read.exchange(leaving_key_read) != no_key_read) {
    tcsetattr(STDIN_FILENO, TCSANOW, &terminal_before_keys);
  }
  (void)signal(number, SIG_DFL);
  errno = saved_errno;
  // Held back while this handler runs: it comes as soon as it returns.
  (void)raise(number);
}

void key_mode_again() {
  if (key_read.load() == in_key_read) tcsetattr(STDIN_FILENO, TCSANOW, &terminal_in_keys);
}

// Stops as the default action would, so that the shell sees the same stop.
// In an orphaned process group the kernel drops the stop: no SIGCONT comes.
void stop_by_signal(int number) {
  const int saved_errno = errno;
  put_terminal_back();
  (void)signal(number, SIG_DFL);
  // Pending until the unblock below, where the program stops.
  (void)kill(getpid(), number);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, number);
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  key_mode_again();
  sigaction(number, &stop_action, nullptr);
  errno = saved_errno;
}

// The shell has had the terminal meanwhile and set it up for itself.
void resume_key_mode(int /*signal_number*/) {
  const int saved_errno = errno;
  key_mode_again();
  errno = saved_errno;
}

struct sigaction action_for(int number) {
  struct sigaction action {};
  action.sa_handler = ends_by_default(number) ? end_by_signal
                      : number == SIGTSTP     ? stop_by_signal
                                              : resume_key_mode;
  // The key read goes on after a stop.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  // SIGCONT must reach the program while it stops inside stop_by_signal.
  for (const int ending : ending_signals) sigaddset(&action.sa_mask, ending);
  return action;
}

}  // namespace

// Keys from a pipe or a file have no terminal to put right: no handler
// then, and no signal breaks into the program's writes.
terminal_guard::terminal_guard() : terminal_(isatty(STDIN_FILENO) == 1) {
  if (!terminal_) return;
  stop_action = action_for(SIGTSTP);
  for (int number = 1; number < NSIG; ++number) {
    if (!guarded(number) || sigaction(number, nullptr, &previous_actions[number]) != 0) continue;
    if (previous_actions[number].sa_handler == SIG_IGN) continue;
    const struct sigaction action = action_for(number);
    sigaction(number, &action, nullptr);
  }
}

terminal_guard::~terminal_guard() {
  if (!terminal_) return;
  for (int number = 1; number < NSIG; ++number) {
    if (guarded(number)) sigaction(number, &previous_actions[number], nullptr);
  }
}

void key_read_begins(const struct termios& before, const struct termios& keys) {
  terminal_before_keys = before;
  terminal_in_keys = keys;
  key_read.store(in_key_read);
}

void key_read_ends(const struct termios& before) {
  key_read.store(leaving_key_read);
  tcsetattr(STDIN_FILENO, TCSANOW, &before);
  key_read.store(no_key_read);
}

#include "console.h"

#include <termios.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "main_output.h"
#include "serial_dev.h"

const char serial_device_path[] = SETPOINT_SERIAL_DEVICE;
char SerialTXBuff[1024];

namespace {

constexpr double turn_step = 0.2;
constexpr int setpoint_line_limit = 190;

// Nothing else would tell the operator that the value did not go out.
void report_failed_send(int result, int length, int error) {
  if (result < 0) {
    errno = error;
    perror(serial_device_path);
    return;
  }
  (void)fprintf(stderr, "%s: wrote %d of %d bytes\n", serial_device_path, result, length);
}

void send_setpoint(float value) {
  // Never cut short: a finite float gives at most 47 bytes.
  const int length =
      snprintf(SerialTXBuff, sizeof SerialTXBuff, "%.5f\n", static_cast<double>(value));
  const int result = sd_write(SerialTXBuff);
  const int error = errno;
  if (result != length) report_failed_send(result, length, error);
}

void show_menu() {
  say_line("\n");
  say_line("Menu of Selections");
  say_line("DO NOT PRESS CTRL-C when in this menu selection");
  say_line("e - Exit Application");
  say_line("v - Done.  Connect to LabView");
  say_line("s - enter Desired Velocity Setpoint");
  say_line("q - increment Left");
  say_line("p - increment Right");
}

// A press against the present direction snaps the value back to 0 first.
// Rounded back to float at every step, so the error accumulates.
float stepped(float turn, int direction) {
  if (static_cast<float>(direction) * turn < 0) return 0.0f;
  return static_cast<float>(static_cast<double>(turn) + direction * turn_step);
}

void step_turn(float& turn, int direction) {
  turn = stepped(turn, direction);
  say("turn =%.3f\n", static_cast<double>(turn));
  send_setpoint(turn);
}

// One line without its line end; empty when nothing could be read.
void read_setpoint_line(char (&linebuf)[setpoint_line_limit]) {
  if (fgets(linebuf, setpoint_line_limit, stdin) == nullptr) {
    linebuf[0] = '\0';
    return;
  }
  const size_t length = strlen(linebuf);
  if (length > 0 && linebuf[length - 1] == '\n') linebuf[length - 1] = '\0';
}

void enter_setpoint(float& DVel) {
  say_line("Enter Desired Velocity Setpoint");
  char linebuf[setpoint_line_limit];
  read_setpoint_line(linebuf);
  if (linebuf[0] == '\0') {
    say_line("Error: DVel not changed");
  } else {
    float typed = 0.0f;
    // "%f": leading blanks skipped, trailing text ignored.
    int converted = sscanf(linebuf, "%f", &typed);  // NOLINT(cert-err34-c)
    // Infinity and not-a-number are no velocity a controller can act on.
    if (converted == 1 && !std::isfinite(typed)) converted = 0;
    if (converted == 1) DVel = typed;
    // EOF: nothing but white space; the value stays and is shown.
    if (converted == 1 || converted == EOF) {
      say("DVel = %.3f\n", static_cast<double>(DVel));
    } else {
      say_line("Error: Non numerical value typed");
    }
  }
  send_setpoint(DVel);
}

// The signals that end the program by default while it waits for a key.
constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t ending_signal_count = sizeof ending_signals / sizeof ending_signals[0];

// The terminal settings to put back when a signal ends the program in the
// key read. Written before key_mode_on is set, read only while it is.
struct termios terminal_before_keys;
std::atomic<bool> key_mode_on{false};
// As for the link state (link_state.h).
#if !(defined(__linux__) && defined(__ARM_ARCH) && __ARM_ARCH < 6)
static_assert(std::atomic<bool>::is_always_lock_free);
#endif

// Puts the terminal back, then lets the signal end the program as it would
// have: with its default action, so the shell sees the same status.
void restore_terminal_and_end(int signal_number) {
  const int saved_errno = errno;
  if (key_mode_on.load()) tcsetattr(STDIN_FILENO, TCSANOW, &terminal_before_keys);
  (void)signal(signal_number, SIG_DFL);
  errno = saved_errno;
  // Held back while this handler runs: it comes as soon as it returns.
  (void)raise(signal_number);
}

// For the whole menu: a signal that ends the program in a key read leaves
// the terminal as the read found it, not without echo. A signal that the
// program was started with ignored stays ignored. The previous actions
// come back when the menu is over.
class key_phase_guard {
 public:
  key_phase_guard() {
    struct sigaction action {};
    action.sa_handler = restore_terminal_and_end;
    sigemptyset(&action.sa_mask);
    for (const int number : ending_signals) sigaddset(&action.sa_mask, number);
    for (size_t i = 0; i < ending_signal_count; ++i) {
      sigaction(ending_signals[i], nullptr, &previous_[i]);
      if (previous_[i].sa_handler != SIG_IGN) sigaction(ending_signals[i], &action, nullptr);
    }
  }
  ~key_phase_guard() {
    for (size_t i = 0; i < ending_signal_count; ++i) {
      if (previous_[i].sa_handler != SIG_IGN) sigaction(ending_signals[i], &previous_[i], nullptr);
    }
  }
  key_phase_guard(const key_phase_guard&) = delete;
  key_phase_guard& operator=(const key_phase_guard&) = delete;

 private:
  struct sigaction previous_[ending_signal_count] {};
};

}  // namespace

void setup_serial() {
  sd_setup(serial_device_path);
  sd_ioflush();
}

int mygetch() {
  // Zeroed, so that when standard input is no terminal (tcgetattr fails and
  // writes nothing) the calls below pass defined bytes and fail harmlessly.
  struct termios saved {};
  if (tcgetattr(STDIN_FILENO, &saved) == 0) {
    terminal_before_keys = saved;
    key_mode_on.store(true);
  }
  struct termios keys = saved;
  keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  tcsetattr(STDIN_FILENO, TCSANOW, &keys);
  const int key = getchar();
  tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  key_mode_on.store(false);
  return key;
}

menu_outcome run_menu() {
  const key_phase_guard guard;
  int menu_state = 0;
  float turn = 0.0f;
  float DVel = 0.0f;
  while (menu_state == 0) {
    show_menu();
    const int key = mygetch();
    // Once input has ended every read gives EOF at once.
    if (key == EOF) return menu_exit;
    const auto menukey = static_cast<unsigned char>(key);
    switch (menukey) {
      case 'e': menu_state = menu_exit; break;
      case 'v': menu_state = menu_link_server; break;
      case 's': enter_setpoint(DVel); break;
      case 'q': step_turn(turn, -1); break;
      case 'p': step_turn(turn, +1); break;
      default: break;
    }
  }
  return static_cast<menu_outcome>(menu_state);
}

#include "console.h"

#include <termios.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "console_out.h"
#include "serial_dev.h"

const char serial_device_path[] = SETPOINT_SERIAL_DEVICE;
const char program_version[] = SETPOINT_VERSION;
char SerialTXBuff[1024];

namespace {

constexpr double turn_step = 0.2;
constexpr int setpoint_line_limit = 190;

// The operator must learn that the robot did not get the value: nothing
// else would tell, since the line is not sent again.
void report_failed_send(int result, int length, int error) {
  if (result < 0) {
    errno = error;
    perror(serial_device_path);
    return;
  }
  (void)fprintf(stderr, "%s: wrote %d of %d bytes\n", serial_device_path, result, length);
}

void send_setpoint(float value) {
  // Cannot be cut short: only finite values are stored, and a finite float
  // gives at most 47 bytes.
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
// The step is taken in double precision and rounded back when stored, so
// its error accumulates press by press.
float stepped(float turn, int direction) {
  if (static_cast<float>(direction) * turn < 0) return 0.0f;
  return static_cast<float>(static_cast<double>(turn) + direction * turn_step);
}

void step_turn(float& turn, int direction) {
  turn = stepped(turn, direction);
  say("turn =%.3f\n", static_cast<double>(turn));
  send_setpoint(turn);
}

// Reads one line without its line end. A line that reached the end of
// input, or the limit, before a line end keeps every character read. Gives
// an empty text when nothing could be read.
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
    // sscanf's "%f" is the conversion wanted: leading blanks skipped, trailing
    // text ignored, EOF for a text of nothing but blanks.
    int converted = sscanf(linebuf, "%f", &typed);  // NOLINT(cert-err34-c)
    // Infinity and not-a-number are no velocity a controller can act on.
    if (converted == 1 && !std::isfinite(typed)) converted = 0;
    if (converted == 1) DVel = typed;
    // EOF here means the text held nothing but white space: the value
    // stays and is shown all the same.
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
// key read. Written before key_mode_saved is set, read only after it is.
struct termios terminal_before_keys;
std::atomic<bool> key_mode_saved{false};
// As for the link state (link_state.h).
#if !(defined(__linux__) && defined(__ARM_ARCH) && __ARM_ARCH < 6)
static_assert(std::atomic<bool>::is_always_lock_free);
#endif

// Puts the terminal back, then lets the signal end the program as it would
// have: with its default action, so the shell sees the same status.
void restore_terminal_and_end(int signal_number) {
  const int saved_errno = errno;
  if (key_mode_saved.load()) tcsetattr(STDIN_FILENO, TCSANOW, &terminal_before_keys);
  (void)signal(signal_number, SIG_DFL);
  errno = saved_errno;
  // Held back while this handler runs: it comes as soon as it returns.
  (void)raise(signal_number);
}

// For the span of one key read: a signal that ends the program leaves the
// terminal as it found it, not without echo. A signal that the program was
// started with ignored stays ignored. The previous actions come back when
// the read is over.
class key_read_guard {
 public:
  key_read_guard(const struct termios& settings, bool terminal) {
    if (terminal) {
      terminal_before_keys = settings;
      key_mode_saved.store(true);
    }
    struct sigaction action {};
    action.sa_handler = restore_terminal_and_end;
    sigemptyset(&action.sa_mask);
    for (const int number : ending_signals) sigaddset(&action.sa_mask, number);
    for (size_t i = 0; i < ending_signal_count; ++i) {
      sigaction(ending_signals[i], nullptr, &previous_[i]);
      if (previous_[i].sa_handler != SIG_IGN) sigaction(ending_signals[i], &action, nullptr);
    }
  }
  ~key_read_guard() {
    key_mode_saved.store(false);
    for (size_t i = 0; i < ending_signal_count; ++i) {
      sigaction(ending_signals[i], &previous_[i], nullptr);
    }
  }
  key_read_guard(const key_read_guard&) = delete;
  key_read_guard& operator=(const key_read_guard&) = delete;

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
  const bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
  const key_read_guard guard{saved, terminal};
  struct termios keys = saved;
  keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  tcsetattr(STDIN_FILENO, TCSANOW, &keys);
  const int key = getchar();
  tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  return key;
}

menu_outcome run_menu() {
  int menu_state = 0;
  float turn = 0.0f;
  float DVel = 0.0f;
  while (menu_state == 0) {
    show_menu();
    const int key = mygetch();
    // Once input has ended every read gives EOF at once; end as 'e' does
    // rather than printing the menu without end.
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

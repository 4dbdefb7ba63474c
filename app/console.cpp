#include "console.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "key_terminal.h"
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

// A terminal left non-blocking by an earlier program fails a read with
// EAGAIN, a signal with EINTR: neither is the end of input. Waits for input
// and gives true when the read is to be tried again.
bool read_may_go_on() {
  const int error = errno;
  if (ferror(stdin) == 0 || (error != EAGAIN && error != EWOULDBLOCK && error != EINTR))
    return false;
  clearerr(stdin);
  pollfd input{STDIN_FILENO, POLLIN, 0};
  if (error != EINTR) (void)poll(&input, 1, -1);
  return true;
}

int read_key() {
  int key = 0;
  do {
    key = getchar();
  } while (key == EOF && read_may_go_on());
  return key;
}

// One line without its line end; empty when nothing could be read.
void read_setpoint_line(char (&linebuf)[setpoint_line_limit]) {
  const char* line = nullptr;
  do {
    line = fgets(linebuf, setpoint_line_limit, stdin);
  } while (line == nullptr && read_may_go_on());
  // Ctrl-D at the prompt: an empty line, not the end of the keys.
  if (feof(stdin) != 0 && isatty(STDIN_FILENO) == 1) clearerr(stdin);
  if (line == nullptr) {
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
  struct termios keys = saved;
  keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  if (terminal) key_read_begins(saved, keys);
  tcsetattr(STDIN_FILENO, TCSANOW, &keys);
  const int key = read_key();
  key_read_ends(saved);
  return key;
}

menu_outcome run_menu() {
  const terminal_guard guard;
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

#include "console.h"

#include <termios.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>

#include "console_out.h"
#include "serial_dev.h"

const char serial_device_path[] = SETPOINT_SERIAL_DEVICE;
char SerialTXBuff[1024];

namespace {

constexpr double turn_step = 0.2;
constexpr int setpoint_line_limit = 190;

void send_setpoint(float value) {
  // Cannot be cut short: a finite float gives at most 47 bytes.
  (void)snprintf(SerialTXBuff, sizeof SerialTXBuff, "%.5f\n", static_cast<double>(value));
  sd_write(SerialTXBuff);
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

// Reads one line; the last character goes whatever it is (normally the
// newline). Gives an empty text when nothing could be read.
void read_setpoint_line(char (&linebuf)[setpoint_line_limit]) {
  if (fgets(linebuf, setpoint_line_limit, stdin) == nullptr) {
    linebuf[0] = '\0';
    return;
  }
  const size_t length = strlen(linebuf);
  if (length > 0) linebuf[length - 1] = '\0';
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
    const int converted = sscanf(linebuf, "%f", &typed);  // NOLINT(cert-err34-c)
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

}  // namespace

void setup_serial() {
  sd_setup(serial_device_path);
  sd_ioflush();
}

int mygetch() {
  // Zeroed, so that when standard input is no terminal (tcgetattr fails and
  // writes nothing) the calls below pass defined bytes and fail harmlessly.
  struct termios saved {};
  tcgetattr(STDIN_FILENO, &saved);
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

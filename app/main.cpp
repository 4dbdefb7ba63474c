/*
 * Readies the standard descriptors, answers a lone --help or --version, then sets up the serial
 * device and runs the key menu. Unless the menu returns menu_exit, control passes to the link
 * server, whose result becomes the exit status.
 */
#include <cstdio>
#include <cstring>

#include "console.h"
#include "link_server.h"
#include "main_output.h"
#include "serial_dev.h"
#include "standard_streams.h"

namespace {

const char program_version[] = SETPOINT_VERSION;

void print_usage() {
  printf(
      "Usage: setpoint_link [PORT]\n"
      "Sends the motion setpoints typed at a one-key menu, one text line per\n"
      "change, over the serial device\n"
      "  %s\n"
      "then, after key 'v', serves a framed TCP link on PORT (10001 when not\n"
      "given) and prints each frame, until Ctrl-C.\n"
      "  --help     show this text and end\n"
      "  --version  show the version and end\n",
      serial_device_path);
}

// --help and --version count only as the only argument, as the port does.
bool answered_option(int argc, char** argv) {
  // With `--help 5` argc is 3, so no option is answered and the menu starts.
  if (argc != 2) return false;
  if (strcmp(argv[1], "--help") == 0) {
    print_usage();
    return true;
  }
  if (strcmp(argv[1], "--version") == 0) {
    printf("setpoint_link %s\n", program_version);
    return true;
  }
  // Any other lone argument is left for run_link_server, which gets argv unchanged.
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (!open_closed_standard_streams()) {
    // Seen only where standard error is open.
    perror("/dev/null");
    return 1;
  }
  // Answered before the serial setup, so neither option touches the device.
  if (answered_option(argc, argv)) return 0;
  say("Initializing serial port driver %s...\n", serial_device_path);
  setup_serial();
  say_line("...OK");
  sd_set_blocking();
  say_line(".");
  sd_ioflush();
  if (run_menu() == menu_exit) return 0;
  return run_link_server(argc, argv);
}

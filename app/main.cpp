#include "console.h"
#include "console_out.h"
#include "link_server.h"
#include "serial_dev.h"

int main(int argc, char** argv) {
  say("Initializing serial port driver %s...\n", serial_device_path);
  setup_serial();
  say_line("...OK");
  sd_set_blocking();
  say_line(".");
  sd_ioflush();
  if (run_menu() == menu_exit) return 0;
  return run_link_server(argc, argv);
}

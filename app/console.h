// Operator console: the serial device's set-up and the one-key menu that
// sends every change of a value as one "%.5f\n" line.
#pragma once

// The serial device, fixed when the program is built.
extern const char serial_device_path[];

extern char SerialTXBuff[1024];

// What ended the menu.
enum menu_outcome { menu_exit = 1, menu_link_server = 2 };

// Opens, configures and flushes the serial device; ends the process with
// status 255 if it cannot be opened.
void setup_serial();

// Next character of standard input (getchar's result), read with line mode
// and echo off.
int mygetch();

// Runs the menu until 'e' or the end of input (menu_exit) or 'v'.
menu_outcome run_menu();

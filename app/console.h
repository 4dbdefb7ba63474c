// Operator console: brings up the serial device and runs the one-key menu
// that steps the turn value and takes a velocity setpoint, sending every
// change over the serial device as one "%.5f\n" line.
#pragma once

// The serial device, fixed when the program is built.
extern const char serial_device_path[];
// The program's version, fixed when it is built.
extern const char program_version[];

// Every setpoint line is formatted here and sent from here.
extern char SerialTXBuff[1024];

// What ended the menu.
enum menu_outcome { menu_exit = 1, menu_link_server = 2 };

// Opens and configures the serial device, then flushes it. Ends the process
// with status 255 if the device cannot be opened.
void setup_serial();

// Next character of standard input (getchar's result, EOF at the end),
// read with line mode and echo off; the terminal settings are restored.
int mygetch();

// Shows the menu and acts on keys until 'e' (or the end of standard
// input: menu_exit) or 'v' (menu_link_server).
menu_outcome run_menu();

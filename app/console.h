// The one-key menu; every change of a value goes out as one line.
#pragma once

// The serial device, fixed when the program is built.
extern const char serial_device_path[];

extern char SerialTXBuff[1024];

// What ended the menu.
enum menu_outcome { menu_exit = 1, menu_link_server = 2 };

// Opens, configures and flushes the serial device; ends the process with
// status 255 if it cannot be opened.
void setup_serial();

// getchar's result, read with line mode and echo off.
int mygetch();

// Runs the menu until 'e' or the end of input (menu_exit) or 'v'.
menu_outcome run_menu();

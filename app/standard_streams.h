// The three standard descriptors, made safe before anything else is opened.
#pragma once

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so
// that no file opened later takes its number: the serial device on
// descriptor 1 would get the console's output, on 0 it would feed the menu.
// Open descriptors are left as they are. Returns false when /dev/null
// could not be opened; the descriptors before the failing one stay fixed.
bool open_closed_standard_streams();

// The three standard descriptors, made safe before anything else is opened.
#pragma once

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed: the
// serial device on 1 would get the program's output, on 0 feed the menu.
// Returns false when /dev/null could not be opened.
bool open_closed_standard_streams();

// One serial device held in module state. Failures are reported through
// perror only where noted; otherwise the system call's result comes back.
#pragma once

#include <termios.h>

// Module state, zero at program start.
extern int sd_dev_fd;               // descriptor of the open device
extern char sd_dev_name[256];       // path given to sd_setup, cut to 255 chars
extern struct termios sd_options;   // working copy of the device settings
extern int sd_flags;                // flags word of the last successful mode switch
extern int sd_blocking;             // 0: one call per transfer; else loop to the end
extern unsigned char sd_data[256];  // receive buffer of sd_read

// Opens and locks `path`, applies raw 115200 8N1, non-blocking, and prints
// "set". A failed open or a lock held elsewhere is reported and ends the
// process with status 255, the line untouched. A non-terminal is accepted.
void sd_setup(const char* path);

// Clear / set O_NONBLOCK. Return the flags word written (also in sd_flags),
// or -1 with sd_flags unchanged. A failed read of the flags is reported.
int sd_set_blocking();
int sd_set_nonblocking();

// Discard received input, written output, or both. Return tcflush's result.
int sd_iflush();
int sd_oflush();
int sd_ioflush();

// With sd_blocking 0: one call, its result as it is. Otherwise loop until
// `count` bytes moved, retrying EINTR; a failed call is reported and gives
// -1, a call that moves nothing gives the count so far. A negative count:
// -1 with errno EINVAL, no report.
int sd_writen(const void* bytes, int count);
int sd_readn(void* dest, int count);

// Sends the whole text, waiting out short writes. Returns its length; after
// a real failure the bytes sent before it, or -1 if none; no report. A text
// cut short makes the next one begin with a line end.
int sd_write(const char* text);
// Reads up to `count` bytes (at most 256) into sd_data; sd_readn's result.
int sd_read(int count);

// Sets sd_blocking, choosing the transfer mode of sd_writen and sd_readn.
void sd_set_transfer_looping(int looping);

// Output speed in bits per second (115200 for an unknown code).
int sd_get_speed();
// Applies the highest tabled speed not above `bps` (below 300: hang up);
// sd_set_options's result. A failing speed setter is reported, not fatal.
int sd_set_speed(int bps);

// Read the settings into sd_options / apply them now. 0 or -1, no report.
int sd_get_options();
int sd_set_options();

// Closes the device; sd_dev_fd keeps its number.
void sd_kill();

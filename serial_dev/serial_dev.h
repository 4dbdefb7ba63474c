// Serial device driver: one serial device held in module state.
//
// sd_setup opens the device and puts it into a fixed raw setting
// (115200 baud, 8N1, no flow control, non-blocking); the other operations
// act on that device. Failures are reported through perror only where
// noted; everything else hands the system call's result back unchanged.
#pragma once

#include <termios.h>

// Module state, zero at program start.
extern int sd_dev_fd;               // descriptor of the open device
extern char sd_dev_name[256];       // path given to sd_setup, cut to 255 chars
extern struct termios sd_options;   // working copy of the device settings
extern int sd_flags;                // flags word of the last successful mode switch
extern int sd_blocking;             // 0: one call per transfer; else loop to the end
extern unsigned char sd_data[256];  // receive buffer of sd_read

// Opens `path` (read/write, no controlling tty, non-blocking), takes an
// exclusive flock on it, flushes it, applies the raw 115200 8N1 setting and
// prints "set". If the open fails it reports "<path>: <error>" and ends the
// process with status 255; if another process holds the lock it reports
// "<path>: in use by another program" and ends with 255, having changed
// nothing on the line. A path that is no terminal is opened anyway and
// "set" is still printed.
void sd_setup(const char* path);

// Clears (blocking) or sets (non-blocking) O_NONBLOCK. Returns the flags
// word written, now also in sd_flags; or -1 with sd_flags unchanged when
// writing the flags failed (a failed read of the flags is reported too and
// the switch goes on with -1 as the word).
int sd_set_blocking();
int sd_set_nonblocking();

// Discard received input, written output, or both. Return tcflush's result.
int sd_iflush();
int sd_oflush();
int sd_ioflush();

// Transfers `count` bytes. With sd_blocking 0: one call, its result
// returned as it is (count 0 included). Otherwise the call is repeated until
// all bytes are moved (result `count`), retried after EINTR; a failed call
// is reported ("serial_dev::write" / "serial_dev::read") and gives -1, a
// call that moves nothing ends the transfer with the count moved so far.
// A negative count moves nothing: -1 with errno EINVAL, no report.
int sd_writen(const void* bytes, int count);
int sd_readn(void* dest, int count);

// Sends the text without its terminator, whole: a short or interrupted
// write is followed by the rest (waiting, on a non-blocking device, until it
// takes bytes). Gives the text's length; or, when a write fails for real,
// the bytes sent before it (the text is then cut short), or -1 when none
// were; nothing is reported, in either transfer mode. After a text cut
// short the next one begins with a line end. The empty text is one call of
// sd_writen with count 0.
int sd_write(const char* text);
// Reads up to `count` bytes (cut to 256) into sd_data; the result of sd_readn
// (-1 for a negative count).
int sd_read(int count);

// Sets sd_blocking, choosing the transfer mode of sd_writen and sd_readn.
void sd_set_transfer_looping(int looping);

// Current output speed in bits per second (codes outside the table: 115200).
int sd_get_speed();
// Applies the highest tabled speed not above `bps` (below 300: B0, hang up)
// to both directions; the result of sd_set_options. A failing speed setter
// is reported and the settings are applied all the same.
int sd_set_speed(int bps);

// Read the device settings into sd_options / apply them at once.
// Return the system call's result (0 or -1), no report.
int sd_get_options();
int sd_set_options();

// Closes the device; the result is dropped and sd_dev_fd keeps its number.
void sd_kill();

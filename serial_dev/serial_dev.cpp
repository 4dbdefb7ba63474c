#include "serial_dev.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int sd_dev_fd;
char sd_dev_name[256];
struct termios sd_options;
int sd_flags;
int sd_blocking;
unsigned char sd_data[256];

namespace {

// perror may itself change errno; callers and exit statuses must still see
// the error of the call that failed.
void report(const char* message) {
  const int saved = errno;
  perror(message);
  errno = saved;
}

// Ascending, so sd_set_speed can round a number down to a row.
struct speed_row {
  speed_t code;
  int bps;
};
constexpr speed_row speed_table[] = {
    {B0, 0},       {B300, 300},     {B1200, 1200},   {B2400, 2400},   {B4800, 4800},
    {B9600, 9600}, {B19200, 19200}, {B38400, 38400}, {B57600, 57600}, {B115200, 115200},
};
constexpr int fallback_bps = 115200;

int speed_of_code(speed_t code) {
  for (const speed_row& row : speed_table) {
    if (row.code == code) return row.bps;
  }
  return fallback_bps;
}

speed_t code_at_or_below(int bps) {
  speed_t code = B0;
  for (const speed_row& row : speed_table) {
    if (row.bps <= bps) code = row.code;
  }
  return code;
}

int set_nonblock_flag(bool nonblocking, const char* get_message, const char* set_message) {
  int flags = fcntl(sd_dev_fd, F_GETFL);
  if (flags == -1) report(get_message);
  flags = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (fcntl(sd_dev_fd, F_SETFL, flags) == -1) {
    report(set_message);
    return -1;
  }
  sd_flags = flags;
  return flags;
}

template <typename Step>
int transfer(int count, const char* failure_message, Step step) {
  // Otherwise the loop would report a negative count as done, and the
  // single call would pass it on as a huge size.
  if (count < 0) {
    errno = EINVAL;
    return -1;
  }
  if (sd_blocking == 0) return static_cast<int>(step(0, static_cast<size_t>(count)));
  int done = 0;
  while (done < count) {
    const ssize_t moved = step(static_cast<size_t>(done), static_cast<size_t>(count - done));
    if (moved > 0) {
      done += static_cast<int>(moved);
    } else if (moved == 0) {
      return done;
    } else if (errno != EINTR) {
      report(failure_message);
      return -1;
    }
  }
  return count;
}

// Two programs on one line would steer one controller. A file system
// without locks does not keep the line from being used.
void refuse_if_in_use(const char* path) {
  if (flock(sd_dev_fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) return;
  (void)fprintf(stderr, "%s: in use by another program\n", path);
  exit(-1);
}

// True after a text went out only in part: its fragment has no line end.
bool text_cut_short;

// Waits until the device takes bytes again, as a blocking write would.
void wait_writable() {
  struct pollfd device {};
  device.fd = sd_dev_fd;
  device.events = POLLOUT;
  (void)poll(&device, 1, -1);
}

// `count`; after a real failure the bytes written before it, or -1 if none.
int write_whole(const char* bytes, int count) {
  int done = 0;
  while (done < count) {
    const ssize_t moved = write(sd_dev_fd, bytes + done, static_cast<size_t>(count - done));
    if (moved > 0) {
      done += static_cast<int>(moved);
    } else if (moved < 0 && errno == EINTR) {
      continue;
    } else if (moved < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      wait_writable();
    } else {
      return done > 0 ? done : -1;
    }
  }
  return count;
}

}  // namespace

void sd_setup(const char* path) {
  sd_dev_fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
  const int open_errno = errno;
  const size_t stored = strnlen(path, sizeof sd_dev_name - 1);
  memcpy(sd_dev_name, path, stored);
  sd_dev_name[stored] = '\0';
  if (sd_dev_fd < 0) {
    errno = open_errno;
    perror(path);
    exit(-1);
  }
  refuse_if_in_use(path);
  text_cut_short = false;
  sd_ioflush();
  tcgetattr(sd_dev_fd, &sd_options);
  sd_options.c_cflag = B115200 | CS8 | CREAD | CLOCAL;
  sd_options.c_iflag = IGNPAR;
  sd_options.c_oflag = 0;
  sd_options.c_lflag = 0;
  sd_options.c_cc[VMIN] = 1;
  sd_options.c_cc[VTIME] = 0;
  tcsetattr(sd_dev_fd, TCSANOW, &sd_options);
  puts("set");
}

int sd_set_blocking() {
  return set_nonblock_flag(false, "serial_dev::set_blocking get\n",
                           "serial_dev::set_blocking set \n");
}

int sd_set_nonblocking() {
  return set_nonblock_flag(true, "serial_dev::set_nonblocking get\n",
                           "serial_dev::set_nonblocking set \n");
}

int sd_iflush() { return tcflush(sd_dev_fd, TCIFLUSH); }
int sd_oflush() { return tcflush(sd_dev_fd, TCOFLUSH); }
int sd_ioflush() { return tcflush(sd_dev_fd, TCIOFLUSH); }

int sd_writen(const void* bytes, int count) {
  const auto* source = static_cast<const unsigned char*>(bytes);
  return transfer(count, "serial_dev::write",
                  [source](size_t at, size_t n) { return write(sd_dev_fd, source + at, n); });
}

int sd_readn(void* dest, int count) {
  auto* target = static_cast<unsigned char*>(dest);
  return transfer(count, "serial_dev::read",
                  [target](size_t at, size_t n) { return read(sd_dev_fd, target + at, n); });
}

// The line end before the next text keeps a fragment from being read as
// the start of it. A fragment short of more than its line end also lacks a
// digit, so it never looks like a whole setpoint line.
int sd_write(const char* text) {
  const int length = static_cast<int>(strlen(text));
  if (length == 0) return sd_writen(text, 0);
  if (text_cut_short) {
    if (write_whole("\n", 1) != 1) return -1;
    text_cut_short = false;
  }
  const int written = write_whole(text, length);
  text_cut_short = written > 0 && written < length;
  return written;
}

int sd_read(int count) {
  const int limit = static_cast<int>(sizeof sd_data);
  return sd_readn(sd_data, count > limit ? limit : count);
}

void sd_set_transfer_looping(int looping) { sd_blocking = looping; }

int sd_get_speed() {
  sd_get_options();
  return speed_of_code(cfgetospeed(&sd_options));
}

int sd_set_speed(int bps) {
  const speed_t code = code_at_or_below(bps);
  sd_get_options();
  if (cfsetispeed(&sd_options, code) != 0) report("Failed setting input speed\n");
  if (cfsetospeed(&sd_options, code) != 0) report("Failed setting output speed\n");
  return sd_set_options();
}

int sd_get_options() { return tcgetattr(sd_dev_fd, &sd_options); }
int sd_set_options() { return tcsetattr(sd_dev_fd, TCSANOW, &sd_options); }

void sd_kill() { close(sd_dev_fd); }

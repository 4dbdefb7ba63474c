/*
 * Fills closed descriptors among 0 to 2 with /dev/null, lowest first.
 */
#include "standard_streams.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

bool open_closed_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open returns the lowest free number, which is fd because all below it are open.
    if (open("/dev/null", O_RDWR) != fd) return false;
  }
  return true;
}

// Descriptors that tests open, closed when the test is done with them.
#pragma once

#include <fcntl.h>
#include <unistd.h>

// A descriptor closed when it goes out of scope (-1: none).
class owned_fd {
 public:
  explicit owned_fd(int fd) : fd_(fd) {}
  ~owned_fd() {
    if (fd_ >= 0) close(fd_);
  }
  owned_fd(const owned_fd&) = delete;
  owned_fd& operator=(const owned_fd&) = delete;

  int get() const { return fd_; }

 private:
  int fd_;
};

// A descriptor number that is not open. It lies far above the lowest free
// numbers, which the next open, dup or pipe of a test (an output capture
// included) would hand out again, so it stays closed for the whole test.
inline int closed_descriptor() {
  constexpr int high_number = 500;
  const int low = open("/dev/null", O_RDONLY);
  const int high = fcntl(low, F_DUPFD, high_number);
  close(low);
  close(high);
  // Only the number is wanted.
  // cppcheck-suppress deallocret
  return high;
}

// Standard output or standard error sent elsewhere for a while, so that a
// test can compare what was written byte for byte. Both the stdio layer and
// plain write(2) calls are caught: the stream's descriptor itself is moved.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// A report as perror writes it: the message, ": ", the error's text and a
// line end.
inline std::string perror_line(const std::string& message, int error) {
  return message + ": " + strerror(error) + "\n";
}

// An unlinked temporary file, closed at the end of its life. A death test's
// child can write into it and the parent read it afterwards.
class temporary_file {
 public:
  temporary_file() {
    char name[] = "/tmp/setpoint_test_XXXXXX";
    fd_ = mkstemp(name);
    if (fd_ < 0) {
      const int error = errno;
      ADD_FAILURE() << "mkstemp: " << strerror(error);
      return;
    }
    unlink(name);
  }
  ~temporary_file() {
    if (fd_ >= 0) close(fd_);
  }
  temporary_file(const temporary_file&) = delete;
  temporary_file& operator=(const temporary_file&) = delete;

  int fd() const { return fd_; }

  // Everything written into the file so far.
  std::string contents() const {
    std::string text;
    char chunk[16 * 1024];
    for (;;) {
      const ssize_t got = pread(fd_, chunk, sizeof chunk, static_cast<off_t>(text.size()));
      if (got <= 0) return text;
      text.append(chunk, static_cast<size_t>(got));
    }
  }

 private:
  int fd_ = -1;
};

// Points the standard stream `stream_fd` (STDOUT_FILENO or STDERR_FILENO)
// at `target_fd` while it lives, or until restore(). Whatever stdio holds
// is flushed first, at both ends.
class stream_redirect {
 public:
  stream_redirect(int stream_fd, int target_fd) : stream_fd_(stream_fd) {
    if (target_fd < 0) return;
    (void)fflush(nullptr);
    saved_fd_ = dup(stream_fd);
    dup2(target_fd, stream_fd);
  }
  ~stream_redirect() { restore(); }
  stream_redirect(const stream_redirect&) = delete;
  stream_redirect& operator=(const stream_redirect&) = delete;

  // Puts the stream back, so that failure messages are seen again.
  void restore() {
    if (saved_fd_ < 0) return;
    (void)fflush(nullptr);
    dup2(saved_fd_, stream_fd_);
    close(saved_fd_);
    saved_fd_ = -1;
  }

 private:
  int stream_fd_;
  int saved_fd_ = -1;
};

// Sends the standard stream `stream_fd` into a temporary file while it
// lives, or until text() or restore().
class stream_capture {
 public:
  explicit stream_capture(int stream_fd = STDOUT_FILENO) : redirect_(stream_fd, file_.fd()) {}

  // Ends the capture, if it still runs, and returns everything captured.
  std::string text() {
    redirect_.restore();
    return file_.contents();
  }
  // Ends the capture without reading it.
  void restore() { redirect_.restore(); }
  // True once at least `length` bytes came; the capture goes on.
  bool holds_at_least(size_t length) const { return file_.contents().size() >= length; }

 private:
  temporary_file file_;  // made before the redirect, closed after it
  stream_redirect redirect_;
};

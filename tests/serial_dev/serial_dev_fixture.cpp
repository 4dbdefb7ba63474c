/*
 * Resets the driver's globals before a test and afterwards releases what the test registered.
 * Helpers that open a descriptor pass it to own, and make_temp_dir records its directory; TearDown
 * works through both lists, so cleanup also happens when a fatal assertion ends a test early. On a
 * pseudo-terminal the order is open_pty, then setup_device on slave_path_, after which the test
 * plays the far end on master_.
 */
#include "serial_dev_fixture.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

void SerialDevTest::SetUp() {
  // -1 rather than the start value 0, so that a test that forgot its device
  // cannot act on standard input.
  sd_dev_fd = -1;
  sd_flags = 0;
  sd_blocking = 0;
  memset(sd_dev_name, 0, sizeof sd_dev_name);
  memset(&sd_options, 0, sizeof sd_options);
  memset(sd_data, 0, sizeof sd_data);
}

namespace {

// A nonzero result from remove stops the nftw walk, leaving the remaining entries in place.
int remove_entry(const char* path, const struct stat* /*status*/, int /*type*/,
                 struct FTW* /*walk*/) {
  return remove(path);
}

}  // namespace

void SerialDevTest::TearDown() {
  for (int fd : owned_fds_) close(fd);
  owned_fds_.clear();
  // FTW_DEPTH visits contents before their directory, because remove fails on a directory that is
  // not empty. FTW_PHYS keeps the walk from following symbolic links, such as one to the slave
  // device.
  for (const std::string& dir : temp_dirs_)
    nftw(dir.c_str(), remove_entry, 8, FTW_DEPTH | FTW_PHYS);
  temp_dirs_.clear();
  sd_dev_fd = -1;
}

void SerialDevTest::open_pty() {
  char name[256] = {};
  ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0) << strerror(errno);
  own(master_);
  own(slave_);
  slave_path_ = name;
}

std::string SerialDevTest::setup_device(const std::string& path) {
  stream_capture out;
  sd_setup(path.c_str());
  own(sd_dev_fd);
  return out.text();
}

void SerialDevTest::setup_on_pty() {
  ASSERT_NO_FATAL_FAILURE(open_pty());
  ASSERT_EQ(setup_device(slave_path_), "set\n");
}

int SerialDevTest::own(int fd) {
  owned_fds_.push_back(fd);
  return fd;
}

// Needed after a test closes a descriptor itself: the number may be reused, and TearDown would
// then close something else.
void SerialDevTest::disown(int fd) {
  for (auto it = owned_fds_.begin(); it != owned_fds_.end(); ++it) {
    if (*it == fd) {
      owned_fds_.erase(it);
      return;
    }
  }
}

void SerialDevTest::own_pair(const int pair[2]) {
  own(pair[0]);
  own(pair[1]);
}

void SerialDevTest::set_vmin_outside_driver(cc_t vmin) const {
  struct termios outside {};
  ASSERT_EQ(tcgetattr(slave_, &outside), 0);
  outside.c_cc[VMIN] = vmin;
  ASSERT_EQ(tcsetattr(slave_, TCSANOW, &outside), 0);
}

std::array<int, 2> SerialDevTest::own_pipe() {
  std::array<int, 2> ends{-1, -1};
  if (pipe(ends.data()) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return ends;
  }
  own_pair(ends.data());
  return ends;
}

std::string SerialDevTest::make_temp_dir() {
  char name[] = "/tmp/serial_dev_test_XXXXXX";
  if (mkdtemp(name) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    return "";
  }
  temp_dirs_.emplace_back(name);
  return name;
}

bool wait_readable(int fd) {
  struct pollfd entry = {fd, POLLIN, 0};
  // A hang-up also counts as ready, so the read that follows may return 0.
  return poll(&entry, 1, wait_limit_ms) == 1;
}

std::string read_through(int fd, char marker) {
  std::string text;
  while (text.empty() || text.back() != marker) {
    if (!wait_readable(fd)) return text;
    char byte = 0;
    // Reading single bytes leaves everything behind the marker unread for the next call.
    if (read(fd, &byte, 1) != 1) return text;
    text += byte;
  }
  return text;
}

std::string drain(int fd) {
  std::string text;
  char chunk[4096];
  struct pollfd entry = {fd, POLLIN, 0};
  // Asks before each read, so that even a blocking descriptor never waits.
  while (poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got <= 0) return text;
    text.append(chunk, static_cast<size_t>(got));
  }
  return text;
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

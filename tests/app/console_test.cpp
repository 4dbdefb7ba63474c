// The console's sending of setpoint lines and the standard descriptors it
// starts with.
//
// The executable is linked with --wrap=write: every write of the program
// passes through the wrapper below, which can make the serial device's
// write fail or fall short, as an unplugged adapter or a full line would.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>

#include "console.h"
#include "descriptor.h"
#include "output_capture.h"
#include "serial_dev.h"
#include "standard_streams.h"
#include "table_cases.h"

// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" ssize_t __real_write(int fd, const void* bytes, size_t count);

namespace {

// How the device's next writes end: all bytes taken, a failure with
// `error`, or at most `short_count` bytes taken; with both, the first write
// takes `short_count` bytes and the later ones fail with `error`.
struct device_write {
  int error;
  ssize_t short_count;
};
device_write device_writes{0, -1};

}  // namespace

// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" ssize_t __wrap_write(int fd, const void* bytes, size_t count) {
  if (fd != sd_dev_fd) return __real_write(fd, bytes, count);
  if (device_writes.short_count >= 0) {
    count = std::min(count, static_cast<size_t>(device_writes.short_count));
    if (device_writes.error != 0) device_writes.short_count = -1;
    return __real_write(fd, bytes, count);
  }
  if (device_writes.error != 0) {
    errno = device_writes.error;
    return -1;
  }
  return __real_write(fd, bytes, count);
}

namespace {

struct send_case {
  const char* name;
  device_write writes;
  const char* sent;  // what reached the device
  // What standard error shows after the device's path: the report of this
  // error, else this text, else nothing at all.
  int reported_error;
  const char* reported_text;
};

void PrintTo(const send_case& c, std::ostream* out) { *out << c.name; }

const send_case send_cases[] = {
    {"Sent", {0, -1}, "0.20000\n", 0, nullptr},
    {"Failed", {EIO, -1}, "", EIO, nullptr},
    // Short writes are followed by the rest of the line.
    {"ShortIsCompleted", {0, 3}, "0.20000\n", 0, nullptr},
    {"ShortThenFailed", {EIO, 3}, "0.2", 0, ": wrote 3 of 8 bytes\n"},
};

std::string expected_report(const send_case& c) {
  if (c.reported_error != 0) return perror_line(serial_device_path, c.reported_error);
  if (c.reported_text != nullptr) return serial_device_path + std::string(c.reported_text);
  return "";
}

class SetpointSend : public ::testing::TestWithParam<send_case> {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(device_), 0);
    sd_dev_fd = device_[1];
  }
  void TearDown() override {
    device_writes = {0, -1};
    close(device_[0]);
    close(device_[1]);
  }

  // Runs the menu on `keys` as standard input; gives what it printed on
  // standard error and what reached the device.
  void run_menu_on(const std::string& keys, std::string* errors, std::string* sent) {
    temporary_file input;
    ASSERT_TRUE(write_all_to(input.fd(), keys));
    ASSERT_EQ(lseek(input.fd(), 0, SEEK_SET), 0);
    const int saved_input = dup(STDIN_FILENO);
    dup2(input.fd(), STDIN_FILENO);
    clearerr(stdin);
    stream_capture console;
    stream_capture reports(STDERR_FILENO);
    device_writes = GetParam().writes;
    EXPECT_EQ(run_menu(), menu_exit);
    device_writes = {0, -1};
    reports.restore();
    console.restore();
    *errors = reports.text();
    dup2(saved_input, STDIN_FILENO);
    close(saved_input);
    clearerr(stdin);
    close(device_[1]);
    device_[1] = -1;
    char received[64] = {};
    const ssize_t got = read(device_[0], received, sizeof received);
    sent->assign(received, got > 0 ? static_cast<size_t>(got) : 0);
  }

 private:
  static bool write_all_to(int fd, const std::string& text) {
    return __real_write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  int device_[2] = {-1, -1};
};

// A send that fails or falls short is reported once, naming the device,
// in the system error reporter's form; nothing is sent again, and the
// menu goes on to its end as after a send that worked.
TEST_P(SetpointSend, FailureIsReportedOnceWithTheDeviceAndTheError) {
  std::string errors;
  std::string sent;
  run_menu_on("pe", &errors, &sent);
  EXPECT_EQ(errors, expected_report(GetParam()));
  EXPECT_EQ(sent, GetParam().sent);
}

INSTANTIATE_TEST_SUITE_P(Console, SetpointSend, ::testing::ValuesIn(send_cases), case_name());

// Each standard descriptor closed in a child of its own: afterwards it is
// open on /dev/null, and the next file opened takes a number above 2. The
// others are left as they were.
class ClosedStandardStream : public ::testing::TestWithParam<int> {};

TEST_P(ClosedStandardStream, GetsDevNullAndTheNextOpenStaysAboveIt) {
  const int closed = GetParam();
  (void)fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    struct stat before[3] = {};
    for (int fd = 0; fd <= 2; ++fd) (void)fstat(fd, &before[fd]);
    close(closed);
    if (!open_closed_standard_streams()) _exit(10);
    struct stat now {};
    struct stat null {};
    if (stat("/dev/null", &null) != 0 || fstat(closed, &now) != 0) _exit(11);
    if (now.st_rdev != null.st_rdev || !S_ISCHR(now.st_mode)) _exit(12);
    if ((fcntl(closed, F_GETFL) & O_ACCMODE) != O_RDWR) _exit(13);
    for (int fd = 0; fd <= 2; ++fd) {
      if (fd == closed) continue;
      struct stat kept {};
      if (fstat(fd, &kept) != 0 || kept.st_ino != before[fd].st_ino) _exit(14);
    }
    const int next = open("/dev/null", O_RDONLY);
    _exit(next > STDERR_FILENO ? 0 : 15);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
  // 10: refused; 11-12: not /dev/null; 13: not open both ways; 14: another
  // descriptor changed; 15: the next open took a standard number.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

std::string stream_name(const ::testing::TestParamInfo<int>& param) {
  const char* const names[] = {"Input", "Output", "Error"};
  return names[param.param];
}

INSTANTIATE_TEST_SUITE_P(Descriptors, ClosedStandardStream, ::testing::Values(0, 1, 2),
                         stream_name);

// With all three open nothing is opened or changed.
TEST(StandardStreams, OpenOnesAreLeftAsTheyAre) {
  const int probe_before = open("/dev/null", O_RDONLY);
  close(probe_before);
  EXPECT_TRUE(open_closed_standard_streams());
  const int probe_after = open("/dev/null", O_RDONLY);
  close(probe_after);
  EXPECT_EQ(probe_after, probe_before) << "a descriptor was left open";
}

}  // namespace

// Opening and configuring the device, its name, the failed open, a path that
// is no terminal, flushing, the settings pair and closing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "serial_dev.h"
#include "serial_dev_fixture.h"

namespace {

constexpr tcflag_t raw_control_modes = B115200 | CS8 | CREAD | CLOCAL;
// A control character that sd_setup does not set: it must come through from
// the device unchanged.
constexpr cc_t distinct_interrupt_char = 0x12;

// Used in the child of a death test, whose standard output the test reads.
void redirect_stdout(const char* path) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, STDOUT_FILENO);
  close(fd);
}

// The raw 115200 8N1 setting that sd_setup writes.
void expect_raw_line(const struct termios& line) {
  EXPECT_EQ(line.c_cflag, raw_control_modes);
  EXPECT_EQ(line.c_iflag, static_cast<tcflag_t>(IGNPAR));
  EXPECT_EQ(line.c_oflag, 0u);
  EXPECT_EQ(line.c_lflag, 0u);
  EXPECT_EQ(line.c_cc[VMIN], 1);
  EXPECT_EQ(line.c_cc[VTIME], 0);
}

using SerialDevSetup = SerialDevTest;

TEST_F(SerialDevSetup, BuildsTheRawRecordAndHandsItToTheDevice) {
  ASSERT_NO_FATAL_FAILURE(open_pty());
  // Start the line from a cooked setting with parity, two stop bits and flow
  // control, so that every value checked below has to be written.
  struct termios before {};
  ASSERT_EQ(tcgetattr(slave_, &before), 0);
  before.c_cflag |= PARENB | CSTOPB | CRTSCTS | HUPCL;
  before.c_cc[VINTR] = distinct_interrupt_char;
  before.c_cc[VMIN] = 9;
  before.c_cc[VTIME] = 9;
  cfsetospeed(&before, B1200);
  cfsetispeed(&before, B1200);
  ASSERT_EQ(tcsetattr(slave_, TCSANOW, &before), 0);

  EXPECT_EQ(setup_device(slave_path_), "set\n");

  {
    SCOPED_TRACE("record");
    expect_raw_line(sd_options);
  }
  EXPECT_EQ(sd_options.c_cc[VINTR], distinct_interrupt_char);

  struct termios device {};
  ASSERT_EQ(tcgetattr(sd_dev_fd, &device), 0);
  {
    SCOPED_TRACE("device");
    expect_raw_line(device);
  }
  EXPECT_EQ(cfgetospeed(&device), static_cast<speed_t>(B115200));
  EXPECT_EQ(sd_get_speed(), 115200);
}

TEST_F(SerialDevSetup, LeavesTheDeviceOpenForReadAndWriteAndNonBlocking) {
  ASSERT_NO_FATAL_FAILURE(setup_on_pty());

  EXPECT_STREQ(sd_dev_name, slave_path_.c_str());
  const int flags = fcntl(sd_dev_fd, F_GETFL);
  ASSERT_NE(flags, -1) << strerror(errno);
  EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
  ASSERT_NE(flags & O_NONBLOCK, 0);
  char byte = 0;
  EXPECT_EQ(read(sd_dev_fd, &byte, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST_F(SerialDevSetup, DiscardsInputQueuedBeforeTheOpen) {
  ASSERT_NO_FATAL_FAILURE(open_pty());
  ASSERT_EQ(write(master_, "stale\n", 6), 6);
  ASSERT_TRUE(wait_readable(slave_));

  ASSERT_EQ(setup_device(slave_path_), "set\n");

  EXPECT_EQ(drain(sd_dev_fd), "");
}

// Opened in a new session without a controlling terminal, a terminal opened
// without O_NOCTTY would become the process's controlling terminal, and the
// line could then hang up or interrupt the program.
void setup_in_new_session_and_exit(const char* path) {
  if (setsid() == -1) _exit(2);
  redirect_stdout("/dev/null");
  sd_setup(path);
  const int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
  _exit(tty == -1 && errno == ENXIO ? 0 : 1);
}

using SerialDevSetupDeathTest = SerialDevTest;

TEST_F(SerialDevSetupDeathTest, DoesNotTakeTheDeviceAsControllingTerminal) {
  ASSERT_NO_FATAL_FAILURE(open_pty());
  EXPECT_EXIT(setup_in_new_session_and_exit(slave_path_.c_str()), testing::ExitedWithCode(0), "");
}

// Paths of a given length through a directory and a symbolic link to the
// pseudo-terminal: the open must use the whole path, since a shortened one
// names nothing.
class SerialDevLongPath : public SerialDevTest, public testing::WithParamInterface<size_t> {
 protected:
  std::string link_to_slave(size_t length) {
    const std::string dir = make_temp_dir() + "/" + std::string(200, 'd');
    if (mkdir(dir.c_str(), 0700) != 0) {
      ADD_FAILURE() << "mkdir: " << strerror(errno);
      return "";
    }
    const size_t name_length = length - dir.size() - 1;
    std::string path = dir + "/" + std::string(name_length, 'n');
    if (symlink(slave_path_.c_str(), path.c_str()) != 0) {
      ADD_FAILURE() << "symlink: " << strerror(errno);
      return "";
    }
    return path;
  }
};

TEST_P(SerialDevLongPath, OpensTheWholePathAndStoresAtMost255Characters) {
  ASSERT_NO_FATAL_FAILURE(open_pty());
  const std::string path = link_to_slave(GetParam());
  ASSERT_EQ(path.size(), GetParam());
  // A name left over from an earlier, longer path must not shine through.
  memset(sd_dev_name, 'x', sizeof sd_dev_name);

  ASSERT_EQ(setup_device(path), "set\n");

  EXPECT_TRUE(isatty(sd_dev_fd));
  EXPECT_EQ(std::string(sd_dev_name), path.substr(0, 255));
}

INSTANTIATE_TEST_SUITE_P(Lengths, SerialDevLongPath, testing::Values(255u, 256u, 300u, 400u));

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void setup_with_stdout_to(const std::string& out_path, const std::string& device_path) {
  redirect_stdout(out_path.c_str());
  sd_setup(device_path.c_str());
}

class SerialDevMissingPathDeathTest : public SerialDevTest,
                                      public testing::WithParamInterface<std::string> {};

TEST_P(SerialDevMissingPathDeathTest, ReportsThePathAndExitsWith255WithoutSet) {
  const std::string dir = make_temp_dir();
  const std::string path = dir + GetParam();
  const std::string out_path = dir + "/stdout";
  (void)fflush(stdout);

  EXPECT_EXIT(setup_with_stdout_to(out_path, path), testing::ExitedWithCode(255),
              testing::Matcher<const std::string&>(perror_line(path, ENOENT)));
  EXPECT_EQ(file_text(out_path), "");
}

INSTANTIATE_TEST_SUITE_P(Paths, SerialDevMissingPathDeathTest,
                         testing::Values("/ttyMISSING",
                                         // Longer than the stored name: reported in full.
                                         "/" + std::string(200, 'd') + "/" +
                                             std::string(100, 'n')));

class SerialDevNotATerminal : public SerialDevTest, public testing::WithParamInterface<bool> {
 protected:
  std::string device_path() {
    if (!GetParam()) return "/dev/null";
    std::string path = make_temp_dir() + "/plain_file";
    std::ofstream(path) << "contents";
    return path;
  }
};

TEST_P(SerialDevNotATerminal, OpensItAndPrintsSetWithoutReports) {
  const std::string path = device_path();

  stream_capture err(STDERR_FILENO);
  const std::string out = setup_device(path);
  EXPECT_EQ(err.text(), "");

  EXPECT_EQ(out, "set\n");
  EXPECT_STREQ(sd_dev_name, path.c_str());
  const int flags = fcntl(sd_dev_fd, F_GETFL);
  ASSERT_NE(flags, -1) << strerror(errno);
  EXPECT_NE(flags & O_NONBLOCK, 0);
}

INSTANTIATE_TEST_SUITE_P(Files, SerialDevNotATerminal, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& file) {
                           return file.param ? "RegularFile" : "DevNull";
                         });

struct flush_case {
  const char* name;
  int (*flush)();
  bool discards_input;
  bool discards_output;
};

constexpr char fill_byte = 'o';
constexpr char marker_byte = 'M';

// Writes to the non-blocking device until the line takes no more. The far
// end's line discipline takes in the first few kilobytes; the rest waits in
// the pseudo-terminal as output not yet transmitted. Returns the count
// written.
size_t fill_output(int device) {
  const std::string chunk(1024, fill_byte);
  size_t written = 0;
  for (;;) {
    const ssize_t taken = write(device, chunk.data(), chunk.size());
    if (taken > 0) written += static_cast<size_t>(taken);
    if (taken < static_cast<ssize_t>(chunk.size())) return written;
  }
}

// Sends a marker behind everything written so far and returns what the far
// end receives up to it, the marker left out. While the line has no room
// for the marker, the far end is read to make room.
std::string received_before_marker(int device, int far_end) {
  std::string received;
  while (write(device, &marker_byte, 1) != 1) {
    if (!wait_readable(far_end)) {
      ADD_FAILURE() << "the line stays full and the far end receives nothing";
      return received;
    }
    char chunk[4096];
    const ssize_t got = read(far_end, chunk, sizeof chunk);
    if (got > 0) received.append(chunk, static_cast<size_t>(got));
  }
  received += read_through(far_end, marker_byte);
  if (received.empty() || received.back() != marker_byte) {
    ADD_FAILURE() << "the marker did not arrive";
    return received;
  }
  received.pop_back();
  return received;
}

void PrintTo(const flush_case& c, std::ostream* out) { *out << c.name; }

class SerialDevFlush : public SerialDevTest, public testing::WithParamInterface<flush_case> {};

TEST_P(SerialDevFlush, DiscardsWhatItNames) {
  ASSERT_NO_FATAL_FAILURE(setup_on_pty());
  ASSERT_EQ(write(master_, "abc", 3), 3);
  ASSERT_TRUE(wait_readable(sd_dev_fd));

  EXPECT_EQ(GetParam().flush(), 0);

  EXPECT_EQ(drain(sd_dev_fd), GetParam().discards_input ? "" : "abc");
}

// Bytes the far end has already taken in are transmitted and stay; a flush
// of the output discards all that still waits behind them.
TEST_P(SerialDevFlush, DiscardsPendingOutputOnlyWhenItNamesIt) {
  ASSERT_NO_FATAL_FAILURE(setup_on_pty());
  const size_t written = fill_output(sd_dev_fd);

  EXPECT_EQ(GetParam().flush(), 0);

  const std::string received = received_before_marker(sd_dev_fd, master_);
  EXPECT_EQ(received, std::string(received.size(), fill_byte));
  if (GetParam().discards_output) {
    EXPECT_LT(received.size(), written) << "pending output was sent after the flush";
  } else {
    EXPECT_EQ(received.size(), written) << "pending output was discarded";
  }
}

TEST_P(SerialDevFlush, HandsBackTheFailureOfANonTerminalUnreported) {
  const std::array<int, 2> pipe_ends = own_pipe();
  sd_dev_fd = pipe_ends[0];

  stream_capture err(STDERR_FILENO);
  EXPECT_EQ(GetParam().flush(), -1);
  EXPECT_EQ(err.text(), "");
}

INSTANTIATE_TEST_SUITE_P(Queues, SerialDevFlush,
                         testing::Values(flush_case{"Input", sd_iflush, true, false},
                                         flush_case{"Output", sd_oflush, false, true},
                                         flush_case{"Both", sd_ioflush, true, true}),
                         case_name());

using SerialDevOptions = SerialDevTest;

TEST_F(SerialDevOptions, ReadsAndAppliesTheRecord) {
  ASSERT_NO_FATAL_FAILURE(setup_on_pty());
  ASSERT_NO_FATAL_FAILURE(set_vmin_outside_driver(7));

  ASSERT_EQ(sd_get_options(), 0);
  EXPECT_EQ(sd_options.c_cc[VMIN], 7);

  sd_options.c_cc[VTIME] = 5;
  ASSERT_EQ(sd_set_options(), 0);
  struct termios device {};
  ASSERT_EQ(tcgetattr(slave_, &device), 0);
  EXPECT_EQ(device.c_cc[VMIN], 7);
  EXPECT_EQ(device.c_cc[VTIME], 5);
}

TEST_F(SerialDevOptions, HandBackTheFailureOfANonTerminalUnreported) {
  const std::array<int, 2> pipe_ends = own_pipe();
  sd_dev_fd = pipe_ends[0];

  stream_capture err(STDERR_FILENO);
  EXPECT_EQ(sd_get_options(), -1);
  EXPECT_EQ(sd_set_options(), -1);
  EXPECT_EQ(err.text(), "");
}

using SerialDevKill = SerialDevTest;

TEST_F(SerialDevKill, ClosesTheDeviceAndKeepsItsNumber) {
  ASSERT_NO_FATAL_FAILURE(setup_on_pty());
  const int device = sd_dev_fd;

  sd_kill();
  disown(device);

  EXPECT_EQ(fcntl(device, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(sd_dev_fd, device);
}

}  // namespace

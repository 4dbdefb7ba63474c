// Switching the device between blocking and non-blocking mode.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <cerrno>
#include <ostream>
#include <string>

#include "serial_dev.h"
#include "serial_dev_fixture.h"

namespace {

using SerialDevMode = SerialDevTest;

TEST_F(SerialDevMode, SwitchesBothWaysAndRecordsTheWordWritten) {
  // A fatal failure inside a helper returns only from that helper; the macro ends the test too, so
  // no switch runs on a device that was not set up.
  ASSERT_NO_FATAL_FAILURE(setup_on_pty());
  // A marker that both switches must leave alone; the last check looks for the same 3.
  sd_blocking = 3;

  const int blocking = sd_set_blocking();
  // The returned word is compared with what the kernel reports, so it must be the complete flag
  // word, access mode included, and not just a success code.
  EXPECT_EQ(blocking, fcntl(sd_dev_fd, F_GETFL));
  EXPECT_EQ(blocking & O_NONBLOCK, 0);
  EXPECT_EQ(blocking & O_ACCMODE, O_RDWR);
  EXPECT_EQ(sd_flags, blocking);

  const int nonblocking = sd_set_nonblocking();
  EXPECT_EQ(nonblocking, fcntl(sd_dev_fd, F_GETFL));
  EXPECT_EQ(nonblocking, blocking | O_NONBLOCK);
  EXPECT_EQ(sd_flags, nonblocking);

  EXPECT_EQ(sd_blocking, 3) << "a mode switch changed the transfer mode";
}

struct mode_case {
  const char* name;
  int (*switch_mode)();
  const char* get_message;
  const char* set_message;
};

// Found by googletest through the argument's type; it prints the row's name in place of its raw
// bytes.
void PrintTo(const mode_case& c, std::ostream* out) { *out << c.name; }

class SerialDevModeSwitch : public SerialDevTest, public testing::WithParamInterface<mode_case> {};

TEST_P(SerialDevModeSwitch, InTheModeItHasAlreadyWritesAndReturnsTheSameWord) {
  ASSERT_NO_FATAL_FAILURE(setup_on_pty());
  const int first = GetParam().switch_mode();
  // Two failed calls would both give -1 and compare equal below, so failure is ruled out first.
  ASSERT_NE(first, -1);
  // Overwrites the recorded word, so the check below passes only if the second call stores it
  // again, although the mode does not change.
  sd_flags = 12345;

  EXPECT_EQ(GetParam().switch_mode(), first);
  EXPECT_EQ(sd_flags, first);
  EXPECT_EQ(fcntl(sd_dev_fd, F_GETFL), first);
}

TEST_P(SerialDevModeSwitch, OnADescriptorNotOpenReportsBothStepsAndFails) {
  sd_dev_fd = closed_descriptor();
  sd_flags = 777;

  stream_capture err(STDERR_FILENO);
  const int result = GetParam().switch_mode();
  const std::string reports = err.text();

  EXPECT_EQ(result, -1);
  // Both reports are expected in this order: a failed read of the flags does not keep the switch
  // from trying to set them.
  EXPECT_EQ(reports, perror_line(GetParam().get_message, EBADF) +
                         perror_line(GetParam().set_message, EBADF));
  EXPECT_EQ(sd_flags, 777);
}

INSTANTIATE_TEST_SUITE_P(Switches, SerialDevModeSwitch,
                         testing::Values(mode_case{"Blocking", sd_set_blocking,
                                                   "serial_dev::set_blocking get\n",
                                                   "serial_dev::set_blocking set \n"},
                                         mode_case{"NonBlocking", sd_set_nonblocking,
                                                   "serial_dev::set_nonblocking get\n",
                                                   "serial_dev::set_nonblocking set \n"}),
                         case_name());

}  // namespace

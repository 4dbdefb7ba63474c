// Conversion between speeds in bits per second and the terminal speed codes,
// both ways, on a pseudo-terminal.
#include <gtest/gtest.h>

#include <termios.h>
#include <climits>
#include <ostream>

#include "serial_dev.h"
#include "serial_dev_fixture.h"

namespace {

// Puts the line to `code` in both directions behind the driver's back.
void set_line_speed(int fd, speed_t code) {
  // Starts from the line's current settings so that only the speeds change. A failed assertion
  // returns from this helper alone, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
  struct termios line {};
  ASSERT_EQ(tcgetattr(fd, &line), 0);
  cfsetispeed(&line, code);
  cfsetospeed(&line, code);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &line), 0);
}

speed_t line_output_speed(int fd) {
  // Zeroed first, so a failed tcgetattr yields code 0, which is B0, instead of an indeterminate
  // value.
  struct termios line {};
  tcgetattr(fd, &line);
  return cfgetospeed(&line);
}

struct set_speed_case {
  int requested;
  speed_t applied;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to describe the
// parameter. Codes appear in octal, the way termios headers write them, and std::dec restores the
// stream for later numbers.
void PrintTo(const set_speed_case& c, std::ostream* out) {
  *out << "request " << c.requested << " -> code 0" << std::oct << c.applied << std::dec;
}

class SerialDevSetSpeed : public SerialDevTest,
                          public testing::WithParamInterface<set_speed_case> {};

TEST_P(SerialDevSetSpeed, AppliesTheHighestTabledSpeedNotAbove) {
  ASSERT_NO_FATAL_FAILURE(setup_on_pty());
  // A start speed that no request maps to, so every case has to change it.
  ASSERT_NO_FATAL_FAILURE(set_line_speed(slave_, B1800));

  // Capture begins after the setup, so only output from sd_set_speed is checked.
  stream_capture err(STDERR_FILENO);
  EXPECT_EQ(sd_set_speed(GetParam().requested), 0);
  EXPECT_EQ(err.text(), "");

  // The record and the line are checked separately: the first two show what the driver stored, the
  // last that the setting reached the device.
  EXPECT_EQ(cfgetospeed(&sd_options), GetParam().applied);
  EXPECT_EQ(cfgetispeed(&sd_options), GetParam().applied);
  EXPECT_EQ(line_output_speed(slave_), GetParam().applied);
}

// Requests sit on both sides of each step: 1199 still gives B300, while 1200 gives B1200. Anything
// below 300, negative values included, gives B0, and anything above 115200 stays at B115200.
INSTANTIATE_TEST_SUITE_P(
    Requests, SerialDevSetSpeed,
    testing::Values(set_speed_case{INT_MIN, B0}, set_speed_case{-1, B0}, set_speed_case{0, B0},
                    set_speed_case{299, B0}, set_speed_case{300, B300}, set_speed_case{1199, B300},
                    set_speed_case{1200, B1200}, set_speed_case{2399, B1200},
                    set_speed_case{2400, B2400}, set_speed_case{4799, B2400},
                    set_speed_case{4800, B4800}, set_speed_case{9599, B4800},
                    set_speed_case{9600, B9600}, set_speed_case{19199, B9600},
                    set_speed_case{19200, B19200}, set_speed_case{38399, B19200},
                    set_speed_case{38400, B38400}, set_speed_case{57599, B38400},
                    set_speed_case{57600, B57600}, set_speed_case{115199, B57600},
                    set_speed_case{115200, B115200}, set_speed_case{115201, B115200},
                    set_speed_case{230400, B115200}, set_speed_case{INT_MAX, B115200}));

using SerialDevSpeed = SerialDevTest;

// sd_setup leaves VMIN at 1 in the record, so applying that record without reading the line again
// would turn the 7 back into 1.
TEST_F(SerialDevSpeed, SetSpeedKeepsSettingsMadeOutsideTheDriver) {
  ASSERT_NO_FATAL_FAILURE(setup_on_pty());
  ASSERT_NO_FATAL_FAILURE(set_vmin_outside_driver(7));

  ASSERT_EQ(sd_set_speed(9600), 0);

  struct termios device {};
  ASSERT_EQ(tcgetattr(slave_, &device), 0);
  EXPECT_EQ(device.c_cc[VMIN], 7);
  EXPECT_EQ(cfgetospeed(&device), static_cast<speed_t>(B9600));
}

TEST_F(SerialDevSpeed, SetSpeedHandsBackAFailedApplyUnreported) {
  sd_dev_fd = closed_descriptor();

  stream_capture err(STDERR_FILENO);
  EXPECT_EQ(sd_set_speed(9600), -1);
  EXPECT_EQ(err.text(), "");
}

TEST_F(SerialDevSpeed, GetSpeedUsesTheRecordWhenTheDeviceCannotBeRead) {
  sd_dev_fd = closed_descriptor();
  // SetUp zeroed the record, so the 9600 expected below can only come from this line.
  cfsetospeed(&sd_options, B9600);

  EXPECT_EQ(sd_get_speed(), 9600);
}

struct get_speed_case {
  speed_t code;
  int bps;
};

void PrintTo(const get_speed_case& c, std::ostream* out) {
  *out << "code 0" << std::oct << c.code << std::dec << " -> " << c.bps;
}

class SerialDevGetSpeed : public SerialDevTest,
                          public testing::WithParamInterface<get_speed_case> {};

TEST_P(SerialDevGetSpeed, ReadsTheLineAndNamesItsSpeed) {
  ASSERT_NO_FATAL_FAILURE(setup_on_pty());
  ASSERT_NO_FATAL_FAILURE(set_line_speed(slave_, GetParam().code));
  // Confirms that the terminal kept the code before the driver is asked, so a platform that drops
  // it is not mistaken for a driver error.
  ASSERT_EQ(line_output_speed(slave_), GetParam().code) << "the line does not hold this code";

  // Codes outside the driver's table, such as B600 or B230400, come back as 115200, so that number
  // alone does not prove the line runs at this speed.
  EXPECT_EQ(sd_get_speed(), GetParam().bps);
  // Setup left B115200 in the record, so finding another code here shows that sd_get_speed
  // refreshed the record from the line.
  EXPECT_EQ(cfgetospeed(&sd_options), GetParam().code);
}

// Above B460800 qemu-arm does not carry the speed codes through to the host,
// so the codes above 115200 baud stop there.
INSTANTIATE_TEST_SUITE_P(
    Codes, SerialDevGetSpeed,
    testing::Values(get_speed_case{B0, 0}, get_speed_case{B50, 115200}, get_speed_case{B75, 115200},
                    get_speed_case{B110, 115200}, get_speed_case{B134, 115200},
                    get_speed_case{B150, 115200}, get_speed_case{B200, 115200},
                    get_speed_case{B300, 300}, get_speed_case{B600, 115200},
                    get_speed_case{B1200, 1200}, get_speed_case{B1800, 115200},
                    get_speed_case{B2400, 2400}, get_speed_case{B4800, 4800},
                    get_speed_case{B9600, 9600}, get_speed_case{B19200, 19200},
                    get_speed_case{B38400, 38400}, get_speed_case{B57600, 57600},
                    get_speed_case{B115200, 115200}, get_speed_case{B230400, 115200},
                    get_speed_case{B460800, 115200}));

}  // namespace

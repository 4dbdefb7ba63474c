// Shared fixture and helpers of the serial device driver tests.
//
// The driver keeps its state in globals, so every test starts from a clean
// slate and gives back every descriptor it opened. The device is either the
// slave side of a pseudo-terminal pair (the master stands for the far end of
// the line) or a pipe or socket put straight into sd_dev_fd.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "descriptor.h"
#include "output_capture.h"
#include "serial_dev.h"
#include "table_cases.h"
#include "waiting.h"

class SerialDevTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Opens a pseudo-terminal pair into master_, slave_ and slave_path_.
  void open_pty();
  // Runs sd_setup on `path` and returns what it printed on standard output.
  // The opened device is closed at the end of the test.
  std::string setup_device(const std::string& path);
  // open_pty, then sd_setup on its slave, expecting the line "set".
  void setup_on_pty();

  // Changes VMIN of the pty's settings behind the driver's back.
  void set_vmin_outside_driver(cc_t vmin) const;

  // The descriptor is closed at the end of the test (returned as given).
  int own(int fd);
  // The test closed the descriptor itself.
  void disown(int fd);
  // A fresh descriptor pair (pipe or socket pair), both ends owned.
  void own_pair(const int pair[2]);
  // A new pipe (read end, write end), both ends owned.
  std::array<int, 2> own_pipe();

  // A temporary directory removed (with its contents) at the end of the test.
  std::string make_temp_dir();

  int master_ = -1;
  int slave_ = -1;
  std::string slave_path_;

 private:
  std::vector<int> owned_fds_;
  std::vector<std::string> temp_dirs_;
};

// Reads from `fd` until `marker` has been read (marker included); gives up
// after wait_limit_ms without data.
std::string read_through(int fd, char marker);

// Waits until `fd` is readable; false on timeout.
bool wait_readable(int fd);

// Everything that can be read from `fd` right now, without waiting.
std::string drain(int fd);

void set_nonblocking(int fd);

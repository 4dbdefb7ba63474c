// sd_write sends a text whole: short and interrupted writes are followed by
// the rest, and only a real failure leaves it cut short, after which the
// next text begins with a line end.
//
// The executable is linked with --wrap=write: the device's writes follow a
// script of results (some bytes taken, a failure), then go through as they
// are. The device is a pty, whose master shows what reached the line.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cerrno>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "serial_dev.h"
#include "serial_dev_fixture.h"

// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" ssize_t __real_write(int fd, const void* bytes, size_t count);

namespace {

// One scripted write on the device: at most `take` bytes go through, or,
// with `error` set, the call fails with it.
struct scripted {
  size_t take;
  int error;
};
constexpr scripted takes(size_t count) { return {count, 0}; }
constexpr scripted fails(int error) { return {0, error}; }

std::vector<scripted> script;
size_t next_call = 0;

}  // namespace

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl50-cpp)
extern "C" ssize_t __wrap_write(int fd, const void* bytes, size_t count) {
  if (fd != sd_dev_fd || next_call >= script.size()) return __real_write(fd, bytes, count);
  const scripted call = script[next_call++];
  if (call.error != 0) {
    errno = call.error;
    return -1;
  }
  return __real_write(fd, bytes, call.take < count ? call.take : count);
}

namespace {

struct send_case {
  const char* name;
  std::vector<scripted> calls;
  int first_result;     // of sd_write("428.40775\n")
  int first_error;      // errno after it, when its result is -1
  int second_result;    // of sd_write("5.00000\n") after it
  std::string on_line;  // what reached the line after both texts
};

void PrintTo(const send_case& c, std::ostream* out) { *out << c.name; }

const char first_text[] = "428.40775\n";
const char second_text[] = "5.00000\n";

const send_case send_cases[] = {
    {"WholeAtOnce", {}, 10, 0, 8, "428.40775\n5.00000\n"},
    {"ShortWritesAreCompleted", {takes(2), takes(3), takes(1)}, 10, 0, 8, "428.40775\n5.00000\n"},
    {"InterruptedWritesAreTriedAgain",
     {fails(EINTR), takes(2), fails(EINTR)},
     10,
     0,
     8,
     "428.40775\n5.00000\n"},
    // A non-blocking device that is full: wait until it takes bytes again.
    {"FullNonblockingDeviceIsWaitedFor",
     {takes(4), fails(EAGAIN)},
     10,
     0,
     8,
     "428.40775\n5.00000\n"},
    // The fragment stands alone: "425.00000" would be a valid value that
    // was never sent.
    {"FailureAfterAPartLeavesAFragmentOnItsOwnLine",
     {takes(2), fails(EIO)},
     2,
     0,
     8,
     "42\n5.00000\n"},
    {"FailureAfterAllButTheLineEndGivesTheWholeLineLate",
     {takes(9), fails(EIO)},
     9,
     0,
     8,
     "428.40775\n5.00000\n"},
    {"FailureBeforeAnyByteSendsNothingAndLeavesNoFragment", {fails(EIO)}, -1, EIO, 8, "5.00000\n"},
    // The line end that closes the fragment fails too: the next text is
    // not sent, since it would be glued to the fragment.
    {"FailedLineEndKeepsTheNextTextBack", {takes(2), fails(EIO), fails(EIO)}, 2, 0, -1, "42"},
};

class SerialDevWholeText : public SerialDevTest, public testing::WithParamInterface<send_case> {
 protected:
  void TearDown() override {
    script.clear();
    next_call = 0;
    SerialDevTest::TearDown();
  }
};

TEST_P(SerialDevWholeText, SendsTheRestOrLetsTheFragmentStandAlone) {
  const send_case& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(setup_on_pty());
  script = c.calls;
  next_call = 0;
  stream_capture err(STDERR_FILENO);

  errno = 0;
  EXPECT_EQ(sd_write(first_text), c.first_result);
  if (c.first_result == -1) {
    EXPECT_EQ(errno, c.first_error);
  }
  EXPECT_EQ(sd_write(second_text), c.second_result);
  ASSERT_EQ(__real_write(sd_dev_fd, "#", 1), 1);

  EXPECT_EQ(read_through(master_, '#'), c.on_line + "#");
  EXPECT_EQ(err.text(), "");
}

INSTANTIATE_TEST_SUITE_P(Scripts, SerialDevWholeText, testing::ValuesIn(send_cases), case_name());

}  // namespace

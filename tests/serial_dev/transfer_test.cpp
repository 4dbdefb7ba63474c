// Sending and receiving bytes, in one call or looping until the whole count
// is moved. Pipes and socket pairs stand in for the device where a test
// needs a call to move fewer bytes than asked, to fail, or to be interrupted.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>

#include "serial_dev.h"
#include "serial_dev_fixture.h"

namespace {

// Bytes whose period (251) divides no buffer or pipe size, so bytes sent
// from a wrong position never match by chance.
std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

// Arms a repeating SIGALRM whose handler is installed without SA_RESTART, so
// that a blocked call it interrupts ends early (EINTR, or a partial count)
// instead of being restarted by the system.
class repeating_alarm {
 public:
  explicit repeating_alarm(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGALRM, &action, &previous_);
    struct itimerval timer {};
    timer.it_interval.tv_usec = interval_micros;
    timer.it_value.tv_usec = interval_micros;
    setitimer(ITIMER_REAL, &timer, nullptr);
  }
  ~repeating_alarm() {
    const struct itimerval off {};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous_, nullptr);
  }
  repeating_alarm(const repeating_alarm&) = delete;
  repeating_alarm& operator=(const repeating_alarm&) = delete;

  static constexpr long interval_micros = 20000;

 private:
  struct sigaction previous_ {};
};

using SerialDevTransfer = SerialDevTest;

TEST_F(SerialDevTransfer, WriteSendsTheTextWithoutItsTerminator) {
  ASSERT_NO_FATAL_FAILURE(setup_on_pty());

  EXPECT_EQ(sd_write("1.50000\n"), 8);
  EXPECT_EQ(sd_write("-0.25000\n"), 9);
  // A marker sent after the texts shows where they end.
  ASSERT_EQ(write(sd_dev_fd, "#", 1), 1);

  EXPECT_EQ(read_through(master_, '#'), "1.50000\n-0.25000\n#");
}

struct empty_write_case {
  const char* name;
  int looping;
  bool one_call;
};

void PrintTo(const empty_write_case& c, std::ostream* out) { *out << c.name; }

class SerialDevEmptyWrite : public SerialDevTest,
                            public testing::WithParamInterface<empty_write_case> {};

// Every write on a datagram socket is one datagram, even a write of no
// bytes, so the datagrams received count the write calls and their sizes.
TEST_P(SerialDevEmptyWrite, MakesOneCallOfNoBytesInSingleCallModeOnly) {
  int sockets[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sockets), 0);
  own_pair(sockets);
  sd_dev_fd = sockets[0];
  sd_set_transfer_looping(GetParam().looping);

  EXPECT_EQ(sd_write(""), 0);

  char datagram[8];
  if (GetParam().one_call) {
    EXPECT_EQ(recv(sockets[1], datagram, sizeof datagram, MSG_DONTWAIT), 0);
  }
  EXPECT_EQ(recv(sockets[1], datagram, sizeof datagram, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
}

INSTANTIATE_TEST_SUITE_P(Modes, SerialDevEmptyWrite,
                         testing::Values(empty_write_case{"SingleCall", 0, true},
                                         empty_write_case{"Looping", 1, false}),
                         case_name());

// A sequenced-packet socket hands out at most one queued piece per read, so
// a read of the whole message takes one call per piece.
class SerialDevPieces : public SerialDevTest {
 protected:
  void SetUp() override {
    SerialDevTest::SetUp();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sockets_), 0);
    own_pair(sockets_);
    sd_dev_fd = sockets_[0];
    memset(received_, '*', sizeof received_);
  }

  void send_pieces(std::initializer_list<const char*> pieces) {
    for (const char* piece : pieces) {
      const auto size = static_cast<ssize_t>(strlen(piece));
      ASSERT_EQ(write(sockets_[1], piece, static_cast<size_t>(size)), size);
    }
  }

  std::string received(size_t size) const { return std::string(received_, size); }

  int sockets_[2] = {-1, -1};
  char received_[32] = {};
};

TEST_F(SerialDevPieces, LoopingReadCollectsThePiecesUpToTheCount) {
  ASSERT_NO_FATAL_FAILURE(send_pieces({"abc", "defg", "hijkl"}));
  sd_set_transfer_looping(1);

  stream_capture err(STDERR_FILENO);
  EXPECT_EQ(sd_readn(received_, 10), 10);
  EXPECT_EQ(err.text(), "");

  // The last call asks only for the three bytes still missing.
  EXPECT_EQ(received(11), "abcdefghij*");
}

TEST_F(SerialDevPieces, LoopingReadEndsAtEndOfFileWithTheCountSoFar) {
  ASSERT_NO_FATAL_FAILURE(send_pieces({"abc", "de"}));
  close(sockets_[1]);
  disown(sockets_[1]);
  sd_set_transfer_looping(1);

  stream_capture err(STDERR_FILENO);
  EXPECT_EQ(sd_readn(received_, 10), 5);
  EXPECT_EQ(err.text(), "");

  EXPECT_EQ(received(6), "abcde*");
}

TEST_F(SerialDevPieces, LoopingReadFailingAfterSomeBytesReportsAndFails) {
  ASSERT_NO_FATAL_FAILURE(send_pieces({"abc"}));
  set_nonblocking(sockets_[0]);
  sd_set_transfer_looping(1);

  stream_capture err(STDERR_FILENO);
  EXPECT_EQ(sd_readn(received_, 10), -1);
  EXPECT_EQ(err.text(), perror_line("serial_dev::read", EAGAIN));
}

TEST_F(SerialDevPieces, SingleCallReadReturnsTheFirstPieceAsIs) {
  ASSERT_NO_FATAL_FAILURE(send_pieces({"abc", "defg"}));

  EXPECT_EQ(sd_readn(received_, 10), 3);

  EXPECT_EQ(received(4), "abc*");
}

constexpr size_t big_transfer = size_t{256} * 1024;  // well above a pipe's capacity

TEST_F(SerialDevTransfer, SingleCallWriteReturnsAPartialCountAsIs) {
  const std::array<int, 2> pipe_ends = own_pipe();
  set_nonblocking(pipe_ends[0]);
  set_nonblocking(pipe_ends[1]);
  sd_dev_fd = pipe_ends[1];
  const std::string bytes = pattern(big_transfer);

  const int taken = sd_writen(bytes.data(), static_cast<int>(bytes.size()));

  ASSERT_GT(taken, 0);
  ASSERT_LT(static_cast<size_t>(taken), big_transfer);
  EXPECT_EQ(drain(pipe_ends[0]), bytes.substr(0, static_cast<size_t>(taken)));
}

// The handler of the looping write test: it empties the pipe whenever the
// alarm interrupts the blocked writer, so each write call can take one more
// pipe-full.
unsigned char drained[big_transfer];
volatile size_t drained_size = 0;
volatile sig_atomic_t drain_fd = -1;

void drain_pipe(int /*signal_number*/) {
  const int saved = errno;
  for (;;) {
    const size_t at = drained_size;
    const ssize_t got = read(drain_fd, drained + at, big_transfer - at);
    if (got <= 0) break;
    drained_size = at + static_cast<size_t>(got);
  }
  errno = saved;
}

TEST_F(SerialDevTransfer, LoopingWriteGoesOnAfterPartialAndInterruptedCalls) {
  const std::array<int, 2> pipe_ends = own_pipe();
  set_nonblocking(pipe_ends[0]);
  drain_fd = pipe_ends[0];
  drained_size = 0;
  sd_dev_fd = pipe_ends[1];
  sd_set_transfer_looping(1);
  const std::string bytes = pattern(big_transfer);

  stream_capture err(STDERR_FILENO);
  int result = 0;
  {
    const repeating_alarm alarm(drain_pipe);
    result = sd_writen(bytes.data(), static_cast<int>(bytes.size()));
  }
  EXPECT_EQ(err.text(), "");
  drain_pipe(0);

  EXPECT_EQ(result, static_cast<int>(big_transfer));
  ASSERT_EQ(drained_size, big_transfer);
  EXPECT_EQ(memcmp(drained, bytes.data(), big_transfer), 0);
}

// The handler of the looping read test: each alarm interrupts the blocked
// reader and then puts the next byte of the message into the pipe. If the
// reader still waits long after the message is out, the pipe is closed so
// that the read ends.
const char fed_message[] = "xyz";
constexpr int fed_size = 3;
constexpr int give_up_tick = 1500;  // 30 s of alarms
volatile sig_atomic_t feed_fd = -1;
volatile sig_atomic_t feed_tick = 0;

void feed_one_byte(int /*signal_number*/) {
  const int saved = errno;
  const int tick = feed_tick;
  feed_tick = tick + 1;
  if (tick < fed_size) {
    [[maybe_unused]] const ssize_t sent = write(feed_fd, fed_message + tick, 1);
  } else if (tick == give_up_tick) {
    close(feed_fd);
    feed_fd = -1;
  }
  errno = saved;
}

TEST_F(SerialDevTransfer, LoopingReadRetriesAfterAnInterruption) {
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  own(pipe_ends[0]);
  feed_fd = pipe_ends[1];
  feed_tick = 0;
  sd_dev_fd = pipe_ends[0];
  sd_set_transfer_looping(1);
  char received[fed_size + 1] = {};

  stream_capture err(STDERR_FILENO);
  int result = 0;
  {
    const repeating_alarm alarm(feed_one_byte);
    result = sd_readn(received, fed_size);
  }
  EXPECT_EQ(err.text(), "");
  if (feed_fd != -1) close(feed_fd);

  EXPECT_EQ(result, fed_size);
  EXPECT_STREQ(received, fed_message);
}

struct failure_case {
  const char* name;
  int (*transfer)(int count);
  int looping;
  const char* report;  // nullptr: nothing reported
};

void PrintTo(const failure_case& c, std::ostream* out) { *out << c.name; }

int read_some(int count) {
  static char buffer[16];
  return sd_readn(buffer, count);
}

int write_some(int count) {
  static const char buffer[16] = "0123456789abcde";
  return sd_writen(buffer, count);
}

class SerialDevFailedTransfer : public SerialDevTest,
                                public testing::WithParamInterface<failure_case> {};

TEST_P(SerialDevFailedTransfer, GivesMinusOneAndIsReportedOnlyWhenLooping) {
  sd_dev_fd = closed_descriptor();
  sd_set_transfer_looping(GetParam().looping);

  stream_capture err(STDERR_FILENO);
  EXPECT_EQ(GetParam().transfer(8), -1);
  const std::string expected =
      GetParam().report == nullptr ? "" : perror_line(GetParam().report, EBADF);
  EXPECT_EQ(err.text(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, SerialDevFailedTransfer,
    testing::Values(failure_case{"SingleCallRead", read_some, 0, nullptr},
                    failure_case{"SingleCallWrite", write_some, 0, nullptr},
                    failure_case{"LoopingRead", read_some, 1, "serial_dev::read"},
                    failure_case{"LoopingWrite", write_some, 1, "serial_dev::write"}),
    case_name());

struct read_case {
  const char* name;
  int looping;
  int count;
  size_t available;
  int result;
};

void PrintTo(const read_case& c, std::ostream* out) { *out << c.name; }

class SerialDevRead : public SerialDevTest, public testing::WithParamInterface<read_case> {};

TEST_P(SerialDevRead, StoresFromTheStartOfTheBufferAtMost256Bytes) {
  const std::array<int, 2> pipe_ends = own_pipe();
  set_nonblocking(pipe_ends[0]);
  const std::string bytes = pattern(GetParam().available);
  ASSERT_EQ(write(pipe_ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  sd_dev_fd = pipe_ends[0];
  sd_set_transfer_looping(GetParam().looping);
  const unsigned char untouched = 0xA5;
  memset(sd_data, untouched, sizeof sd_data);

  const int result = sd_read(GetParam().count);

  ASSERT_EQ(result, GetParam().result);
  const auto stored = static_cast<size_t>(result);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sd_data), stored), bytes.substr(0, stored));
  for (size_t i = stored; i < sizeof sd_data; ++i) {
    ASSERT_EQ(sd_data[i], untouched) << "at " << i;
  }
  EXPECT_EQ(drain(pipe_ends[0]), bytes.substr(stored));
}

INSTANTIATE_TEST_SUITE_P(Counts, SerialDevRead,
                         testing::Values(read_case{"SingleCallShort", 0, 50, 10, 10},
                                         read_case{"SingleCallCut", 0, 300, 300, 256},
                                         read_case{"LoopingFull", 1, 256, 300, 256},
                                         read_case{"LoopingCut", 1, 1000, 300, 256}),
                         case_name());

// A negative count fails with EINVAL, moves nothing and reports nothing,
// on both paths: looping, the loop would be skipped and the negative count
// come back as if the transfer had been done; single-call, it would reach
// the system as a huge size.
struct negative_count_transfer {
  const char* name;
  int (*transfer)(int count);
};

int readn_into_sd_data(int count) { return sd_readn(sd_data, count); }
int writen_a_text(int count) { return sd_writen("0123456789abcdef", count); }

const negative_count_transfer negative_count_transfers[] = {
    {"Read", sd_read},
    {"ReadN", readn_into_sd_data},
    {"WriteN", writen_a_text},
};

void PrintTo(const negative_count_transfer& c, std::ostream* out) { *out << c.name; }

using NegativeCountParam =
    std::tuple<negative_count_transfer, int, int>;  // transfer, looping, count

class SerialDevNegativeCount : public SerialDevTest,
                               public testing::WithParamInterface<NegativeCountParam> {};

TEST_P(SerialDevNegativeCount, MovesNothingAndFails) {
  const auto& [way, looping, count] = GetParam();
  int sockets[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  own_pair(sockets);
  set_nonblocking(sockets[0]);
  set_nonblocking(sockets[1]);
  const std::string waiting = "waiting bytes";
  ASSERT_EQ(write(sockets[1], waiting.data(), waiting.size()),
            static_cast<ssize_t>(waiting.size()));
  sd_dev_fd = sockets[0];
  sd_set_transfer_looping(looping);
  const unsigned char untouched = 0x5A;
  memset(sd_data, untouched, sizeof sd_data);

  stream_capture err(STDERR_FILENO);
  errno = 0;
  EXPECT_EQ(way.transfer(count), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(err.text(), "");

  for (size_t i = 0; i < sizeof sd_data; ++i) ASSERT_EQ(sd_data[i], untouched) << "at " << i;
  EXPECT_EQ(drain(sockets[0]), waiting) << "bytes were read";
  EXPECT_EQ(drain(sockets[1]), "") << "bytes were written";
}

std::string negative_count_name(const testing::TestParamInfo<NegativeCountParam>& c) {
  const auto& [way, looping, count] = c.param;
  return std::string(way.name) + (looping == 0 ? "SingleCall" : "Looping") +
         (count == -1 ? "MinusOne" : "MostNegative");
}

INSTANTIATE_TEST_SUITE_P(Transfers, SerialDevNegativeCount,
                         testing::Combine(testing::ValuesIn(negative_count_transfers),
                                          testing::Values(0, 1), testing::Values(-1, INT_MIN)),
                         negative_count_name);

}  // namespace

// The link server's handling of one connection (run_server) on a real
// loopback connection: arming, announcing, reading what waited, and a
// failed install of the SIGIO handler.
//
// The executable is linked with --wrap=fcntl and --wrap=sigaction: every
// such call, the program's included, passes through the wrappers below,
// which can raise SIGIO at the moment a connection becomes armed for
// signal-driven input, or make the install of the SIGIO handler fail.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <ostream>
#include <string>

#include "frame_text.h"
#include "handler_output.h"
#include "ipv4.h"
#include "link_server.h"
#include "link_state.h"
#include "output_capture.h"
#include "receiver.h"
#include "table_cases.h"
#include "waiting.h"

// The linker's names for the real calls behind the wrappers.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" int __real_fcntl(int fd, int command, ...);
extern "C" int __real_sigaction(int signal_number, const struct sigaction* action,
                                struct sigaction* previous);
// NOLINTEND(bugprone-reserved-identifier)

namespace {

// Set by a test: the next fcntl call after which some descriptor is armed
// for signal-driven input raises SIGIO once, as a byte arriving right then
// would. Only the main flow calls fcntl, so plain variables serve.
bool sigio_at_arming = false;
int sigio_raised_at_arming = 0;
// Set by a test: installing a SIGIO handler fails with EINVAL.
bool sigio_install_fails = false;

// O_ASYNC set and this process the owner of the descriptor's signals.
bool armed_for_signals(int fd) {
  const int flags = __real_fcntl(fd, F_GETFL);
  return flags != -1 && (flags & O_ASYNC) != 0 && __real_fcntl(fd, F_GETOWN) == getpid();
}

}  // namespace

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl50-cpp)
extern "C" int __wrap_fcntl(int fd, int command, ...) {
  // Every fcntl argument is passed in one word, read here as the C library
  // reads it; commands without one read a word that is not used.
  va_list arguments;
  va_start(arguments, command);
  void* const argument = va_arg(arguments, void*);
  va_end(arguments);
  const int result = __real_fcntl(fd, command, argument);
  if (sigio_at_arming && armed_for_signals(fd)) {
    sigio_at_arming = false;
    ++sigio_raised_at_arming;
    (void)raise(SIGIO);
  }
  return result;
}

// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" int __wrap_sigaction(int signal_number, const struct sigaction* action,
                                struct sigaction* previous) {
  if (sigio_install_fails && signal_number == SIGIO && action != nullptr) {
    errno = EINVAL;
    return -1;
  }
  return __real_sigaction(signal_number, action, previous);
}

namespace {

// Guard against a wait that would never end: the alarm ends the cycle the
// way a handler does, and the test then sees what was missing.
std::atomic<int> wait_guard_fired{0};

void end_the_wait(int /*signal_number*/) {
  wait_guard_fired.store(1);
  gs_quit.store(1);
}

// Distinct octets, so that the announcement shows them in their order.
constexpr const char* client_address = "127.1.2.3";

// One connection handled by run_server: a client on a loopback listening
// socket has sent a frame and the end of its stream, and the server's side
// of the connection has taken both in, before run_server accepts it. No
// byte arrives after the arming, so no SIGIO comes by itself.
class LinkServerRun : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_parser();
    gs_quit.store(0);
    wait_guard_fired.store(0);
    gs_coms_skt.store(loopback_listener(1));
    ASSERT_GE(gs_coms_skt.load(), 0);
    ASSERT_NO_FATAL_FAILURE(client_sends_and_finishes(frame_start + "abc" + frame_end));
    struct sigaction guard {};
    guard.sa_handler = end_the_wait;
    sigemptyset(&guard.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &guard, &previous_alarm_), 0);
    ASSERT_EQ(sigaction(SIGIO, nullptr, &previous_io_), 0);
  }

  // Does what the cycle loop does after run_server, then puts the signal
  // actions back: the connection disarmed first, as SIGIO's default action
  // ends the process.
  void TearDown() override {
    alarm(0);
    sigio_at_arming = false;
    sigio_install_fails = false;
    release_connection();
    sigaction(SIGIO, &previous_io_, nullptr);
    sigaction(SIGALRM, &previous_alarm_, nullptr);
    close_listening_socket();
    if (client_ >= 0) close(client_);
    gs_quit.store(0);
  }

  // Waits until the server's kernel has acknowledged every byte sent and
  // the end of the stream: nothing is left in flight to raise a SIGIO later.
  void client_sends_and_finishes(const std::string& bytes) {
    client_ = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client_, 0) << strerror(errno);
    sockaddr_in own{};
    own.sin_family = AF_INET;
    ASSERT_EQ(inet_pton(AF_INET, client_address, &own.sin_addr), 1);
    ASSERT_EQ(bind(client_, reinterpret_cast<sockaddr*>(&own), sizeof own), 0) << strerror(errno);
    const sockaddr_in server = local_address(gs_coms_skt.load());
    ASSERT_EQ(connect(client_, reinterpret_cast<const sockaddr*>(&server), sizeof server), 0)
        << strerror(errno);
    ASSERT_TRUE(write_all(client_, bytes.data(), bytes.size()));
    ASSERT_EQ(shutdown(client_, SHUT_WR), 0) << strerror(errno);
    ASSERT_TRUE(wait_until([this] {
      int unacknowledged = -1;
      return ioctl(client_, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
    })) << "the server side never acknowledged the frame and the end of the stream within "
        << wait_limit.count() << " s";
  }

  // run_server's output and result, with the alarm as the guard against a
  // hang.
  static std::string run_server_guarded(int* result) {
    sigio_raised_at_arming = 0;
    stream_capture out;
    alarm(static_cast<unsigned>(wait_limit.count()));
    *result = run_server();
    alarm(0);
    return out.text();
  }

  int client_ = -1;

 private:
  struct sigaction previous_alarm_ {};
  struct sigaction previous_io_ {};
};

// The SIGIO action in place is the receiver, installed as run_server
// installs it: siginfo form, SIGIO held while it runs, no restarts.
::testing::AssertionResult receiver_installed() {
  struct sigaction now {};
  if (sigaction(SIGIO, nullptr, &now) != 0) return ::testing::AssertionFailure() << "no action";
  if ((now.sa_flags & SA_SIGINFO) == 0 || now.sa_sigaction != tcp_signal_handler_IO) {
    return ::testing::AssertionFailure() << "the SIGIO action is not the receiver";
  }
  if ((now.sa_flags & SA_RESTART) != 0) return ::testing::AssertionFailure() << "SA_RESTART set";
  if (sigismember(&now.sa_mask, SIGIO) != 1) {
    return ::testing::AssertionFailure() << "SIGIO not held while the receiver runs";
  }
  return ::testing::AssertionSuccess();
}

struct arming_case {
  const char* name;
  bool sigio_at_arming;
};

void PrintTo(const arming_case& how, std::ostream* os) { *os << how.name; }

class LinkServerArming : public LinkServerRun, public ::testing::WithParamInterface<arming_case> {};

// Bytes that were waiting before the arming raise no SIGIO: the run right
// after the arming must read them. A SIGIO that comes with the arming must
// wait until the announcement is out, so that no frame line precedes it.
TEST_P(LinkServerArming, AnnouncesThePeerBeforeAnyFrameAndReadsWhatWasWaiting) {
  const int listener = gs_coms_skt.load();
  sigio_at_arming = GetParam().sigio_at_arming;
  int result = 0;
  const std::string output = run_server_guarded(&result);
  EXPECT_EQ(wait_guard_fired.load(), 0) << "the cycle never ended";
  EXPECT_EQ(output, std::string("Connection accepted from ") + client_address + "\n.\n" +
                        frame_line("abc", 4) + end_of_connection);
  // 1 is also what a failed install gives: the flag and the handler in
  // place tell that the wait ran and ended by the flag.
  EXPECT_EQ(result, 1);
  EXPECT_EQ(gs_quit.load(), 1);
  EXPECT_TRUE(receiver_installed());
  EXPECT_EQ(gs_coms_skt.load(), -1);
  EXPECT_EQ(fcntl(listener, F_GETFD), -1) << "listening socket still open";
  if (GetParam().sigio_at_arming) {
    EXPECT_EQ(sigio_raised_at_arming, 1) << "the connection was never seen armed";
  }
}

INSTANTIATE_TEST_SUITE_P(Arming, LinkServerArming,
                         ::testing::Values(arming_case{"FrameWaitingBeforeTheArming", false},
                                           arming_case{"SigioAtTheArming", true}),
                         case_name());

// The failed install is reported and run_server returns at once: the
// connection is not armed, nothing is read or announced, the cycle's flag
// stays as it was, and the listening socket is closed, so that the next
// cycle can bind the port again.
TEST_F(LinkServerRun, FailedInstallOfTheReceiverIsReportedAndNothingIsArmed) {
  const int listener = gs_coms_skt.load();
  sigio_install_fails = true;
  int result = 0;
  const std::string output = run_server_guarded(&result);
  EXPECT_EQ(output, "Error in sigaction()\n");
  EXPECT_EQ(result, 1);
  EXPECT_EQ(gs_quit.load(), 0);
  EXPECT_FALSE(receiver_installed());
  const int connection = accepted_skt.load();
  ASSERT_GE(connection, 0);
  EXPECT_FALSE(armed_for_signals(connection));
  EXPECT_EQ(gs_coms_skt.load(), -1);
  EXPECT_EQ(fcntl(listener, F_GETFD), -1) << "listening socket still open";
}

}  // namespace

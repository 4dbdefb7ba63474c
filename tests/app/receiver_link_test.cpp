// The receiver on real loopback connections: single runs called directly,
// for what one run must and must not read, and signal-driven runs armed
// the way the link server arms a client connection. Then the link server's
// own handling of one connection (run_server) and its SIGINT handler.
//
// The executable is linked with --wrap=fcntl: every fcntl call, the
// program's included, passes through __wrap_fcntl below, which can raise
// SIGIO at the moment a connection becomes armed for signal-driven input.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "console_out.h"
#include "link_server.h"
#include "link_state.h"
#include "receiver.h"

// The linker's name for the real call behind the wrapper.
extern "C" int __real_fcntl(int fd, int command, ...);  // NOLINT(bugprone-reserved-identifier)

namespace {

// Set by a test: the next fcntl call after which some descriptor is armed
// for signal-driven input raises SIGIO once, as a byte arriving right then
// would. Only the main flow calls fcntl, so plain variables serve.
bool sigio_at_arming = false;
int sigio_raised_at_arming = 0;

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

namespace {

// Generous: the tests also run under user-mode emulation.
constexpr auto wait_limit = std::chrono::seconds(60);
constexpr int poll_limit_ms = 60 * 1000;

bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + wait_limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    sched_yield();
  }
  return true;
}

bool cycle_ended() { return gs_quit.load() != 0; }

const std::string start = "\xFD";
const std::string end = "\xFF";
const std::string end_of_connection = "numrecChars = 0\n\nReseting\n";
const std::string full_payload(frame_payload_max, 'p');

std::string frame_line(const std::string& text, int count) {
  return "New Test String:" + text + " " + std::to_string(count) + "\n";
}

std::string error_line(int count) { return "TXerrors = " + std::to_string(count) + "\n"; }

// Compares long outputs by their first difference instead of dumping them.
::testing::AssertionResult same_text(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  const size_t from = at < 40 ? 0 : at - 40;
  return ::testing::AssertionFailure()
         << "sizes " << actual.size() << " and " << expected.size() << ", first difference at "
         << at << "\n  actual:   ..." << actual.substr(from, 80) << "\n  expected: ..."
         << expected.substr(from, 80);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

void reset_parser() {
  TCPIPbeginnewdata = 0;
  TCPIPdatasize = 0;
  TCPIPtransmissionerror = 0;
  memset(TCPIPMessageArray, 0, sizeof TCPIPMessageArray);
}

// A descriptor closed when it goes out of scope.
struct owned_fd {
  explicit owned_fd(int opened) : fd(opened) {}
  ~owned_fd() {
    if (fd >= 0) close(fd);
  }
  owned_fd(const owned_fd&) = delete;
  owned_fd& operator=(const owned_fd&) = delete;

  int fd;
};

// Sends standard output to `fd` while it lives (or until restore).
class stdout_redirect {
 public:
  explicit stdout_redirect(int fd) {
    if (fd < 0) return;
    (void)fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
  }
  ~stdout_redirect() { restore(); }
  stdout_redirect(const stdout_redirect&) = delete;
  stdout_redirect& operator=(const stdout_redirect&) = delete;

  // Puts standard output back, so that failure messages are seen.
  void restore() {
    if (saved_ < 0) return;
    (void)fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
  }

 private:
  int saved_ = -1;
};

int unlinked_temporary_file() {
  char name[] = "/tmp/receiver_stdout_XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) {
    const int error = errno;
    ADD_FAILURE() << "mkstemp: " << strerror(error);
    return -1;
  }
  unlink(name);
  return fd;
}

// Sends standard output to an unlinked temporary file while it lives, so
// that the receiver's writes and the main flow's stdio can be compared
// byte for byte.
class stdout_capture {
 public:
  stdout_capture() : file_(unlinked_temporary_file()), redirect_(file_) {}
  ~stdout_capture() {
    restore();
    if (file_ >= 0) close(file_);
  }
  stdout_capture(const stdout_capture&) = delete;
  stdout_capture& operator=(const stdout_capture&) = delete;

  void restore() { redirect_.restore(); }

  std::string text() const {
    std::string text;
    char chunk[16 * 1024];
    for (;;) {
      const ssize_t got = pread(file_, chunk, sizeof chunk, static_cast<off_t>(text.size()));
      if (got <= 0) return text;
      text.append(chunk, static_cast<size_t>(got));
    }
  }

  bool holds_at_least(size_t length) const { return text().size() >= length; }

 private:
  int file_ = -1;
  stdout_redirect redirect_;
};

// A listening socket on a free loopback port, a client connected to it and
// the accepted side in non-blocking mode, as the link server leaves it.
struct loopback_link {
  int listener = -1;
  int client = -1;
  int server = -1;

  loopback_link() : listener(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0) return;
    if (listen(listener, 1) != 0) return;
    if (getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
    client = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(client, reinterpret_cast<sockaddr*>(&address), length) != 0) return;
    server = accept(listener, nullptr, nullptr);
    fcntl(server, F_SETFL, fcntl(server, F_GETFL) | O_NONBLOCK);
  }
  ~loopback_link() {
    close_client();
    if (server >= 0) close(server);
  }
  loopback_link(const loopback_link&) = delete;
  loopback_link& operator=(const loopback_link&) = delete;

  bool connected() const { return listener >= 0 && client >= 0 && server >= 0; }

  bool send_text(const std::string& bytes) const {
    return write_all(client, bytes.data(), bytes.size());
  }

  void close_client() {
    if (client >= 0) close(client);
    client = -1;
  }

  // An abortive close: the peer sees a reset instead of the end of stream.
  void reset_client() {
    const linger abort_on_close{1, 0};
    setsockopt(client, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    close_client();
  }

  // Waits until the accepted side has bytes, or the end of stream, waiting.
  bool server_sees(short events) const {
    pollfd watch{server, events, 0};
    return poll(&watch, 1, poll_limit_ms) == 1 && (watch.revents & events) != 0;
  }
};

// Each test is one connection cycle with the parser fresh, the listening
// socket in gs_coms_skt and the connection in accepted_skt.
class ReceiverRun : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_parser();
    start_cycle();
  }

  void TearDown() override {
    accepted_skt.store(-1);
    close_listening_socket();
  }

  void start_cycle() {
    accepted_skt.store(-1);
    close_listening_socket();
    link_ = std::make_unique<loopback_link>();
    ASSERT_TRUE(link_->connected()) << strerror(errno);
    gs_quit.store(0);
    gs_coms_skt.store(link_->listener);
    accepted_skt.store(link_->server);
  }

  // Sends a whole connection's bytes and closes it, then runs the receiver
  // once the end of stream is waiting behind them.
  std::string run_on_closed_connection(const std::string& bytes) {
    stdout_capture out;
    EXPECT_TRUE(link_->send_text(bytes));
    link_->close_client();
    EXPECT_TRUE(link_->server_sees(POLLRDHUP));
    receive_pending();
    out.restore();
    return out.text();
  }

  bool data_still_waiting() const {
    char byte = 0;
    return recv(link_->server, &byte, 1, MSG_PEEK) == 1;
  }

  std::unique_ptr<loopback_link> link_;
};

TEST_F(ReceiverRun, ReadsABurstLargerThanOneReadAndTheEndBehindIt) {
  std::string bytes;
  std::string expected;
  for (int frame = 0; frame < 40; ++frame) {
    const std::string payload = "burst frame " + std::to_string(frame) + std::string(80, '.');
    bytes.append("noise").append(start).append(payload).append(end);
    expected += frame_line(payload, static_cast<int>(payload.size()) + 1);
  }
  ASSERT_GT(bytes.size(), 3 * receive_chunk);
  EXPECT_TRUE(same_text(run_on_closed_connection(bytes), expected + end_of_connection));
  EXPECT_EQ(gs_quit.load(), 1);
  EXPECT_EQ(gs_coms_skt.load(), -1);
}

TEST_F(ReceiverRun, NothingWaitingEndsTheRunQuietly) {
  const int listener = gs_coms_skt.load();
  stdout_capture out;
  receive_pending();
  out.restore();
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(gs_quit.load(), 0);
  EXPECT_EQ(gs_coms_skt.load(), listener);
  EXPECT_NE(fcntl(listener, F_GETFD), -1);
}

// A run after the cycle has ended, or with no connection, must leave the
// client's bytes where they are.
TEST_F(ReceiverRun, ReadsNothingOnceTheCycleHasEnded) {
  ASSERT_TRUE(link_->send_text(start + "abc" + end));
  ASSERT_TRUE(link_->server_sees(POLLIN));
  gs_quit.store(1);
  stdout_capture out;
  receive_pending();
  out.restore();
  EXPECT_EQ(out.text(), "");
  EXPECT_TRUE(data_still_waiting());
}

TEST_F(ReceiverRun, ReadsNothingWithoutAConnection) {
  ASSERT_TRUE(link_->send_text(start + "abc" + end));
  ASSERT_TRUE(link_->server_sees(POLLIN));
  accepted_skt.store(-1);
  stdout_capture out;
  receive_pending();
  out.restore();
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(gs_quit.load(), 0);
  EXPECT_TRUE(data_still_waiting());
}

// The open frame and the error count belong to the program, not to one
// client: the next connection goes on where the last one stopped.
TEST_F(ReceiverRun, ParserStateOutlivesTheConnection) {
  const std::string first =
      run_on_closed_connection(start + full_payload + "xy" + end + start + "ab");
  EXPECT_TRUE(same_text(first, error_line(1) + frame_line(full_payload, 2049) + end_of_connection));
  EXPECT_EQ(TCPIPbeginnewdata, 1);

  start_cycle();
  const std::string second =
      run_on_closed_connection(start + "x" + end + start + full_payload + "z");
  EXPECT_TRUE(same_text(second, frame_line("ab" + start + "x", 5) + error_line(2) +
                                    frame_line(full_payload, 2049) + end_of_connection));
}

TEST_F(ReceiverRun, HandlerKeepsErrno) {
  stdout_capture out;
  errno = EDOM;
  tcp_signal_handler_IO(SIGIO, nullptr, nullptr);
  const int after = errno;
  out.restore();
  EXPECT_EQ(after, EDOM);
}

// The connection armed for signal-driven input with the receiver as SIGIO
// handler, installed the way the link server installs it.
class SignalDrivenReceiver : public ReceiverRun {
 protected:
  void SetUp() override {
    ReceiverRun::SetUp();
    if (HasFatalFailure()) return;
    struct sigaction action {};
    action.sa_sigaction = tcp_signal_handler_IO;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGIO);
    ASSERT_EQ(sigaction(SIGIO, &action, &previous_), 0);
    installed_ = true;
    const int server = link_->server;
    fcntl(server, F_SETFL, fcntl(server, F_GETFL) | O_ASYNC);
    fcntl(server, F_SETOWN, getpid());
  }

  // Disarms the connection before the default action (ending the process)
  // comes back.
  void TearDown() override {
    if (installed_) {
      const int server = link_->server;
      fcntl(server, F_SETFL, fcntl(server, F_GETFL) & ~O_ASYNC);
      sigaction(SIGIO, &previous_, nullptr);
    }
    ReceiverRun::TearDown();
  }

 private:
  struct sigaction previous_ {};
  bool installed_ = false;
};

TEST_F(SignalDrivenReceiver, FramesArePrintedAsTheyArrive) {
  const std::string expected = frame_line("abc", 4) + frame_line("def", 4);
  stdout_capture out;
  ASSERT_TRUE(link_->send_text(start + "abc" + end + "noise" + start + "de"));
  ASSERT_TRUE(link_->send_text("f" + end));
  const bool printed = wait_until([&] { return out.holds_at_least(expected.size()); });
  out.restore();
  ASSERT_TRUE(printed);
  EXPECT_EQ(out.text(), expected);
  EXPECT_EQ(gs_quit.load(), 0);
  EXPECT_GE(gs_coms_skt.load(), 0);
}

struct connection_end {
  const char* name;
  void (*finish)(loopback_link* link);
  int read_result;
};

void PrintTo(const connection_end& how, std::ostream* os) { *os << how.name; }

class ConnectionEnd : public SignalDrivenReceiver,
                      public ::testing::WithParamInterface<connection_end> {};

TEST_P(ConnectionEnd, ReportsAndClosesOnlyTheListeningSocket) {
  const int listener = gs_coms_skt.load();
  const std::string frame = frame_line("abc", 4);
  stdout_capture out;
  ASSERT_TRUE(link_->send_text(start + "abc" + end));
  const bool printed = wait_until([&] { return out.holds_at_least(frame.size()); });
  GetParam().finish(link_.get());
  const bool ended = wait_until(cycle_ended);
  out.restore();
  ASSERT_TRUE(printed);
  ASSERT_TRUE(ended);
  EXPECT_EQ(out.text(),
            frame + "numrecChars = " + std::to_string(GetParam().read_result) + "\n\nReseting\n");
  EXPECT_EQ(gs_coms_skt.load(), -1);
  EXPECT_EQ(fcntl(listener, F_GETFD), -1) << "listening socket still open";
  EXPECT_NE(fcntl(link_->server, F_GETFD), -1) << "connection closed";
}

INSTANTIATE_TEST_SUITE_P(
    ByClient, ConnectionEnd,
    ::testing::Values(connection_end{"close", [](loopback_link* link) { link->close_client(); }, 0},
                      connection_end{"reset", [](loopback_link* link) { link->reset_client(); },
                                     -1}),
    [](const ::testing::TestParamInfo<connection_end>& param_info) {
      return std::string(param_info.param.name);
    });

// Far more than the socket buffers hold: the client's writes block and are
// broken off by the receiver's runs, which must still see every frame and
// then the end.
TEST_F(SignalDrivenReceiver, MegabytesAtOnceThenCloseLoseNothing) {
  std::string bytes;
  std::string expected;
  for (int frame = 0; frame < 40000; ++frame) {
    std::string payload = "frame " + std::to_string(frame) + " ";
    payload.resize(98, '.');
    if (frame % 7 == 0) bytes += "noise" + end;
    bytes.append(start).append(payload).append(end);
    expected += frame_line(payload, 99);
  }
  expected += end_of_connection;
  stdout_capture out;
  const bool sent = link_->send_text(bytes);
  link_->close_client();
  const bool ended = wait_until(cycle_ended);
  out.restore();
  ASSERT_TRUE(sent);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(same_text(out.text(), expected));
}

// The main flow prints through stdio while frames arrive between and during
// its lines; with standard output in a file, every line must come out whole
// and in its place.
TEST_F(SignalDrivenReceiver, MainFlowLinesAndFramesKeepTheirOrder) {
  constexpr int frames = 300;
  std::vector<std::string> main_lines;
  std::vector<std::string> frame_lines;
  stdout_capture out;
  bool sent = true;
  for (int frame = 0; frame < frames; ++frame) {
    const std::string payload = "frame " + std::to_string(frame);
    main_lines.push_back("main before " + std::to_string(frame));
    say_line(main_lines.back().c_str());
    sent = sent && link_->send_text(start + payload.substr(0, 3));
    main_lines.push_back("main inside " + std::to_string(frame));
    say_line(main_lines.back().c_str());
    sent = sent && link_->send_text(payload.substr(3) + end);
    frame_lines.push_back("New Test String:" + payload + " " + std::to_string(payload.size() + 1));
  }
  link_->close_client();
  const bool ended = wait_until(cycle_ended);
  out.restore();
  ASSERT_TRUE(sent);
  ASSERT_TRUE(ended);

  const std::vector<std::string> lines = lines_of(out.text());
  ASSERT_EQ(lines.size(), main_lines.size() + frame_lines.size() + 3) << out.text();
  const std::vector<std::string> tail(lines.end() - 3, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"numrecChars = 0", "", "Reseting"}));

  std::vector<std::string> seen_main;
  std::vector<std::string> seen_frames;
  std::vector<size_t> frame_positions;
  for (size_t at = 0; at + 3 < lines.size(); ++at) {
    if (lines[at].rfind("main ", 0) == 0) {
      seen_main.push_back(lines[at]);
    } else {
      seen_frames.push_back(lines[at]);
      frame_positions.push_back(at);
    }
  }
  EXPECT_EQ(seen_main, main_lines);
  ASSERT_EQ(seen_frames, frame_lines);
  // A frame cannot be printed before the main line written ahead of its
  // last bytes; it would be if the main flow's output were overtaken.
  for (size_t frame = 0; frame < frame_positions.size(); ++frame) {
    const size_t main_lines_before = frame_positions[frame] - frame;
    EXPECT_GE(main_lines_before, 2 * frame + 2) << "frame " << frame << " printed too early";
  }
}

// A line the SIGINT handler prints while a receiver run has lines of its
// own waiting must come after them, once for every interrupt.
TEST(HandlerOutput, DeferredLinesFollowTheBatchOncePerCall) {
  stdout_capture out;
  batch_begin();
  sink_append_text(stdout_sink(), "New Test String:abc 4\n");
  signal_safe_line("\nTerminating\n");
  signal_safe_line("\nTerminating\n");
  batch_end();
  signal_safe_line("\nTerminating\n");
  out.restore();
  EXPECT_EQ(out.text(), "New Test String:abc 4\n\nTerminating\n\nTerminating\n\nTerminating\n");
}

// Guard against a wait that would never end: the alarm ends the cycle the
// way a handler does, and the test then sees what was missing.
std::atomic<int> wait_guard_fired{0};

void end_the_wait(int /*signal_number*/) {
  wait_guard_fired.store(1);
  gs_quit.store(1);
}

// Distinct octets, so that the announcement shows them in their order.
constexpr const char* client_address = "127.1.2.3";

struct arming_case {
  const char* name;
  bool sigio_at_arming;
};

void PrintTo(const arming_case& how, std::ostream* os) { *os << how.name; }

// One connection handled by run_server: a client on a loopback listening
// socket has sent a frame and the end of its stream, and the server's side
// of the connection has taken both in, before run_server accepts it. No
// byte arrives after the arming, so no SIGIO comes by itself.
class LinkServerRun : public ::testing::TestWithParam<arming_case> {
 protected:
  void SetUp() override {
    reset_parser();
    gs_quit.store(0);
    wait_guard_fired.store(0);
    ASSERT_NO_FATAL_FAILURE(listen_on_loopback());
    ASSERT_NO_FATAL_FAILURE(client_sends_and_finishes(start + "abc" + end));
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
    release_connection();
    sigaction(SIGIO, &previous_io_, nullptr);
    sigaction(SIGALRM, &previous_alarm_, nullptr);
    close_listening_socket();
    if (client_ >= 0) close(client_);
    gs_quit.store(0);
  }

  void listen_on_loopback() {
    gs_coms_skt.store(socket(AF_INET, SOCK_STREAM, 0));
    const int listener = gs_coms_skt.load();
    ASSERT_GE(listener, 0) << strerror(errno);
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address_;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address_), length), 0) << strerror(errno);
    ASSERT_EQ(listen(listener, 1), 0) << strerror(errno);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address_), &length), 0);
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
    ASSERT_EQ(connect(client_, reinterpret_cast<sockaddr*>(&address_), sizeof address_), 0)
        << strerror(errno);
    ASSERT_TRUE(write_all(client_, bytes.data(), bytes.size()));
    ASSERT_EQ(shutdown(client_, SHUT_WR), 0) << strerror(errno);
    ASSERT_TRUE(wait_until([this] {
      int unacknowledged = -1;
      return ioctl(client_, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
    })) << "the server side never acknowledged the frame and the end of the stream";
  }

  // run_server's output, with the alarm as the guard against a hang.
  static std::string run_server_guarded() {
    sigio_at_arming = GetParam().sigio_at_arming;
    sigio_raised_at_arming = 0;
    stdout_capture out;
    alarm(static_cast<unsigned>(wait_limit.count()));
    const int result = run_server();
    alarm(0);
    out.restore();
    EXPECT_EQ(result, 1);
    return out.text();
  }

  int client_ = -1;
  sockaddr_in address_{};

 private:
  struct sigaction previous_alarm_ {};
  struct sigaction previous_io_ {};
};

// Bytes that were waiting before the arming raise no SIGIO: the run right
// after the arming must read them. A SIGIO that comes with the arming must
// wait until the announcement is out, so that no frame line precedes it.
TEST_P(LinkServerRun, AnnouncesThePeerBeforeAnyFrameAndReadsWhatWasWaiting) {
  const int listener = gs_coms_skt.load();
  const std::string output = run_server_guarded();
  EXPECT_EQ(wait_guard_fired.load(), 0) << "the cycle never ended";
  EXPECT_EQ(output, std::string("Connection accepted from ") + client_address + "\n.\n" +
                        frame_line("abc", 4) + end_of_connection);
  EXPECT_EQ(gs_coms_skt.load(), -1);
  EXPECT_EQ(fcntl(listener, F_GETFD), -1) << "listening socket still open";
  if (GetParam().sigio_at_arming) {
    EXPECT_EQ(sigio_raised_at_arming, 1) << "the connection was never seen armed";
  }
}

INSTANTIATE_TEST_SUITE_P(Arming, LinkServerRun,
                         ::testing::Values(arming_case{"FrameWaitingBeforeTheArming", false},
                                           arming_case{"SigioAtTheArming", true}),
                         [](const ::testing::TestParamInfo<arming_case>& param_info) {
                           return std::string(param_info.param.name);
                         });

// The main flow must find errno as the interrupt left it, even when the
// handler's own calls fail: here its line cannot be written.
TEST(TerminationHandler, KeepsErrnoAndStillEndsTheCycleAndThePhase) {
  gs_coms_skt.store(socket(AF_INET, SOCK_STREAM, 0));
  const int listener = gs_coms_skt.load();
  ASSERT_GE(listener, 0) << strerror(errno);
  gs_quit.store(0);
  gs_exit.store(0);
  const owned_fd full(open("/dev/full", O_WRONLY));
  ASSERT_GE(full.fd, 0) << strerror(errno);
  stdout_redirect to_full(full.fd);
  errno = EDOM;
  gs_killapp(SIGINT);
  const int after = errno;
  to_full.restore();

  EXPECT_EQ(after, EDOM) << "errno is now " << strerror(after);
  EXPECT_EQ(gs_quit.load(), 1);
  EXPECT_EQ(gs_exit.load(), 1);
  EXPECT_EQ(gs_coms_skt.load(), -1);
  EXPECT_EQ(fcntl(listener, F_GETFD), -1) << "listening socket still open";
  gs_quit.store(0);
  gs_exit.store(0);
}

}  // namespace

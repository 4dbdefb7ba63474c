// The link server's connection cycles, run for real in a child process on a
// loopback port with this process as the client: an interrupt just before
// or just after the statements at the top of a cycle or inside the
// listening set-up, and the frame parser's state from one client to the
// next.
//
// The executable is linked with --wrap=puts, --wrap=close and --wrap=bind:
// the lines of the main flow (say_line), the close of the served
// connection and the bind of the listening socket pass through the
// wrappers below, which raise SIGINT at a chosen one. No timing decides
// where the interrupt falls.
//
// It is also linked with --wrap=sigprocmask: every change of the mask in
// the link phase is checked against the rule the receiver relies on
// (signal_hold.h), SIGINT never held without SIGIO; a breach is reported on
// standard error, which every test here expects empty.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "frame_text.h"
#include "handler_output.h"
#include "ipv4.h"
#include "link_server.h"
#include "table_cases.h"
#include "waiting.h"

// The linker's names for the real calls behind the wrappers.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" int __real_puts(const char* text);
extern "C" int __real_close(int fd);
extern "C" int __real_bind(int fd, const struct sockaddr* address, socklen_t length);
extern "C" int __real_sigprocmask(int how, const sigset_t* set, sigset_t* previous);
// NOLINTEND(bugprone-reserved-identifier)

namespace {

// Where the interrupt comes: after the output of a line of the main flow,
// or else at the close of the served connection of that number (1: the
// first), or else (neither given) right after the first bind.
struct interrupt_point {
  const char* after_line;
  int at_close_of;
};

constexpr interrupt_point at_the_bind{nullptr, 0};

// Set in the server's process only.
bool interrupt_armed = false;
// The mask the server's process starts with, as a parent hands it on.
sigset_t inherited_mask;
interrupt_point interrupt_at{nullptr, 0};
int connections_closed = 0;

bool is_connected_socket(int fd) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

}  // namespace

// The main flow prints its lines with SIGINT held back: the interrupt
// raised here comes as soon as the line is out.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" int __wrap_puts(const char* text) {
  const int result = __real_puts(text);
  if (interrupt_armed && interrupt_at.after_line != nullptr &&
      strcmp(text, interrupt_at.after_line) == 0) {
    interrupt_armed = false;
    (void)raise(SIGINT);
  }
  return result;
}

// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" int __wrap_close(int fd) {
  const bool chosen = interrupt_armed && interrupt_at.after_line == nullptr &&
                      is_connected_socket(fd) && ++connections_closed == interrupt_at.at_close_of;
  const int result = __real_close(fd);
  if (chosen) {
    interrupt_armed = false;
    (void)raise(SIGINT);
  }
  return result;
}

// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" int __wrap_bind(int fd, const struct sockaddr* address, socklen_t length) {
  const int result = __real_bind(fd, address, length);
  if (interrupt_armed && interrupt_at.after_line == nullptr && interrupt_at.at_close_of == 0) {
    interrupt_armed = false;
    (void)raise(SIGINT);
  }
  return result;
}

// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" int __wrap_sigprocmask(int how, const sigset_t* set, sigset_t* previous) {
  const int result = __real_sigprocmask(how, set, previous);
  if (set == nullptr) return result;
  sigset_t now;
  __real_sigprocmask(SIG_BLOCK, nullptr, &now);
  if (sigismember(&now, SIGINT) == 1 && sigismember(&now, SIGIO) != 1) {
    constexpr char breach[] = "SIGINT held without SIGIO\n";
    (void)write(STDERR_FILENO, breach, sizeof breach - 1);
  }
  return result;
}

namespace {

// A client that connects, sends `bytes` and hangs up: a cycle that serves
// it to its end prints its frames and the end-of-connection lines, one that
// drops it prints nothing of it.
bool send_and_hang_up(uint16_t port, const std::string& bytes) {
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in addr = ipv4(INADDR_LOOPBACK, port);
  const bool sent = connect(client, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
                    write_all(client, bytes.data(), bytes.size());
  close(client);
  return sent;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

const std::string accepting = "Accepting connections...\n";

[[noreturn]] void serve_in_child(const int out[2], const int err[2], uint16_t port,
                                 interrupt_point interrupt) {
  dup2(out[1], STDOUT_FILENO);
  dup2(err[1], STDERR_FILENO);
  for (const int fd : {out[0], out[1], err[0], err[1]}) close(fd);
  interrupt_at = interrupt;
  interrupt_armed = true;
  __real_sigprocmask(SIG_SETMASK, &inherited_mask, nullptr);
  // A server that never ends dies of it: the test then fails, not hangs.
  alarm(static_cast<unsigned>(wait_limit.count()));
  std::string program = "setpoint_link";
  std::string port_text = std::to_string(port);
  char* argv[] = {program.data(), port_text.data(), nullptr};
  _exit(run_link_server(2, argv));
}

struct server_run {
  std::string output;
  std::string errors;
  int wait_status = -1;
};

// Everything that is still to come on `fd`, up to its end.
std::string rest_of(int fd) {
  std::string text;
  char chunk[512];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return text;
    text.append(chunk, static_cast<size_t>(got));
  }
}

// Runs the link server phase on `port` in a child, with an interrupt at
// `interrupt`, and gives back what it printed and how it ended. Unless
// `connect` is false, every "Accepting connections..." line gets one
// client, which sends the next of `clients` (nothing once they are used
// up).
server_run run_with_interrupt(uint16_t port, interrupt_point interrupt,
                              const std::vector<std::string>& clients, bool connect) {
  server_run run;
  int out[2];
  int err[2];
  if (pipe(out) != 0 || pipe(err) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return run;
  }
  // Whatever stdio holds here would be written by the child too.
  (void)fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) serve_in_child(out, err, port, interrupt);
  close(out[1]);
  close(err[1]);
  size_t served = 0;
  char chunk[512];
  for (;;) {
    const ssize_t got = read(out[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    run.output.append(chunk, static_cast<size_t>(got));
    while (connect && served < count_of(run.output, accepting)) {
      const std::string bytes = served < clients.size() ? clients[served] : "";
      ++served;
      if (send_and_hang_up(port, bytes)) continue;
      ADD_FAILURE() << "no connection to port " << port << ": " << strerror(errno);
      kill(child, SIGKILL);
    }
  }
  close(out[0]);
  // Its reports are a few lines: they wait in the pipe until now.
  run.errors = rest_of(err[0]);
  close(err[0]);
  waitpid(child, &run.wait_status, 0);
  return run;
}

bool lost_its_port(const server_run& run) {
  return WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) == 255 &&
         run.errors.find("sockbind(): bind failed") != std::string::npos;
}

// run_with_interrupt on a free port. Other tests pick ports at the same
// time and may take it before the server binds it: then the next free port
// is tried. `port` is the one of the run handed back.
server_run run_on_a_free_port(interrupt_point interrupt, uint16_t& port,
                              const std::vector<std::string>& clients = {}, bool connect = true) {
  constexpr int attempts = 10;
  server_run run;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    port = unused_port();
    run = run_with_interrupt(port, interrupt, clients, connect);
    if (!lost_its_port(run)) return run;
  }
  ADD_FAILURE() << "the server found " << attempts << " free ports taken in a row";
  return run;
}

std::string phase_start(const std::string& port) {
  return "using port " + port + "\nSetting signal handler...\n...OK\n";
}

constexpr const char* initializing = "Initializing listening connection...";
constexpr const char* pause_text =
    "Waiting 2 Seconds to make sure socket data is cleaned from the network.";

// From the listening line on: the client of the cycle accepted.
std::string listening_until_accepted(const std::string& port) {
  return "Listening on port " + port + "\n....OK\n" + accepting +
         "Connection accepted from 127.0.0.1\n.\n";
}

std::string client_accepted(const std::string& port) {
  return initializing + ("\n" + listening_until_accepted(port));
}

struct interrupt_case {
  const char* name;
  interrupt_point interrupt;
  std::string (*expected)(const std::string& port);
};

void PrintTo(const interrupt_case& c, std::ostream* out) { *out << c.name; }

// Just before the top of a cycle the interrupt ends the phase there: no
// more lines, status 0. Just after it the cycle goes on as after one during
// the pause: it listens, announces the next client and leaves it at once,
// and the program ends with status 0.
const interrupt_case interrupt_cases[] = {
    {"BeforeTheFirstCycle",
     {"...OK", 0},
     [](const std::string& port) { return phase_start(port) + terminating; }},
    {"AfterTheTopOfTheFirstCycle",
     {initializing, 0},
     [](const std::string& port) {
       return phase_start(port) + initializing + "\n" + terminating +
              listening_until_accepted(port);
     }},
    {"BeforeTheCycleAfterAServedClient",
     {nullptr, 1},
     [](const std::string& port) {
       return phase_start(port) + client_accepted(port) + end_of_connection + terminating;
     }},
    {"AfterTheTopOfTheCycleAfterAServedClient",
     {pause_text, 0},
     [](const std::string& port) {
       return phase_start(port) + client_accepted(port) + end_of_connection + pause_text + "\n" +
              terminating + client_accepted(port);
     }},
};

class InterruptAtCycleTop : public ::testing::TestWithParam<interrupt_case> {};

TEST_P(InterruptAtCycleTop, EndsThePhaseOnceWithStatusZero) {
  uint16_t port = 0;
  const server_run run = run_on_a_free_port(GetParam().interrupt, port);
  ASSERT_TRUE(WIFEXITED(run.wait_status)) << "wait status " << run.wait_status << "\n"
                                          << run.errors;
  EXPECT_EQ(WEXITSTATUS(run.wait_status), 0);
  EXPECT_EQ(run.output, GetParam().expected(std::to_string(port)));
  EXPECT_EQ(run.errors, "");
}

INSTANTIATE_TEST_SUITE_P(Cycles, InterruptAtCycleTop, ::testing::ValuesIn(interrupt_cases),
                         case_name());

// An interrupt inside the listening set-up waits until the set-up is done
// and then acts as one that comes while the server waits for a client: the
// pending accept fails on the closed socket, status 255. Acting at once, it
// would close the socket under the set-up's feet (a listen on a closed
// descriptor, status 9) and print its lines inside "....OK".
TEST(LinkCycles, InterruptInTheListeningSetUpActsOnceItIsDone) {
  uint16_t port = 0;
  const server_run run = run_on_a_free_port(at_the_bind, port, {}, false);
  ASSERT_TRUE(WIFEXITED(run.wait_status)) << "wait status " << run.wait_status << "\n"
                                          << run.errors;
  EXPECT_EQ(WEXITSTATUS(run.wait_status), 255);
  const std::string port_text = std::to_string(port);
  EXPECT_EQ(run.output, phase_start(port_text) + initializing + "\nListening on port " + port_text +
                            "\n....OK\n" + terminating + accepting);
  EXPECT_EQ(run.errors, "connaccept(): error\n: Bad file descriptor\n");
}

struct inherited_case {
  const char* name;
  bool sigio_too;
};

void PrintTo(const inherited_case& c, std::ostream* out) { *out << c.name; }

class InheritedMask : public ::testing::TestWithParam<inherited_case> {
 protected:
  void TearDown() override { sigemptyset(&inherited_mask); }
};

// A parent (a supervisor, a wrapper script) may hand on SIGINT, or SIGINT
// and SIGIO, blocked. The handlers are the program's: the frame is read,
// the end of the connection seen and the interrupt obeyed.
TEST_P(InheritedMask, DoesNotSilenceTheLinkPhase) {
  sigemptyset(&inherited_mask);
  sigaddset(&inherited_mask, SIGINT);
  if (GetParam().sigio_too) sigaddset(&inherited_mask, SIGIO);
  uint16_t port = 0;
  const server_run run = run_on_a_free_port({nullptr, 1}, port, {frame_start + "abc" + frame_end});
  ASSERT_TRUE(WIFEXITED(run.wait_status)) << "wait status " << run.wait_status << "\n"
                                          << run.errors;
  EXPECT_EQ(WEXITSTATUS(run.wait_status), 0);
  const std::string port_text = std::to_string(port);
  EXPECT_EQ(run.output, phase_start(port_text) + client_accepted(port_text) + frame_line("abc", 4) +
                            end_of_connection + terminating);
  EXPECT_EQ(run.errors, "");
}

INSTANTIATE_TEST_SUITE_P(Blocked, InheritedMask,
                         ::testing::Values(inherited_case{"Sigint", false},
                                           inherited_case{"SigintAndSigio", true}),
                         case_name());

// The open frame and the error count belong to the program, not to one
// client: no new cycle starts them afresh. The first client leaves an
// overlong frame and an open one; the second closes the open frame (its
// start byte is payload there) and sends another overlong one.
TEST(LinkCycles, ParserStateGoesOnFromOneClientToTheNext) {
  const std::string too_long_p(frame_payload_max + 1, 'p');
  const std::string too_long_q(frame_payload_max + 1, 'q');
  const std::vector<std::string> clients = {
      frame_start + too_long_p + frame_end + frame_start + "ab",
      frame_start + "x" + frame_end + frame_start + too_long_q + frame_end};
  uint16_t port = 0;
  const server_run run = run_on_a_free_port({nullptr, 2}, port, clients);
  ASSERT_TRUE(WIFEXITED(run.wait_status)) << "wait status " << run.wait_status << "\n"
                                          << run.errors;
  EXPECT_EQ(WEXITSTATUS(run.wait_status), 0);
  const std::string port_text = std::to_string(port);
  EXPECT_EQ(run.output, phase_start(port_text) + client_accepted(port_text) + error_line(1) +
                            frame_line(too_long_p.substr(0, frame_payload_max), 2049) +
                            end_of_connection + pause_text + "\n" + client_accepted(port_text) +
                            frame_line("ab" + frame_start + "x", 5) + error_line(2) +
                            frame_line(too_long_q.substr(0, frame_payload_max), 2049) +
                            end_of_connection + terminating);
  EXPECT_EQ(run.errors, "");
}

}  // namespace

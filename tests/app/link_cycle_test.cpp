// The link server's connection cycles, run for real in a child process on a
// loopback port with this process as the client, with an interrupt just
// before or just after the statements at the top of a cycle.
//
// The executable is linked with --wrap=puts and --wrap=close: the lines of
// the main flow (say_line) and the close of the served connection pass
// through the wrappers below, which raise SIGINT at a chosen one. No timing
// decides where the interrupt falls.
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

#include "ipv4.h"
#include "link_server.h"
#include "table_cases.h"

// The linker's names for the real calls behind the wrappers.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" int __real_puts(const char* text);
extern "C" int __real_close(int fd);
// NOLINTEND(bugprone-reserved-identifier)

namespace {

// Set in the server's process only: the line after whose output the
// interrupt comes, or nullptr for the close of the first served connection.
bool interrupt_armed = false;
const char* interrupt_after_line = nullptr;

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
  if (interrupt_armed && interrupt_after_line != nullptr &&
      strcmp(text, interrupt_after_line) == 0) {
    interrupt_armed = false;
    (void)raise(SIGINT);
  }
  return result;
}

// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" int __wrap_close(int fd) {
  const bool connection =
      interrupt_armed && interrupt_after_line == nullptr && is_connected_socket(fd);
  const int result = __real_close(fd);
  if (connection) {
    interrupt_armed = false;
    (void)raise(SIGINT);
  }
  return result;
}

namespace {

// A client that connects and hangs up at once: a cycle that serves it to
// its end prints the end-of-connection lines, one that drops it does not.
bool connect_and_hang_up(uint16_t port) {
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in addr = ipv4(INADDR_LOOPBACK, port);
  const bool connected =
      connect(client, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  close(client);
  return connected;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

const std::string accepting = "Accepting connections...\n";

[[noreturn]] void serve_in_child(const int out[2], const int err[2], uint16_t port,
                                 const char* interrupt_line) {
  dup2(out[1], STDOUT_FILENO);
  dup2(err[1], STDERR_FILENO);
  for (const int fd : {out[0], out[1], err[0], err[1]}) close(fd);
  interrupt_after_line = interrupt_line;
  interrupt_armed = true;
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

// Runs the link server phase on `port` in a child, with an interrupt after
// `interrupt_line` (nullptr: at the close of the first served connection),
// and gives back what it printed and how it ended. Every "Accepting
// connections..." line gets one client.
server_run run_with_interrupt(uint16_t port, const char* interrupt_line) {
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
  if (child == 0) serve_in_child(out, err, port, interrupt_line);
  close(out[1]);
  close(err[1]);
  size_t clients = 0;
  char chunk[512];
  for (;;) {
    const ssize_t got = read(out[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    run.output.append(chunk, static_cast<size_t>(got));
    while (clients < count_of(run.output, accepting)) {
      ++clients;
      if (connect_and_hang_up(port)) continue;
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
server_run run_on_a_free_port(const char* interrupt_line, uint16_t& port) {
  constexpr int attempts = 10;
  server_run run;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    port = unused_port();
    run = run_with_interrupt(port, interrupt_line);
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

const std::string client_gone = "numrecChars = 0\n\nReseting\n";
const std::string terminating = "\nTerminating\n";

struct interrupt_case {
  const char* name;
  const char* interrupt_line;  // nullptr: the close of the served connection
  std::string (*expected)(const std::string& port);
};

void PrintTo(const interrupt_case& c, std::ostream* out) { *out << c.name; }

// Just before the top of a cycle the interrupt ends the phase there: no
// more lines, status 0. Just after it the cycle goes on as after one during
// the pause: it listens, announces the next client and leaves it at once,
// and the program ends with status 0.
const interrupt_case interrupt_cases[] = {
    {"BeforeTheFirstCycle", "...OK",
     [](const std::string& port) { return phase_start(port) + terminating; }},
    {"AfterTheTopOfTheFirstCycle", initializing,
     [](const std::string& port) {
       return phase_start(port) + initializing + "\n" + terminating +
              listening_until_accepted(port);
     }},
    {"BeforeTheCycleAfterAServedClient", nullptr,
     [](const std::string& port) {
       return phase_start(port) + client_accepted(port) + client_gone + terminating;
     }},
    {"AfterTheTopOfTheCycleAfterAServedClient", pause_text,
     [](const std::string& port) {
       return phase_start(port) + client_accepted(port) + client_gone + pause_text + "\n" +
              terminating + client_accepted(port);
     }},
};

class InterruptAtCycleTop : public ::testing::TestWithParam<interrupt_case> {};

TEST_P(InterruptAtCycleTop, EndsThePhaseOnceWithStatusZero) {
  uint16_t port = 0;
  const server_run run = run_on_a_free_port(GetParam().interrupt_line, port);
  ASSERT_TRUE(WIFEXITED(run.wait_status)) << "wait status " << run.wait_status << "\n"
                                          << run.errors;
  EXPECT_EQ(WEXITSTATUS(run.wait_status), 0);
  EXPECT_EQ(run.output, GetParam().expected(std::to_string(port)));
  EXPECT_EQ(run.errors, "");
}

INSTANTIATE_TEST_SUITE_P(Cycles, InterruptAtCycleTop, ::testing::ValuesIn(interrupt_cases),
                         case_name());

}  // namespace

// The link server's connection cycles, run for real in a child process on a
// loopback port with this process as the client. The probe at the top of
// the cycle lands an interrupt exactly between the test of the end flag and
// the clearing of the cycle flag: no timing decides where it falls.
#include <gtest/gtest.h>

#include <arpa/inet.h>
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

#include "inet_test_support.h"
#include "link_server.h"

namespace {

// Set in the server's process only.
int interrupted_cycle = 0;
int cycles_begun = 0;

void interrupt_chosen_cycle() {
  ++cycles_begun;
  if (cycles_begun == interrupted_cycle) (void)raise(SIGINT);
}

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

[[noreturn]] void serve_in_child(const int out[2], const int err[2], uint16_t port, int cycle) {
  dup2(out[1], STDOUT_FILENO);
  dup2(err[1], STDERR_FILENO);
  for (const int fd : {out[0], out[1], err[0], err[1]}) close(fd);
  interrupted_cycle = cycle;
  cycle_top_probe = interrupt_chosen_cycle;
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

// Runs the link server phase on `port` in a child, with an interrupt at the
// top of cycle `cycle`, and gives back what it printed and how it ended.
// Every "Accepting connections..." line gets one client.
server_run run_with_interrupt(uint16_t port, int cycle) {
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
  if (child == 0) serve_in_child(out, err, port, cycle);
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
server_run run_on_a_free_port(int cycle, uint16_t& port) {
  constexpr int attempts = 10;
  server_run run;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    port = unused_port();
    run = run_with_interrupt(port, cycle);
    if (!lost_its_port(run)) return run;
  }
  ADD_FAILURE() << "the server found " << attempts << " free ports taken in a row";
  return run;
}

std::string phase_start(const std::string& port) {
  return "using port " + port + "\nSetting signal handler...\n...OK\n";
}

std::string client_accepted(const std::string& port) {
  return "Initializing listening connection...\nListening on port " + port + "\n....OK\n" +
         accepting + "Connection accepted from 127.0.0.1\n.\n";
}

const std::string client_gone = "numrecChars = 0\n\nReseting\n";
const std::string terminating = "\nTerminating\n";
const std::string pause_line =
    "Waiting 2 Seconds to make sure socket data is cleaned from the network.\n";

struct interrupt_case {
  const char* name;
  int cycle;  // whose top the interrupt lands in
  std::string (*expected)(const std::string& port);
};

void PrintTo(const interrupt_case& c, std::ostream* out) { *out << c.name; }

// However the interrupt falls at the top, the cycle goes on as after one
// during the pause: it listens, announces the next client and leaves it at
// once, and the program ends with status 0.
const interrupt_case interrupt_cases[] = {
    {"FirstCycle", 1,
     [](const std::string& port) {
       return phase_start(port) + terminating + client_accepted(port);
     }},
    {"CycleAfterAServedClient", 2,
     [](const std::string& port) {
       return phase_start(port) + client_accepted(port) + client_gone + terminating + pause_line +
              client_accepted(port);
     }},
};

class InterruptAtCycleTop : public ::testing::TestWithParam<interrupt_case> {};

TEST_P(InterruptAtCycleTop, DropsTheNextClientAtOnceAndEnds) {
  uint16_t port = 0;
  const server_run run = run_on_a_free_port(GetParam().cycle, port);
  ASSERT_TRUE(WIFEXITED(run.wait_status)) << "wait status " << run.wait_status << "\n"
                                          << run.errors;
  EXPECT_EQ(WEXITSTATUS(run.wait_status), 0);
  EXPECT_EQ(run.output, GetParam().expected(std::to_string(port)));
}

INSTANTIATE_TEST_SUITE_P(Cycles, InterruptAtCycleTop, ::testing::ValuesIn(interrupt_cases),
                         [](const ::testing::TestParamInfo<interrupt_case>& c) {
                           return std::string(c.param.name);
                         });

}  // namespace

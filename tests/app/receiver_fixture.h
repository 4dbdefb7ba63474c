// Shared fixtures of the receiver tests: a real loopback connection set up
// as the link server leaves it, in the app's link state.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>

// Compares long outputs by their first difference instead of dumping them.
::testing::AssertionResult same_text(const std::string& actual, const std::string& expected);

// A listening socket on a free loopback port, a client connected to it and
// the accepted side in non-blocking mode, as the link server leaves it.
struct loopback_link {
  int listener = -1;
  int client = -1;
  int server = -1;

  loopback_link();
  ~loopback_link();
  loopback_link(const loopback_link&) = delete;
  loopback_link& operator=(const loopback_link&) = delete;

  bool connected() const { return listener >= 0 && client >= 0 && server >= 0; }
  // Sends all of `bytes` from the client; false if a write failed.
  bool send_text(const std::string& bytes) const;
  void close_client();
  // An abortive close: the server side sees a reset instead of the end.
  void reset_client();
  // Waits until the server side has `events` (POLLIN, POLLRDHUP) waiting;
  // false after wait_limit.
  bool server_sees(short events) const;
  // True while at least one byte waits unread on the server side.
  bool data_still_waiting() const;
};

// Each test is one connection cycle with the parser fresh, the listening
// socket in gs_coms_skt and the connection in accepted_skt.
class ReceiverRun : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A new connection cycle on a new link; the parser state stays.
  void start_cycle();
  // Sends a whole connection's bytes and closes it, then runs the receiver
  // once the end of the stream is waiting behind them; returns its output.
  std::string run_on_closed_connection(const std::string& bytes);

  std::unique_ptr<loopback_link> link_;
};

// The connection armed for signal-driven input with the receiver as SIGIO
// handler, installed by the program's own install_receiver.
class SignalDrivenReceiver : public ReceiverRun {
 protected:
  void SetUp() override;
  // Disarms the connection before the default action (ending the process)
  // comes back.
  void TearDown() override;

 private:
  struct sigaction previous_ {};
  bool installed_ = false;
};

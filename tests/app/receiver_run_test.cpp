// Single receiver runs called directly on a real loopback connection: what
// one run must read, and what it must leave where it is.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "frame_text.h"
#include "link_state.h"
#include "output_capture.h"
#include "receiver.h"
#include "receiver_fixture.h"

namespace {

const std::string full_payload(frame_payload_max, 'p');

TEST_F(ReceiverRun, ReadsABurstLargerThanOneReadAndTheEndBehindIt) {
  std::string bytes;
  std::string expected;
  for (int frame = 0; frame < 40; ++frame) {
    const std::string payload = "burst frame " + std::to_string(frame) + std::string(80, '.');
    bytes.append("noise").append(frame_start).append(payload).append(frame_end);
    expected += frame_line(payload, static_cast<int>(payload.size()) + 1);
  }
  ASSERT_GT(bytes.size(), 3 * receive_chunk);
  EXPECT_TRUE(same_text(run_on_closed_connection(bytes), expected + end_of_connection));
  EXPECT_EQ(gs_quit.load(), 1);
  EXPECT_EQ(gs_coms_skt.load(), -1);
}

TEST_F(ReceiverRun, NothingWaitingEndsTheRunQuietly) {
  const int listener = gs_coms_skt.load();
  stream_capture out;
  receive_pending();
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(gs_quit.load(), 0);
  EXPECT_EQ(gs_coms_skt.load(), listener);
  EXPECT_NE(fcntl(listener, F_GETFD), -1);
}

// A run after the cycle has ended, or with no connection, must leave the
// client's bytes where they are.
TEST_F(ReceiverRun, ReadsNothingOnceTheCycleHasEnded) {
  ASSERT_TRUE(link_->send_text(frame_start + "abc" + frame_end));
  ASSERT_TRUE(link_->server_sees(POLLIN));
  gs_quit.store(1);
  stream_capture out;
  receive_pending();
  EXPECT_EQ(out.text(), "");
  EXPECT_TRUE(link_->data_still_waiting());
}

TEST_F(ReceiverRun, ReadsNothingWithoutAConnection) {
  ASSERT_TRUE(link_->send_text(frame_start + "abc" + frame_end));
  ASSERT_TRUE(link_->server_sees(POLLIN));
  accepted_skt.store(-1);
  stream_capture out;
  receive_pending();
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(gs_quit.load(), 0);
  EXPECT_TRUE(link_->data_still_waiting());
}

// The open frame and the error count belong to the program, not to one
// client: the next connection goes on where the last one stopped.
TEST_F(ReceiverRun, ParserStateOutlivesTheConnection) {
  const std::string first =
      run_on_closed_connection(frame_start + full_payload + "xy" + frame_end + frame_start + "ab");
  EXPECT_TRUE(same_text(first, error_line(1) + frame_line(full_payload, 2049) + end_of_connection));
  EXPECT_EQ(TCPIPbeginnewdata, 1);

  start_cycle();
  const std::string second =
      run_on_closed_connection(frame_start + "x" + frame_end + frame_start + full_payload + "z");
  EXPECT_TRUE(same_text(second, frame_line("ab" + frame_start + "x", 5) + error_line(2) +
                                    frame_line(full_payload, 2049) + end_of_connection));
}

TEST_F(ReceiverRun, HandlerKeepsErrno) {
  stream_capture out;
  errno = EDOM;
  tcp_signal_handler_IO(SIGIO, nullptr, nullptr);
  const int after = errno;
  out.restore();
  EXPECT_EQ(after, EDOM);
}

}  // namespace

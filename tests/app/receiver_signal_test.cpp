// The receiver as SIGIO handler of a real loopback connection armed the way
// the link server arms it: frames printed as they come, the end of the
// connection, floods, and its lines among the main flow's.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "frame_text.h"
#include "link_state.h"
#include "main_output.h"
#include "output_capture.h"
#include "receiver_fixture.h"
#include "table_cases.h"
#include "waiting.h"

namespace {

bool cycle_ended() { return gs_quit.load() != 0; }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

TEST_F(SignalDrivenReceiver, FramesArePrintedAsTheyArrive) {
  const std::string expected = frame_line("abc", 4) + frame_line("def", 4);
  stream_capture out;
  ASSERT_TRUE(link_->send_text(frame_start + "abc" + frame_end + "noise" + frame_start + "de"));
  ASSERT_TRUE(link_->send_text("f" + frame_end));
  const bool printed = wait_until([&] { return out.holds_at_least(expected.size()); });
  out.restore();
  ASSERT_TRUE(printed) << "waited " << wait_limit.count() << " s for two frame lines";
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
  stream_capture out;
  ASSERT_TRUE(link_->send_text(frame_start + "abc" + frame_end));
  const bool printed = wait_until([&] { return out.holds_at_least(frame.size()); });
  GetParam().finish(link_.get());
  const bool ended = wait_until(cycle_ended);
  out.restore();
  ASSERT_TRUE(printed) << "waited " << wait_limit.count() << " s for the frame line";
  ASSERT_TRUE(ended) << "waited " << wait_limit.count() << " s for the end of the cycle";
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
    case_name());

// Far more than the socket buffers hold: the client's writes block and are
// broken off by the receiver's runs, which must still see every frame and
// then the end.
TEST_F(SignalDrivenReceiver, MegabytesAtOnceThenCloseLoseNothing) {
  std::string bytes;
  std::string expected;
  for (int frame = 0; frame < 40000; ++frame) {
    std::string payload = "frame " + std::to_string(frame) + " ";
    payload.resize(98, '.');
    if (frame % 7 == 0) bytes += "noise" + frame_end;
    bytes.append(frame_start).append(payload).append(frame_end);
    expected += frame_line(payload, 99);
  }
  expected += end_of_connection;
  stream_capture out;
  const bool sent = link_->send_text(bytes);
  link_->close_client();
  const bool ended = wait_until(cycle_ended);
  out.restore();
  ASSERT_TRUE(sent);
  ASSERT_TRUE(ended) << "waited " << wait_limit.count() << " s for the end of the cycle";
  EXPECT_TRUE(same_text(out.text(), expected));
}

// The main flow prints through stdio while frames arrive between and during
// its lines; with standard output in a file, every line must come out whole
// and in its place.
TEST_F(SignalDrivenReceiver, MainFlowLinesAndFramesKeepTheirOrder) {
  constexpr int frames = 300;
  std::vector<std::string> main_lines;
  std::vector<std::string> frame_lines;
  stream_capture out;
  bool sent = true;
  for (int frame = 0; frame < frames; ++frame) {
    const std::string payload = "frame " + std::to_string(frame);
    main_lines.push_back("main before " + std::to_string(frame));
    say_line(main_lines.back().c_str());
    sent = sent && link_->send_text(frame_start + payload.substr(0, 3));
    main_lines.push_back("main inside " + std::to_string(frame));
    say_line(main_lines.back().c_str());
    sent = sent && link_->send_text(payload.substr(3) + frame_end);
    frame_lines.push_back("New Test String:" + payload + " " + std::to_string(payload.size() + 1));
  }
  link_->close_client();
  const bool ended = wait_until(cycle_ended);
  const std::string text = out.text();
  ASSERT_TRUE(sent);
  ASSERT_TRUE(ended) << "waited " << wait_limit.count() << " s for the end of the cycle";

  const std::vector<std::string> lines = lines_of(text);
  ASSERT_EQ(lines.size(), main_lines.size() + frame_lines.size() + 3) << text;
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

}  // namespace

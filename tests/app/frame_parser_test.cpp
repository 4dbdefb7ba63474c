// Frame parser on byte streams: the lines each stream must give, however
// the stream is cut into feeds and whatever the size of the output sink.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "frame_parser.h"
#include "frame_text.h"
#include "table_cases.h"

namespace {

// A text_sink whose drained output is collected in a string. The sink is
// the first member so that the drain callback can find its owner.
struct collecting_sink {
  text_sink sink;
  std::string* collected;

  static void drain(text_sink* full) {
    auto* self = reinterpret_cast<collecting_sink*>(full);
    self->collected->append(full->data, full->length);
    full->length = 0;
  }
};
static_assert(std::is_standard_layout_v<collecting_sink>);

// Output of a stream fed in the given pieces, through a sink of the given
// capacity.
class capture {
 public:
  explicit capture(size_t capacity)
      : storage_(capacity),
        owner_{{storage_.data(), capacity, 0, collecting_sink::drain}, &text_} {}

  text_sink* sink() { return &owner_.sink; }

  std::string text() {
    collecting_sink::drain(&owner_.sink);
    return text_;
  }

 private:
  std::vector<char> storage_;
  std::string text_;
  collecting_sink owner_;
};

// Room for the longest line: prefix, 2048 payload bytes, count, line end.
constexpr size_t line_capacity = 2100;
// Holds the longest fixed piece ("New Test String:") and little more, so
// that nearly every line is drained in parts.
constexpr size_t small_capacity = 16;

const std::string start = "\xFD";
const std::string end = "\xFF";
const std::string zero(1, '\0');

std::string repeated(char byte, size_t count) { return std::string(count, byte); }

const unsigned char* bytes_of(const std::string& stream) {
  return reinterpret_cast<const unsigned char*>(stream.data());
}

struct parser_case {
  const char* name;
  std::string stream;
  std::string output;
};

// Test names show the case name rather than the object's bytes.
void PrintTo(const parser_case& c, std::ostream* os) { *os << c.name; }

const std::string full_payload = repeated('p', frame_payload_max);

const std::vector<parser_case> parser_cases = {
    {"letters", start + "abc" + end, frame_line("abc", 4)},
    {"empty_frame", start + end, frame_line("", 1)},
    {"noise_and_stray_end_byte", "noise\x01" + end + "x" + end, ""},
    {"noise_before_a_frame", "xy" + end + start + "abc" + end + "tail", frame_line("abc", 4)},
    {"start_byte_inside_is_payload", start + "a" + start + "b" + end,
     frame_line("a\xFD"
                "b",
                4)},
    {"zero_byte_ends_text_not_count", start + "a" + std::string(1, '\0') + "b" + end,
     frame_line("a", 4)},
    {"zero_byte_first", start + std::string(1, '\0') + "a" + end, frame_line("", 3)},
    {"frames_back_to_back", start + "a" + end + start + end + start + "bc" + end,
     frame_line("a", 2) + frame_line("", 1) + frame_line("bc", 3)},
    // Several frames in one read: each one's text ends at its own first
    // zero byte, neither at one of an earlier frame nor at one beyond it.
    {"zero_bytes_in_frames_of_one_read",
     start + "a" + zero + "b" + end + start + "cd" + end + start + zero + end + start + "e" + zero +
         zero + "f" + end,
     frame_line("a", 4) + frame_line("cd", 3) + frame_line("", 2) + frame_line("e", 5)},
    {"zero_byte_in_noise_between_frames", start + "ab" + end + zero + start + "c" + end,
     frame_line("ab", 3) + frame_line("c", 2)},
    {"zero_byte_frames_ahead",
     start + "ab" + end + start + "cd" + end + start + "e" + zero + "f" + end,
     frame_line("ab", 3) + frame_line("cd", 3) + frame_line("e", 4)},
    {"exactly_full_frame", start + full_payload + end, frame_line(full_payload, 2049)},
    {"one_byte_too_long", start + full_payload + "x" + end,
     error_line(1) + frame_line(full_payload, 2049)},
    // The byte that cuts the frame short is discarded, even a start byte,
    // so what follows it is noise up to the next start byte.
    {"cut_by_start_byte", start + full_payload + start + "ab" + end,
     error_line(1) + frame_line(full_payload, 2049)},
    {"rest_discarded_up_to_next_start",
     start + full_payload + repeated('r', 900) + end + "x" + end + start + "new" + end,
     error_line(1) + frame_line(full_payload, 2049) + frame_line("new", 4)},
    {"second_overlong_frame_counts_on",
     start + full_payload + "xy" + end + start + repeated('q', 3000) + end,
     error_line(1) + frame_line(full_payload, 2049) + error_line(2) +
         frame_line(repeated('q', frame_payload_max), 2049)},
    // What would be the start of the next frame is payload of the open one.
    {"open_frame_takes_the_next_start", start + "ab" + start + "x" + end, frame_line("ab\xFDx", 5)},
};

class FrameParser : public ::testing::TestWithParam<parser_case> {
 protected:
  void SetUp() override { reset_parser(); }

  // Output of the case's stream fed in pieces of the given length.
  static std::string feed_in_pieces(size_t piece, size_t capacity) {
    const std::string& stream = GetParam().stream;
    capture out(capacity);
    for (size_t at = 0; at < stream.size(); at += piece) {
      frame_feed(bytes_of(stream) + at, std::min(piece, stream.size() - at), out.sink());
    }
    return out.text();
  }
};

TEST_P(FrameParser, WholeStreamInOneFeed) {
  const std::string& stream = GetParam().stream;
  capture out(line_capacity);
  frame_feed(bytes_of(stream), stream.size(), out.sink());
  EXPECT_EQ(out.text(), GetParam().output);
}

TEST_P(FrameParser, SmallSinkDrainsWithoutLoss) {
  EXPECT_EQ(feed_in_pieces(GetParam().stream.size(), small_capacity), GetParam().output);
}

TEST_P(FrameParser, OneByteAtATime) {
  EXPECT_EQ(feed_in_pieces(1, line_capacity), GetParam().output);
}

TEST_P(FrameParser, SplitIntoTwoFeedsAtEveryPosition) {
  const std::string& stream = GetParam().stream;
  for (size_t split = 0; split <= stream.size(); ++split) {
    reset_parser();
    capture out(line_capacity);
    frame_feed(bytes_of(stream), split, out.sink());
    frame_feed(bytes_of(stream) + split, stream.size() - split, out.sink());
    ASSERT_EQ(out.text(), GetParam().output) << "split after byte " << split;
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, FrameParser, ::testing::ValuesIn(parser_cases), case_name());

// State that the next feed depends on: a frame left open keeps its
// payload, a closed one leaves the parser outside, and the error count
// only grows.
class FrameParserState : public ::testing::Test {
 protected:
  void SetUp() override { reset_parser(); }
};

std::string stored_payload(size_t length) {
  return {reinterpret_cast<const char*>(TCPIPMessageArray), length};
}

TEST_F(FrameParserState, OpenFrameKeepsItsPayloadBetweenFeeds) {
  capture out(line_capacity);
  const std::string head = start + "ab";
  frame_feed(bytes_of(head), head.size(), out.sink());
  EXPECT_EQ(TCPIPbeginnewdata, 1);
  ASSERT_EQ(TCPIPdatasize, 2);
  EXPECT_EQ(stored_payload(2), "ab");
  // A feed that does not close it adds to what is stored.
  const std::string middle = std::string(1, '\0') + "c";
  frame_feed(bytes_of(middle), middle.size(), out.sink());
  EXPECT_EQ(TCPIPbeginnewdata, 1);
  ASSERT_EQ(TCPIPdatasize, 4);
  EXPECT_EQ(stored_payload(4), "ab" + middle);
  EXPECT_EQ(out.text(), "");
}

TEST_F(FrameParserState, ClosedFrameIsTerminatedAndParserOutside) {
  // Not zero, so that only the closing of the frame can put the zero there.
  memset(TCPIPMessageArray, 'x', sizeof TCPIPMessageArray);
  capture out(line_capacity);
  const std::string stream = start + full_payload + end;
  frame_feed(bytes_of(stream), stream.size(), out.sink());
  EXPECT_EQ(TCPIPbeginnewdata, 0);
  EXPECT_EQ(TCPIPdatasize, 0);
  EXPECT_EQ(TCPIPMessageArray[frame_payload_max], 0);
}

TEST_F(FrameParserState, ErrorCountCarriesOverFromEarlierFeeds) {
  TCPIPtransmissionerror = 41;
  capture out(line_capacity);
  const std::string stream = start + full_payload + "x";
  frame_feed(bytes_of(stream), stream.size(), out.sink());
  EXPECT_EQ(out.text(), error_line(42) + frame_line(full_payload, 2049));
  EXPECT_EQ(TCPIPtransmissionerror, 42);
}

// What the frame storage holds after the feeds: the payload of the last
// frame, however many came before it in the same feed, and behind a
// closed one its terminator.
struct stored_case {
  const char* name;
  std::string stream;
  std::string payload;  // of the last frame
  bool open;
};

void PrintTo(const stored_case& c, std::ostream* os) { *os << c.name; }

const std::vector<stored_case> stored_cases = {
    {"shorter_frame_after_a_longer", start + "abcdef" + end + start + "xy" + end, "xy", false},
    {"longer_frame_after_a_shorter", start + "xy" + end + start + "abcdef" + end, "abcdef", false},
    {"empty_frame_last", start + "abc" + end + start + end, "", false},
    {"noise_after_the_last_frame", start + "abc" + end + "noise" + end, "abc", false},
    // The whole payload, not only the text printed up to the zero byte.
    {"zero_byte_in_payload", start + "a" + std::string(1, '\0') + "b" + end,
     "a" + std::string(1, '\0') + "b", false},
    {"frame_cut_short", start + full_payload + "x" + end, full_payload, false},
    {"open_frame_after_a_closed", start + "abc" + end + start + "de", "de", true},
    {"open_frame_still_empty", start + "abc" + end + start, "", true},
};

class FrameStorage : public ::testing::TestWithParam<stored_case> {
 protected:
  // Starts from storage full of a filler byte, so that a terminator the
  // parser failed to write cannot pass for one.
  static void start_fresh() {
    reset_parser();
    memset(TCPIPMessageArray, '#', sizeof TCPIPMessageArray);
  }

  // The storage and state after the feeds, against the case's last frame.
  static ::testing::AssertionResult holds_last_frame() {
    const stored_case& expected = GetParam();
    const size_t length = expected.payload.size();
    if (TCPIPbeginnewdata != (expected.open ? 1 : 0)) {
      return ::testing::AssertionFailure() << "TCPIPbeginnewdata is " << TCPIPbeginnewdata;
    }
    const size_t size = expected.open ? length : 0;
    if (TCPIPdatasize != static_cast<int>(size)) {
      return ::testing::AssertionFailure() << "TCPIPdatasize is " << TCPIPdatasize;
    }
    if (stored_payload(length) != expected.payload) {
      return ::testing::AssertionFailure()
             << "stored payload begins \"" << stored_payload(length).substr(0, 40) << "\"";
    }
    if (!expected.open && TCPIPMessageArray[length] != 0) {
      return ::testing::AssertionFailure() << "no terminator behind the payload";
    }
    return ::testing::AssertionSuccess();
  }
};

TEST_P(FrameStorage, HoldsTheLastFrameAfterOneFeed) {
  start_fresh();
  const std::string& stream = GetParam().stream;
  capture out(line_capacity);
  frame_feed(bytes_of(stream), stream.size(), out.sink());
  EXPECT_TRUE(holds_last_frame());
}

TEST_P(FrameStorage, HoldsTheLastFrameAfterTwoFeedsSplitAnywhere) {
  const std::string& stream = GetParam().stream;
  for (size_t split = 0; split <= stream.size(); ++split) {
    start_fresh();
    capture out(line_capacity);
    frame_feed(bytes_of(stream), split, out.sink());
    frame_feed(bytes_of(stream) + split, stream.size() - split, out.sink());
    ASSERT_TRUE(holds_last_frame()) << "split after byte " << split;
  }
}

TEST_P(FrameStorage, HoldsTheLastFrameAfterOneByteFeeds) {
  start_fresh();
  const std::string& stream = GetParam().stream;
  capture out(line_capacity);
  for (size_t at = 0; at < stream.size(); ++at) frame_feed(bytes_of(stream) + at, 1, out.sink());
  EXPECT_TRUE(holds_last_frame());
}

INSTANTIATE_TEST_SUITE_P(Streams, FrameStorage, ::testing::ValuesIn(stored_cases), case_name());

}  // namespace

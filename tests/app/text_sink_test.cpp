// The output buffer: what goes in comes out whole and in order, a piece
// that fits the buffer is never split between two drains, and numbers are
// written in decimal.
#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>
#include <vector>

#include "text_sink.h"

namespace {

// What the sink of the running test drained, one entry per drain.
std::vector<std::string> drains;

void drain_to_list(text_sink* full) {
  drains.emplace_back(full->data, full->length);
  full->length = 0;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string text;
  for (const std::string& piece : pieces) text += piece;
  return text;
}

// A small sink that keeps everything, drained or not.
class small_sink_test : public ::testing::Test {
 protected:
  void SetUp() override { drains.clear(); }

  std::string text() const { return joined(drains) + std::string(sink_.data, sink_.length); }

  char storage_[32] = {};
  text_sink sink_{storage_, sizeof storage_, 0, drain_to_list};
};

class SinkNumber : public small_sink_test {};

struct number_case {
  int value;
  const char* text;
};

// Test names show the number rather than the object's bytes.
void PrintTo(const number_case& c, std::ostream* os) { *os << c.value; }

class SinkNumbers : public SinkNumber, public ::testing::WithParamInterface<number_case> {};

// Every digit count, the carries between two-digit steps, and both ends of
// the range.
INSTANTIATE_TEST_SUITE_P(
    Values, SinkNumbers,
    ::testing::Values(number_case{0, "0"}, number_case{7, "7"}, number_case{10, "10"},
                      number_case{99, "99"}, number_case{100, "100"}, number_case{909, "909"},
                      number_case{1000, "1000"}, number_case{2049, "2049"},
                      number_case{10001, "10001"}, number_case{999999999, "999999999"},
                      number_case{1000000000, "1000000000"}, number_case{INT_MAX, "2147483647"},
                      number_case{-1, "-1"}, number_case{-100, "-100"},
                      number_case{INT_MIN, "-2147483648"}));

TEST_P(SinkNumbers, PrintsInDecimal) {
  sink_append_int(&sink_, GetParam().value);
  EXPECT_EQ(text(), GetParam().text);
}

TEST_F(SinkNumber, DrainsFirstWhenTheNumberDoesNotFit) {
  const std::string filler(sizeof storage_ - 3, 'x');
  sink_append(&sink_, filler.data(), filler.size());
  sink_append_int(&sink_, -2049);
  EXPECT_EQ(joined(drains), filler);
  EXPECT_EQ(text(), filler + "-2049");
}

class SinkText : public small_sink_test {};

TEST_F(SinkText, PieceThatFitsIsNotSplitBetweenDrains) {
  sink_append_text(&sink_, std::string(30, 'a').c_str());
  sink_append_text(&sink_, "bcd");
  sink_flush(&sink_);
  EXPECT_EQ(drains, (std::vector<std::string>{std::string(30, 'a'), "bcd"}));
}

// Longer than the sink: it goes through in pieces of the sink's size,
// after what the sink held before.
TEST_F(SinkText, TextLongerThanTheSinkGoesThroughInPieces) {
  std::string long_text;
  for (int number = 0; long_text.size() < 3 * sizeof storage_ + 5; ++number) {
    long_text += std::to_string(number) + ",";
  }
  sink_append_text(&sink_, "head");
  sink_append(&sink_, long_text.data(), long_text.size());
  EXPECT_EQ(text(), "head" + long_text);
  ASSERT_FALSE(drains.empty());
  EXPECT_EQ(drains.front(), "head");
  for (const std::string& drained : drains) EXPECT_LE(drained.size(), sizeof storage_);
}

TEST_F(SinkText, FlushDrainsWhatThereIsOnce) {
  sink_flush(&sink_);
  sink_append_text(&sink_, "x");
  sink_flush(&sink_);
  sink_flush(&sink_);
  EXPECT_EQ(drains, std::vector<std::string>{"x"});
}

// The place to format into: behind the text when the bytes fit, at the
// start of a drained sink when they do not, none when the sink could never
// hold them.
class SinkReserve : public small_sink_test {};

TEST_F(SinkReserve, ReturnsThePlaceBehindTheTextWhenItFits) {
  sink_append_text(&sink_, "abc");
  char* at = sink_reserve(&sink_, sizeof storage_ - 3);
  ASSERT_EQ(at, storage_ + 3);
  EXPECT_TRUE(drains.empty());
  *at++ = 'd';
  sink_commit(&sink_, at);
  EXPECT_EQ(text(), "abcd");
}

TEST_F(SinkReserve, DrainsFirstWhenItDoesNotFit) {
  sink_append_text(&sink_, "abc");
  char* at = sink_reserve(&sink_, sizeof storage_ - 2);
  ASSERT_EQ(at, storage_);
  EXPECT_EQ(drains, std::vector<std::string>{"abc"});
  *at++ = 'd';
  sink_commit(&sink_, at);
  EXPECT_EQ(text(), "abcd");
}

TEST_F(SinkReserve, RefusesMoreThanTheSinkHoldsWithoutDraining) {
  sink_append_text(&sink_, "abc");
  EXPECT_EQ(sink_reserve(&sink_, sizeof storage_ + 1), nullptr);
  EXPECT_TRUE(drains.empty());
  EXPECT_EQ(text(), "abc");
}

}  // namespace

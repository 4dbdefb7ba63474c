// Console output pieces the receiver builds on: numbers formatted into a
// sink, and lines of the interrupt handler held back behind a batch.
#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>
#include <vector>

#include "console_out.h"
#include "output_capture.h"

namespace {

// What the sink of the running test drained.
std::string drained;

void drain_to_string(text_sink* full) {
  drained.append(full->data, full->length);
  full->length = 0;
}

// A small sink that keeps everything, drained or not.
class SinkNumber : public ::testing::Test {
 protected:
  void SetUp() override { drained.clear(); }

  std::string text() const { return drained + std::string(sink_.data, sink_.length); }

  char storage_[32] = {};
  text_sink sink_{storage_, sizeof storage_, 0, drain_to_string};
};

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
  EXPECT_EQ(drained, filler);
  EXPECT_EQ(text(), filler + "-2049");
}

std::string numbered_line(unsigned number) { return "line " + std::to_string(number) + "\n"; }

// Lines deferred by the interrupt handler during a batch come after the
// batch's own output, each with its own text, in the order of the calls.
TEST(DeferredLines, KeepTheirTextsAndOrder) {
  stream_capture out;
  batch_begin();
  sink_append_text(stdout_sink(), "New Test String:abc 4\n");
  signal_safe_line("\nTerminating\n");
  signal_safe_line("second\n");
  signal_safe_line("\nTerminating\n");
  batch_end();
  EXPECT_EQ(out.text(), "New Test String:abc 4\n\nTerminating\nsecond\n\nTerminating\n");
}

// More lines than a batch holds: none is lost, the ones beyond the limit
// come at once, and the batch still closes (a later line is not deferred).
TEST(DeferredLines, BeyondTheLimitAreWrittenAtOnce) {
  std::vector<std::string> lines;
  for (unsigned number = 0; number <= signal_safe_lines_deferred_max; ++number) {
    lines.push_back(numbered_line(number));
  }
  stream_capture out;
  batch_begin();
  sink_append_text(stdout_sink(), "batch\n");
  for (const std::string& line : lines) signal_safe_line(line.c_str());
  batch_end();
  signal_safe_line("after\n");

  std::string expected = lines.back() + "batch\n";
  for (size_t number = 0; number + 1 < lines.size(); ++number) expected += lines[number];
  EXPECT_EQ(out.text(), expected + "after\n");
}

}  // namespace

// Console output the receiver builds on: lines of the interrupt handler
// held back behind a batch of the receiver's own output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handler_output.h"
#include "output_capture.h"

namespace {

std::string numbered_line(unsigned number) { return "line " + std::to_string(number) + "\n"; }

// Lines deferred by the interrupt handler during a batch come after all of
// the batch's output, also what it formats after them, each call with its
// own line and in the order of the calls; once the batch is closed a line
// is written at once.
TEST(DeferredLines, FollowAllOfTheBatchOncePerCallInOrder) {
  stream_capture out;
  batch_begin();
  sink_append_text(stdout_sink(), "New Test String:abc 4\n");
  signal_safe_line("\nTerminating\n");
  signal_safe_line("second\n");
  sink_append_text(stdout_sink(), "New Test String:def 4\n");
  signal_safe_line("\nTerminating\n");
  batch_end();
  signal_safe_line("after\n");
  EXPECT_EQ(out.text(),
            "New Test String:abc 4\nNew Test String:def 4\n"
            "\nTerminating\nsecond\n\nTerminating\nafter\n");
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

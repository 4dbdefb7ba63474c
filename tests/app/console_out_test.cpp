// Console output the receiver builds on: lines of the interrupt handler
// held back behind a batch of the receiver's own output.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "console_out.h"

namespace {

// Standard output sent to a temporary file for the life of the object.
class captured_stdout {
 public:
  captured_stdout() {
    char name[] = "/tmp/console_out_test_XXXXXX";
    file_ = mkstemp(name);
    if (file_ < 0) {
      ADD_FAILURE() << "mkstemp failed";
      return;
    }
    unlink(name);
    (void)fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    dup2(file_, STDOUT_FILENO);
  }
  ~captured_stdout() {
    if (saved_ >= 0) {
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
    }
    if (file_ >= 0) close(file_);
  }
  captured_stdout(const captured_stdout&) = delete;
  captured_stdout& operator=(const captured_stdout&) = delete;

  std::string text() const {
    std::string text;
    char chunk[4096];
    for (;;) {
      const ssize_t got = pread(file_, chunk, sizeof chunk, static_cast<off_t>(text.size()));
      if (got <= 0) return text;
      text.append(chunk, static_cast<size_t>(got));
    }
  }

 private:
  int file_ = -1;
  int saved_ = -1;
};

std::string numbered_line(unsigned number) { return "line " + std::to_string(number) + "\n"; }

// Lines deferred by the interrupt handler during a batch come after all of
// the batch's output, also what it formats after them, each call with its
// own line and in the order of the calls; once the batch is closed a line
// is written at once.
TEST(DeferredLines, FollowAllOfTheBatchOncePerCallInOrder) {
  const captured_stdout out;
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
  const captured_stdout out;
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

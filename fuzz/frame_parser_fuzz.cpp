// Fuzz target for the frame parser: any byte stream, cut into feeds at any
// points and printed through a sink of any workable size, must give exactly
// the lines and the parser state of a byte-at-a-time model of the frame
// rules, and leave in the frame storage what the program reads back there:
// the payload of the last frame, closed or open, and behind a closed one
// its terminator. Any difference aborts, and so the input is kept as a
// crash.
//
// Input layout (fuzz/make_corpus.py writes seeds in the same layout):
//   byte 0       sink capacity choice, see sink_capacity
//   byte 1       error count the parser starts from, see starting_errors
//   byte 2       number of feed length codes that follow, modulo 16
//   codes        feed lengths, see feed_length, used in turn until the
//                stream is used up; none: the whole stream in one feed
//   the rest     the stream fed to the parser
// Missing header bytes count as zero.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "frame_parser.h"

namespace {

constexpr unsigned char frame_start = 0xFD;
constexpr unsigned char frame_end = 0xFF;
constexpr int payload_max = static_cast<int>(frame_payload_max);

// The frame rules written one byte at a time, as plainly as they can be:
// slow, but easy to check against the rules by eye.
struct frame_model {
  bool inside = false;
  int size = 0;
  int errors = 0;
  unsigned char payload[frame_payload_max + 1] = {};
  // Payload length of the last closed frame; -1 before the first.
  int closed_size = -1;
  std::string output;
};

void model_close_frame(frame_model& model) {
  model.payload[model.size] = 0;
  model.closed_size = model.size;
  ++model.size;
  // The payload prints as text: up to its first zero byte.
  model.output += "New Test String:";
  model.output += reinterpret_cast<const char*>(model.payload);
  model.output += " " + std::to_string(model.size) + "\n";
  model.inside = false;
  model.size = 0;
}

void model_byte(frame_model& model, unsigned char byte) {
  if (!model.inside) {
    if (byte != frame_start) return;
    model.size = 0;
    model.inside = true;
    return;
  }
  if (byte != frame_end && model.size < payload_max) {
    model.payload[model.size] = byte;
    ++model.size;
    return;
  }
  if (byte == frame_end) {
    model_close_frame(model);
    return;
  }
  // A payload byte beyond the last one that fits: counted, discarded, and
  // the frame closes with what it holds.
  ++model.errors;
  model.output += "TXerrors = " + std::to_string(model.errors) + "\n";
  model_close_frame(model);
}

[[noreturn]] void differs(const char* what) {
  fprintf(stderr, "frame parser differs from the model: %s\n", what);
  abort();
}

void expect(bool holds, const char* what) {
  if (!holds) differs(what);
}

// Everything the sink drained during the current input. The target runs
// one input at a time, so one string serves.
std::string drained;

void drain_into_string(text_sink* sink) {
  drained.append(sink->data, sink->length);
  sink->length = 0;
}

struct input_reader {
  const uint8_t* data;
  size_t size;
  size_t at;

  uint8_t next() { return at < size ? data[at++] : 0; }
};

// A sink of any capacity must do: text longer than the sink goes through
// it in pieces. The choices cluster where a piece ("New Test String:" has
// 16 bytes) or a whole line just fits or just does not.
size_t sink_capacity(uint8_t choice) {
  const size_t offset = choice >> 2;
  switch (choice & 3) {
    case 0: return 1 + offset;
    case 1: return frame_payload_max - 8 + offset;
    case 2: return 16 + offset * 37;
    default: return 128 * 1024;  // the size of the program's own output sink
  }
}

// Counts of a program that has run for a while, for numbers of more than
// one digit and carries between them; the largest is far enough below
// INT_MAX that no input of workable size can make the count overflow.
int starting_errors(uint8_t choice) {
  constexpr int counts[] = {0, 9, 41, 99, 999, 99999, 999999999, 2000000000};
  return counts[choice % (sizeof counts / sizeof counts[0])];
}

// 0 is an empty feed, 1 to 127 short feeds for cuts anywhere, 128 to 255
// long feeds of 64 to 8192 bytes.
size_t feed_length(uint8_t code) { return code < 128 ? code : (code - 127u) * 64; }

struct feed_plan {
  size_t lengths[15];
  size_t count;
  size_t total;
};

feed_plan read_feed_plan(input_reader& in) {
  feed_plan plan{};
  plan.count = in.next() % 16;
  for (size_t turn = 0; turn < plan.count; ++turn) {
    plan.lengths[turn] = feed_length(in.next());
    plan.total += plan.lengths[turn];
  }
  return plan;
}

// The parser's storage and state against the model's: out of range first,
// so that a wild size reads as what it is. Of the storage only the last
// frame counts: the bytes past its payload, or past the terminator of a
// closed one, are left to the parser.
void check_state(const frame_model& model) {
  expect(TCPIPbeginnewdata == 0 || TCPIPbeginnewdata == 1,
         "frame state neither outside nor inside");
  expect(TCPIPdatasize >= 0 && TCPIPdatasize <= payload_max,
         "payload size outside the frame storage");
  expect((TCPIPbeginnewdata == 1) == model.inside, "open frame");
  expect(TCPIPdatasize == model.size, "payload size");
  expect(TCPIPtransmissionerror == model.errors, "error count");
  if (model.inside) {
    expect(memcmp(TCPIPMessageArray, model.payload, static_cast<size_t>(model.size)) == 0,
           "stored payload of the open frame");
  } else if (model.closed_size >= 0) {
    const auto stored = static_cast<size_t>(model.closed_size) + 1;
    expect(memcmp(TCPIPMessageArray, model.payload, stored) == 0,
           "stored payload and terminator of the last closed frame");
  }
}

// The parser's output so far, drained and still in the sink, against the
// model's. Only what came since the last check is compared, so that feeds
// of one byte do not compare the whole output again each time.
void check_output(const text_sink& sink, const frame_model& model, size_t& checked) {
  expect(sink.length <= sink.capacity, "sink filled beyond its capacity");
  const size_t total = drained.size() + sink.length;
  expect(total == model.output.size(), "output length");
  const std::string_view expected(model.output);
  if (checked < drained.size()) {
    const std::string_view fresh = std::string_view(drained).substr(checked);
    expect(fresh == expected.substr(checked, fresh.size()), "output text");
    checked = drained.size();
  }
  const std::string_view pending(sink.data + (checked - drained.size()), total - checked);
  expect(pending == expected.substr(checked), "output text");
  checked = total;
}

// The storage starts full of a filler byte rather than zeros, so that a
// terminator the parser failed to write cannot pass for one.
void reset_parser(int errors) {
  TCPIPbeginnewdata = 0;
  TCPIPdatasize = 0;
  TCPIPtransmissionerror = errors;
  memset(TCPIPMessageArray, 0xAA, sizeof TCPIPMessageArray);
}

// Feeds the stream in the planned pieces to the parser and the model,
// comparing after every feed. Each feed is copied to the end of a block of
// exactly the stream's size, so that a read past its last byte leaves the
// block and the address sanitizer sees it.
void feed_and_compare(const uint8_t* stream, size_t size, const feed_plan& plan, text_sink& sink,
                      frame_model& model) {
  const std::unique_ptr<unsigned char[]> block(new unsigned char[size]);
  const bool plan_moves_on = plan.total > 0;
  size_t checked = 0;
  size_t turn = 0;
  for (size_t at = 0; at < size;) {
    const size_t wanted = plan_moves_on ? plan.lengths[turn++ % plan.count] : size - at;
    const size_t length = wanted < size - at ? wanted : size - at;
    unsigned char* const feed = block.get() + (size - length);
    memcpy(feed, stream + at, length);
    frame_feed(feed, length, &sink);
    for (size_t byte = 0; byte < length; ++byte) model_byte(model, stream[at + byte]);
    check_state(model);
    check_output(sink, model, checked);
    at += length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input_reader in{data, size, 0};
  const size_t capacity = sink_capacity(in.next());
  const int errors = starting_errors(in.next());
  const feed_plan plan = read_feed_plan(in);

  const std::unique_ptr<char[]> storage(new char[capacity]);
  text_sink sink{storage.get(), capacity, 0, drain_into_string};
  drained.clear();
  reset_parser(errors);
  frame_model model;
  model.errors = errors;

  feed_and_compare(data + in.at, size - in.at, plan, sink, model);

  drain_into_string(&sink);
  expect(drained == model.output, "whole output");
  return 0;
}

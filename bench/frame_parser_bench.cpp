// Throughput of the frame parser on a stream like a client's, beside memchr
// and memcpy over the same bytes: a plain scan of memory, the most a parser
// that looks at every byte can hope for, and a plain copy, about what a
// parser that copies every payload byte into its line costs at the least.
// After the runs the ratios of the rates are printed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "frame_parser.h"
#include "receiver.h"
#include "text_sink.h"

namespace {

constexpr size_t stream_size = 1 << 20;
constexpr size_t frame_size = 100;
// Not in the stream, so that memchr scans all of it.
constexpr int absent_byte = 0x01;

// 100-byte frames of printable payload, with a few noise bytes between
// some of them, as a client would send.
std::vector<unsigned char> make_client_stream() {
  std::vector<unsigned char> stream;
  stream.reserve(stream_size + frame_size);
  for (size_t frame = 0; stream.size() < stream_size; ++frame) {
    if (frame % 8 == 0) stream.insert(stream.end(), {'\r', '\n', 0xFF});
    stream.push_back(0xFD);
    for (size_t at = 0; at < frame_size - 2; ++at) {
      stream.push_back(static_cast<unsigned char>(' ' + (frame * 7 + at) % 95));
    }
    stream.push_back(0xFF);
  }
  return stream;
}

const std::vector<unsigned char>& client_stream() {
  static const std::vector<unsigned char> stream = make_client_stream();
  return stream;
}

// The lines are formatted as for standard output but not written, so that
// only the parser's own work is measured.
char line_storage[64 * 1024];
void discard_lines(text_sink* sink) {
  benchmark::DoNotOptimize(sink->data);
  sink->length = 0;
}
text_sink discarding_sink{line_storage, sizeof line_storage, 0, discard_lines};

// Fed in pieces of one read, as the receiver feeds it.
void frame_parser(benchmark::State& state) {
  const std::vector<unsigned char>& stream = client_stream();
  TCPIPbeginnewdata = 0;
  TCPIPdatasize = 0;
  for ([[maybe_unused]] auto _ : state) {
    for (size_t at = 0; at < stream.size(); at += receive_chunk) {
      frame_feed(stream.data() + at, std::min(receive_chunk, stream.size() - at), &discarding_sink);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(frame_parser);

void memchr_reference(benchmark::State& state) {
  const std::vector<unsigned char>& stream = client_stream();
  for ([[maybe_unused]] auto _ : state) {
    const void* found = memchr(stream.data(), absent_byte, stream.size());
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(memchr_reference);

void memcpy_reference(benchmark::State& state) {
  const std::vector<unsigned char>& stream = client_stream();
  static std::vector<unsigned char> copy(stream.size());
  for ([[maybe_unused]] auto _ : state) {
    memcpy(copy.data(), stream.data(), stream.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(memcpy_reference);

// The console report, plus the bytes-per-second figure of every run kept
// for the ratio.
class rate_reporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, so that a saved report stays plain text.
  rate_reporter() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const auto counter = run.counters.find("bytes_per_second");
      if (counter != run.counters.end()) rates_[run.benchmark_name()] = counter->second;
    }
  }

  void print_ratios() const {
    const double parser = rate("frame_parser");
    const double scan = rate("memchr_reference");
    const double copy = rate("memcpy_reference");
    if (parser <= 0 || scan <= 0 || copy <= 0) return;
    std::printf("\nframe_parser     %10.1f MB/s\nmemchr_reference %10.1f MB/s\n", parser / 1e6,
                scan / 1e6);
    std::printf("memcpy_reference %10.1f MB/s\n", copy / 1e6);
    std::printf("parser / memchr  %10.3f\nparser / memcpy  %10.3f\n", parser / scan, parser / copy);
  }

 private:
  // Bytes per second of a benchmark, 0 if it did not run.
  double rate(const std::string& name) const {
    const auto found = rates_.find(name);
    return found == rates_.end() ? 0 : found->second;
  }

  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  rate_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}

#include "console_out.h"

#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "decimal.h"
#include "signal_hold.h"

namespace {

// Large enough for many frame lines per write; a line is at most ~2.1 KiB.
char stdout_storage[64 * 1024];

void drain_to_stdout(text_sink* sink) {
  write_all(STDOUT_FILENO, sink->data, sink->length);
  sink->length = 0;
}

text_sink stdout_batch{stdout_storage, sizeof stdout_storage, 0, drain_to_stdout};

std::atomic<bool> batch_open{false};
// The handlers defer one constant text; every deferral of it is kept.
std::atomic<const char*> deferred_line{nullptr};
std::atomic<int> deferred_count{0};
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<const char*>::is_always_lock_free);

}  // namespace

void say_line(const char* text) {
  const signal_hold hold{SIGIO, SIGINT};
  puts(text);
  (void)fflush(stdout);
}

// C varargs on purpose: the format attribute lets the compiler check every
// call against its printf format, which a parameter pack would lose.
void say(const char* format, ...) {  // NOLINT(cert-dcl50-cpp)
  const signal_hold hold{SIGIO, SIGINT};
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  (void)fflush(stdout);
}

bool write_all(int fd, const char* bytes, size_t count) {
  while (count > 0) {
    const ssize_t written = write(fd, bytes, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += written;
    count -= static_cast<size_t>(written);
  }
  return true;
}

void sink_append(text_sink* sink, const char* bytes, size_t count) {
  if (sink->capacity - sink->length < count) sink->drain(sink);
  memcpy(sink->data + sink->length, bytes, count);
  sink->length += count;
}

void sink_append_text(text_sink* sink, const char* text) { sink_append(sink, text, strlen(text)); }

void sink_append_int(text_sink* sink, int value) {
  char digits[decimal_length_max + 1];
  char* at = digits;
  if (value < 0) *at++ = '-';
  // The magnitude in unsigned arithmetic, so that INT_MIN needs no special
  // case.
  const unsigned magnitude =
      value < 0 ? 0U - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  char* const end = put_decimal(at, magnitude);
  sink_append(sink, digits, static_cast<size_t>(end - digits));
}

text_sink* stdout_sink() { return &stdout_batch; }

void batch_begin() { batch_open.store(true); }

void batch_end() {
  if (stdout_batch.length > 0) stdout_batch.drain(&stdout_batch);
  batch_open.store(false);
  for (int count = deferred_count.exchange(0); count > 0; --count) {
    const char* line = deferred_line.load();
    write_all(STDOUT_FILENO, line, strlen(line));
  }
}

void signal_safe_line(const char* text) {
  if (batch_open.load()) {
    deferred_line.store(text);
    deferred_count.fetch_add(1);
    return;
  }
  write_all(STDOUT_FILENO, text, strlen(text));
}

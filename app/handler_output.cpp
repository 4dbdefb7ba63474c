#include "handler_output.h"

#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

// Many frame lines per write; larger writes would cost little less per
// byte and add their size to the resident memory.
char stdout_storage[128 * 1024];

void drain_to_stdout(text_sink* sink) {
  write_all(STDOUT_FILENO, sink->data, sink->length);
  sink->length = 0;
}

text_sink stdout_batch{stdout_storage, sizeof stdout_storage, 0, drain_to_stdout};

// Lines deferred in the open batch, in order. A batch ends soon after an
// interrupt (the receiver checks gs_quit before every read): few come.
std::atomic<const char*> deferred_lines[signal_safe_lines_deferred_max];
// Bit 0: a batch is open; the bits above: lines deferred. One word, so that
// a batch cannot close while a line is being deferred.
constexpr unsigned batch_open_bit = 1;
constexpr unsigned one_deferred_line = 2;
std::atomic<unsigned> batch_state{0};
// As for the link state (link_state.h).
#if !(defined(__linux__) && defined(__ARM_ARCH) && __ARM_ARCH < 6)
static_assert(std::atomic<unsigned>::is_always_lock_free);
static_assert(std::atomic<const char*>::is_always_lock_free);
#endif

void write_text(const char* text) { write_all(STDOUT_FILENO, text, strlen(text)); }

}  // namespace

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

text_sink* stdout_sink() { return &stdout_batch; }

void batch_begin() { batch_state.store(batch_open_bit); }

// Closes only once every deferred line is out: one deferred meanwhile
// comes behind them.
void batch_end() {
  sink_flush(&stdout_batch);
  unsigned written = 0;
  unsigned state = batch_state.load();
  do {
    for (const unsigned deferred = state / one_deferred_line; written < deferred; ++written) {
      write_text(deferred_lines[written].load());
    }
  } while (!batch_state.compare_exchange_weak(state, 0));
}

// While a batch is open SIGIO is held and the SIGINT handler cannot nest:
// nothing else changes the state meanwhile.
void signal_safe_line(const char* text) {
  unsigned state = batch_state.load();
  while ((state & batch_open_bit) != 0 &&
         state / one_deferred_line < signal_safe_lines_deferred_max) {
    deferred_lines[state / one_deferred_line].store(text);
    if (batch_state.compare_exchange_weak(state, state + one_deferred_line)) return;
  }
  write_text(text);
}

#include "main_output.h"

#include <cstdarg>
#include <cstdio>
#include <optional>

#include "signal_hold.h"

namespace {

// Main flow only.
bool handlers_print = false;

std::optional<handlers_hold> hold_if_handlers_print() {
  if (!handlers_print) return std::nullopt;
  return std::optional<handlers_hold>{std::in_place};
}

}  // namespace

void hold_handlers_while_printing() { handlers_print = true; }

void say_line(const char* text) {
  const auto hold = hold_if_handlers_print();
  puts(text);
  (void)fflush(stdout);
}

// C varargs, so that the format attribute checks every call.
void say(const char* format, ...) {  // NOLINT(cert-dcl50-cpp)
  const auto hold = hold_if_handlers_print();
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  (void)fflush(stdout);
}

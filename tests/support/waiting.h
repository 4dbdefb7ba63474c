// Waiting for something that the code under test does by itself. The limit
// only stops a hang: the tests also run under user-mode emulation on a
// loaded machine, so it is generous.
#pragma once

#include <sched.h>

#include <chrono>
#include <functional>

constexpr auto wait_limit = std::chrono::seconds(60);
constexpr int wait_limit_ms = static_cast<int>(std::chrono::milliseconds(wait_limit).count());

// Calls `done` until it gives true (then true) or wait_limit has passed
// (then false), yielding the processor in between.
inline bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + wait_limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    sched_yield();
  }
  return true;
}

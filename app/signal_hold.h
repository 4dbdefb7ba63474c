// Holds signals back for the lifetime of a guard; whatever arrived
// meanwhile is delivered when the guard ends.
#pragma once

#include <csignal>
#include <initializer_list>

class signal_hold {
 public:
  explicit signal_hold(std::initializer_list<int> signals) {
    sigset_t held;
    sigemptyset(&held);
    for (const int number : signals) sigaddset(&held, number);
    sigprocmask(SIG_BLOCK, &held, &previous_);
  }
  ~signal_hold() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  signal_hold(const signal_hold&) = delete;
  signal_hold& operator=(const signal_hold&) = delete;

 private:
  // Zeroed only so that it is never read undefined: sigprocmask cannot fail
  // with the arguments given here.
  sigset_t previous_{};
};

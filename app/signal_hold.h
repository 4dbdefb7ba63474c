// The main flow's holds of the handlers' signals. Whatever arrives during
// a hold is delivered when it ends.
#pragma once

#include <csignal>
#include <initializer_list>

namespace signal_hold_detail {

class mask_hold {
 public:
  mask_hold(const mask_hold&) = delete;
  mask_hold& operator=(const mask_hold&) = delete;

 protected:
  explicit mask_hold(std::initializer_list<int> signals) {
    sigset_t held;
    sigemptyset(&held);
    for (const int number : signals) sigaddset(&held, number);
    sigprocmask(SIG_BLOCK, &held, &previous_);
  }
  ~mask_hold() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  // Zeroed so that it is never read undefined.
  sigset_t previous_{};
};

}  // namespace signal_hold_detail

// Holds back the receiver alone; the termination handler still runs.
class sigio_hold : signal_hold_detail::mask_hold {
 public:
  sigio_hold() : mask_hold({SIGIO}) {}
};

// The only way the main flow holds SIGINT, and always together with SIGIO:
// a receiver run that finds SIGINT held takes it that it runs on top of the
// termination handler and reads nothing (receiver.cpp).
class handlers_hold : signal_hold_detail::mask_hold {
 public:
  handlers_hold() : mask_hold({SIGIO, SIGINT}) {}
};

// The link phase's handlers are the program's own: a mask handed on by the
// parent must not silence them. Call once the handler is in place.
inline void unblock_signal(int number) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, number);
  sigprocmask(SIG_UNBLOCK, &one, nullptr);
}

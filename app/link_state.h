// Only lock-free atomics cross between the main flow and the handlers.
#pragma once

#include <atomic>

// Before ARMv6 GCC's atomics call the Linux kernel's helpers: lock-free and
// safe against signals, but not promised lock-free by the compiler.
#if !(defined(__linux__) && defined(__ARM_ARCH) && __ARM_ARCH < 6)
static_assert(std::atomic<int>::is_always_lock_free);
#endif

// The connection of the current cycle, -1 when none is open.
extern std::atomic<int> accepted_skt;

// Private to the app module.
extern std::atomic<int> gs_quit;      // non-zero ends the current connection cycle
extern std::atomic<int> gs_exit;      // non-zero ends the link server phase
extern std::atomic<int> gs_coms_skt;  // listening socket of the cycle, -1 when none

// Takes the listening socket and marks it closed in one step, then closes
// it: the two handlers never close it twice.
void close_listening_socket();

// Wakes wait_for_cycle_end once gs_quit is set. Async-signal-safe; keeps
// errno.
void wake_cycle_wait();

// Makes the pipe that wake_cycle_wait writes to. Returns false when none
// could be made; the wait then only yields.
bool open_cycle_wakeup();

// Sleeps until gs_quit is set, however early it was set.
void wait_for_cycle_end();

// A short busy wait, for the moments when a thread that went to sleep would
// cost more to wake than the wait itself.
#pragma once

#include <sched.h>

#include <chrono>
#include <thread>

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__arm__) || defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Returns true as soon as ready() does, false once `budget` has passed.
template <typename Ready>
bool spinUntil(std::chrono::nanoseconds budget, Ready&& ready) {
  constexpr int kChecksPerClockRead = 16;
  auto until = std::chrono::steady_clock::now() + budget;
  for (;;) {
    for (int i = 0; i < kChecksPerClockRead; i++) {
      if (ready()) return true;
      cpuRelax();
    }
    if (std::chrono::steady_clock::now() > until) return false;
  }
}

// Whether another CPU can run the thread being waited for: on one, a spin
// only keeps that thread from running. The CPUs this process may use when
// first asked, not the machine's: a container or a taskset pinned to one
// CPU has one.
inline bool spinningCanHelp() {
  static const bool kCanHelp = [] {
#if defined(__linux__)
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) return CPU_COUNT(&allowed) > 1;
#endif
    return std::thread::hardware_concurrency() > 1;
  }();
  return kCanHelp;
}

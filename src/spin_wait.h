// A short busy wait, for the moments when a thread that went to sleep would
// cost more to wake than the wait itself.
#pragma once

#include <chrono>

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

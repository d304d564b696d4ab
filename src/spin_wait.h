// A short busy wait, for the moments when a thread that went to sleep would
// cost more to wake than the wait itself.
#pragma once

#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__arm__) || defined(__aarch64__)
  asm volatile("yield");
#endif
}

// The CPUs this process may use when first asked, not the machine's: a
// container or a taskset pinned to one CPU has one.
inline int usableCpus() {
  static const int kCpus = [] {
#if defined(__linux__)
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) return CPU_COUNT(&allowed);
#endif
    unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int>(n) : 1;
  }();
  return kCpus;
}

// Whether another CPU can run the thread being waited for: on one, a spin
// only keeps that thread from running.
inline bool spinningCanHelp() {
  return usableCpus() > 1;
}

// The threads of the process spinning now, of every client and connection.
inline std::atomic<int> spinning_threads{0};
// The request threads of the process with a request in hand: each needs a
// CPU when its answer comes.
inline std::atomic<int> working_threads{0};

// Counts its thread in working_threads while it lives.
class WorkingThread {
 public:
  WorkingThread() { working_threads.fetch_add(1, std::memory_order_relaxed); }
  WorkingThread(const WorkingThread&) = delete;
  WorkingThread& operator=(const WorkingThread&) = delete;
  ~WorkingThread() { working_threads.fetch_sub(1, std::memory_order_relaxed); }
};

// A place to spin: held only while the spinners and the threads they wait
// for (those at work, or the one that would send the next request) fit on
// the process's CPUs, so that a spin never takes a CPU from a thread that
// needs one. `cpus` is usableCpus() outside tests.
class SpinSlot {
 public:
  explicit SpinSlot(int cpus = usableCpus()) : cpus_(cpus) {}
  SpinSlot(const SpinSlot&) = delete;
  SpinSlot& operator=(const SpinSlot&) = delete;
  ~SpinSlot() {
    if (held_) spinning_threads.fetch_sub(1, std::memory_order_relaxed);
  }

  bool held() const { return held_; }
  // Takes the place if one is free: this spinner, the others, and a CPU for
  // each thread at work, or at least one for whatever they wait for.
  bool take() {
    if (held_) return true;
    int needed = 1 + waitedFor();
    int now = spinning_threads.load(std::memory_order_relaxed);
    while (now + needed <= cpus_) {
      if (spinning_threads.compare_exchange_weak(now, now + 1, std::memory_order_relaxed))
        return held_ = true;
    }
    return false;
  }
  // Whether the place held still fits: threads that began work since (a
  // batch of requests handed out) need the CPU this spin holds.
  bool stillFits() const {
    return spinning_threads.load(std::memory_order_relaxed) + waitedFor() <= cpus_;
  }

 private:
  static int waitedFor() {
    int working = working_threads.load(std::memory_order_relaxed);
    return working > 1 ? working : 1;
  }

  const int cpus_;
  bool held_ = false;
};

// How long a spin that finds no place keeps trying for one before its thread
// sleeps: a spinner about to stop (the answer it waited for has just come)
// frees its place within this.
constexpr std::chrono::nanoseconds kSpinSlotGrace = std::chrono::microseconds(2);

// Returns true as soon as ready() does, false once `budget` has passed, once
// it has found no place to spin for kSpinSlotGrace, or once its place no
// longer fits (then its caller sleeps). `cpus`: as SpinSlot's.
template <typename Ready>
bool spinUntil(std::chrono::nanoseconds budget, Ready&& ready, int cpus = usableCpus()) {
  constexpr int kChecksPerClockRead = 16;
  if (ready()) return true;
  SpinSlot slot(cpus);
  auto start = std::chrono::steady_clock::now();
  auto until = start + budget;
  auto slot_until = start + (budget < kSpinSlotGrace ? budget : kSpinSlotGrace);
  slot.take();
  for (;;) {
    for (int i = 0; i < kChecksPerClockRead; i++) {
      if (ready()) return true;
      cpuRelax();
    }
    auto now = std::chrono::steady_clock::now();
    if (now > until) return false;
    if (slot.held() ? !slot.stillFits() : !slot.take() && now > slot_until) return false;
  }
}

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

// The CPUs this process may use now, not the machine's: a container or a
// taskset pinned to one CPU has one.
inline int countUsableCpus() {
#if defined(__linux__)
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) return CPU_COUNT(&allowed);
#endif
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

// As counted when first asked.
inline int usableCpus() {
  static const int kCpus = countUsableCpus();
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
// needs one. `cpus` is usableCpus() outside tests. `others`: threads the
// spinner waits for besides those at work; a request thread waiting for its
// next request waits for the event loop's thread, which needs a CPU to send
// it even while other request threads work.
class SpinSlot {
 public:
  explicit SpinSlot(int cpus = usableCpus(), int others = 0) : cpus_(cpus), others_(others) {}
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
  // Whether a place could be had once the other spinners stop: not while
  // the threads at work take every CPU.
  bool couldFit() const { return 1 + waitedFor() <= cpus_; }
  // Whether the place held still fits: threads that began work since (a
  // batch of requests handed out) need the CPU this spin holds.
  bool stillFits() const {
    return spinning_threads.load(std::memory_order_relaxed) + waitedFor() <= cpus_;
  }

 private:
  int waitedFor() const {
    int waited = working_threads.load(std::memory_order_relaxed) + others_;
    return waited > 1 ? waited : 1;
  }

  const int cpus_;
  const int others_;
  bool held_ = false;
};

// How long a spin that finds no place keeps trying for one before its thread
// sleeps: a spinner about to stop (the answer it waited for has just come)
// frees its place within this.
constexpr std::chrono::nanoseconds kSpinSlotGrace = std::chrono::microseconds(2);

// The threads spinning without a place, for a spinner about to stop to free
// one: one at a time. A batch of answers ends many request threads' work at
// once, and all of them waiting out the grace would only burn CPUs.
inline std::atomic<int> threads_awaiting_a_place{0};

// Holds the one turn to wait for a place, if it is free.
class PlaceTurn {
 public:
  PlaceTurn() = default;
  PlaceTurn(const PlaceTurn&) = delete;
  PlaceTurn& operator=(const PlaceTurn&) = delete;
  ~PlaceTurn() { give(); }
  bool take() {
    int none = 0;
    held_ = threads_awaiting_a_place.compare_exchange_strong(none, 1, std::memory_order_relaxed);
    return held_;
  }
  void give() {
    if (held_) threads_awaiting_a_place.store(0, std::memory_order_relaxed);
    held_ = false;
  }

 private:
  bool held_ = false;
};

// Returns true as soon as ready() does, false once `budget` has passed, once
// it has found no place to spin for kSpinSlotGrace (at once when the threads
// at work fill the CPUs, or another thread already waits for a place), or
// once its place no longer fits (then its caller sleeps). `cpus`, `others`:
// as SpinSlot's.
template <typename Ready>
bool spinUntil(std::chrono::nanoseconds budget, Ready&& ready, int cpus = usableCpus(),
               int others = 0) {
  constexpr int kChecksPerClockRead = 16;
  if (ready()) return true;
  SpinSlot slot(cpus, others);
  PlaceTurn turn;
  auto start = std::chrono::steady_clock::now();
  auto until = start + budget;
  auto slot_until = start + (budget < kSpinSlotGrace ? budget : kSpinSlotGrace);
  // A grace for a place is worth it only while a spinner that stops could
  // free one; with every CPU taken by threads at work, it is spin for none.
  if (!slot.take() && (!slot.couldFit() || !turn.take())) return ready();
  for (;;) {
    for (int i = 0; i < kChecksPerClockRead; i++) {
      if (ready()) return true;
      cpuRelax();
    }
    auto now = std::chrono::steady_clock::now();
    if (now > until) return false;
    if (slot.held()) {
      turn.give();
      if (!slot.stillFits()) return false;
    } else if (!slot.take() && now > slot_until) {
      return false;
    }
  }
}

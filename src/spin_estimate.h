// When a short busy wait is worth it: a running estimate of how long one kind
// of wait lasts (an answer, or the next request), and a budget from it. Only
// the last stretch of a wait is spun through, up to a cap: for low latency
// (the default) longer than a round trip, so that the answer finds its thread
// awake; to save CPU, about the CPU that sleeping and being woken would cost,
// so that a spin costs no more than the sleep it saves. A wait that has outlived the
// estimate (a slow or stuck driver, a caller gone quiet) costs no spinning;
// spins that keep missing rest for a while.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

class SpinEstimate {
 public:
  using Nanoseconds = std::chrono::nanoseconds;
  // About the CPU one hand-over costs when the receiver sleeps and is woken
  // (bench/handover_cost: 4.3 to 4.6 µs between two CPUs, 2.3 µs on one, on
  // the development machine): a spin this short costs no more than the sleep
  // it saves. Not a wake-up's latency, which is longer and costs nothing.
  static constexpr Nanoseconds kCheaperThanSleep = std::chrono::microseconds(4);
  // Longer than a healthy driver's round trip on the machines measured.
  static constexpr Nanoseconds kForLatency = std::chrono::microseconds(300);
  static Nanoseconds cap(bool low_latency) { return low_latency ? kForLatency : kCheaperThanSleep; }
  // A granted spin goes on this long past the likely end, within the cap:
  // the deviation says little of the tail, and a miss costs a whole wake-up.
  static constexpr Nanoseconds kPastLikelyEnd = std::chrono::microseconds(10);

  // From any thread: one wait of this kind took `wait`.
  void took(Nanoseconds wait) {
    int64_t mean = mean_.load(std::memory_order_relaxed);
    int64_t sample = counted(wait.count(), mean);
    if (mean == 0) {
      mean_.store(sample > 0 ? sample : 1, std::memory_order_relaxed);
      return;
    }
    int64_t error = sample - mean;
    int64_t deviation = deviation_.load(std::memory_order_relaxed);
    mean_.store(mean + error / 8 > 0 ? mean + error / 8 : 1, std::memory_order_relaxed);
    deviation_.store(deviation + ((error < 0 ? -error : error) - deviation) / 4,
                     std::memory_order_relaxed);
  }

  // On the waiting thread only: how long to spin once `elapsed` of the wait
  // has passed, at most `most`; zero means sleep now.
  Nanoseconds budget(Nanoseconds elapsed, Nanoseconds most) {
    if (resting_ > 0) {
      resting_--;
      return Nanoseconds(0);
    }
    int64_t mean = mean_.load(std::memory_order_relaxed);
    if (mean == 0) return Nanoseconds(0);
    int64_t likely_end = mean + 2 * deviation_.load(std::memory_order_relaxed);
    int64_t remaining = likely_end - elapsed.count();
    if (remaining <= 0 || remaining > most.count()) return Nanoseconds(0);
    int64_t spin = remaining + kPastLikelyEnd.count();
    return Nanoseconds(spin < most.count() ? spin : most.count());
  }

  // On the waiting thread only: whether the spin it was given caught the end.
  void spun(bool caught) {
    if (caught) {
      misses_ = 0;
    } else if (++misses_ >= kMissesBeforeRest) {
      misses_ = 0;
      resting_ = kWaitsOfRest;
    }
  }

 private:
  // One long pause (a caller idle for a second) would hold the mean far
  // above the cap for the hundreds of waits it takes to forget it, and no
  // spin would be given meanwhile. A sample counts for at most about twice
  // the mean plus the cap: waits that stay long still raise the mean to
  // theirs within a few dozen.
  static int64_t counted(int64_t sample, int64_t mean) {
    int64_t most = 2 * (mean + kForLatency.count());
    return sample < most ? sample : most;
  }

  static constexpr int kMissesBeforeRest = 4;
  static constexpr int kWaitsOfRest = 64;

  std::atomic<int64_t> mean_{0};  // ns; 0 until the first wait
  std::atomic<int64_t> deviation_{0};
  int misses_ = 0;
  int resting_ = 0;
};

// What one hand-over between two threads costs in CPU (user + system of the
// whole process) and in time, when the receiver sleeps on a condition
// variable as the request threads do (src/wakeup.h) and is woken for each
// message: a ping-pong of N round trips, each two hand-overs, with both
// threads on one CPU and on two. The frugal spin cap (spin_estimate.h) is
// sized from the CPU figure: a spin costs no more than the sleep it saves.
//   handover_cost [ROUND_TRIPS] [CPU] [OTHER_CPU]
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "wakeup.h"

namespace {

struct Side {
  std::mutex mutex;
  Wakeup wake;
  bool turn = false;
  void give() {
    std::lock_guard<std::mutex> lock(mutex);
    turn = true;
    wake.notifyOne();
  }
  void take() {
    std::unique_lock<std::mutex> lock(mutex);
    wake.wait(lock, [this] { return turn; });
    turn = false;
  }
};

void pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void measure(const char* label, long trips, int cpu, int other) {
  Side a, b;
  std::thread echo([&] {
    pin(other);
    for (long i = 0; i < trips; i++) {
      a.take();
      b.give();
    }
  });
  pin(cpu);
  double cpu0 = cpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < trips; i++) {
    a.give();
    b.take();
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double used = cpuSeconds() - cpu0;
  echo.join();
  std::printf("{\"threads\":\"%s\",\"cpu_ns_per_handover\":%.0f,\"ns_per_handover\":%.0f}\n", label,
              used * 1e9 / double(2 * trips), wall * 1e9 / double(2 * trips));
}

}  // namespace

int main(int argc, char** argv) {
  long trips = argc > 1 ? std::atol(argv[1]) : 100000;
  int cpu = -1;
  int other = -1;
  cpu_set_t allowed;
  sched_getaffinity(0, sizeof allowed, &allowed);
  for (int c = 0; c < CPU_SETSIZE; c++) {
    if (!CPU_ISSET(c, &allowed)) continue;
    if (cpu < 0)
      cpu = c;
    else if (other < 0)
      other = c;
  }
  if (argc > 2) cpu = std::atoi(argv[2]);
  if (argc > 3) other = std::atoi(argv[3]);
  measure("one CPU", trips, cpu, cpu);
  if (other >= 0) measure("two CPUs", trips, cpu, other);
  return 0;
}

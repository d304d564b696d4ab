// countUsableCpus: the CPUs the process may run on rather than the machine's,
// which tell spinningCanHelp whether another CPU can run the thread a spin
// waits for; and SpinSlot, the process's count of spinners against its CPUs.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "spin_wait.h"

namespace {

// In a child pinned to `cpus` CPUs. Counted afresh there: usableCpus() keeps
// what the parent counted, if an earlier test asked.
int countWithCpus(int cpus) {
  pid_t child = fork();
  if (child == 0) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    cpu_set_t had;
    if (sched_getaffinity(0, sizeof had, &had) != 0) _exit(3);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < cpus; cpu++) {
      if (!CPU_ISSET(cpu, &had)) continue;
      CPU_SET(cpu, &allowed);
      taken++;
    }
    if (taken < cpus || sched_setaffinity(0, sizeof allowed, &allowed) != 0) _exit(3);
    _exit(countUsableCpus());
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(UsableCpusTest, AreTheOnesTheProcessMayRunOn) {
  EXPECT_EQ(countWithCpus(1), 1);
  cpu_set_t had;
  ASSERT_EQ(sched_getaffinity(0, sizeof had, &had), 0);
  if (CPU_COUNT(&had) < 2) GTEST_SKIP() << "this process may use one CPU only";
  EXPECT_EQ(countWithCpus(2), 2);
}

TEST(SpinSlotTest, SpinnersLeaveACpuForEachThreadTheyWaitFor) {
  struct Case {
    int cpus;
    int working;  // request threads with a request in hand
    int places;
    // Waited for besides those at work: 1 for a request thread, whose next
    // request comes from the loop's thread.
    int others = 0;
  };
  const Case cases[] = {{1, 0, 0},    {2, 0, 1},    {4, 0, 3},   {2, 1, 1},    {4, 1, 3},
                        {4, 3, 1},    {4, 4, 0},    {2, 2, 0},   {2, 0, 1, 1}, {2, 1, 0, 1},
                        {4, 1, 2, 1}, {4, 3, 0, 1}, {3, 1, 1, 1}};
  for (const Case& c : cases) {
    ASSERT_EQ(spinning_threads.load(), 0);
    {
      std::vector<std::unique_ptr<WorkingThread>> working;
      for (int i = 0; i < c.working; i++) working.push_back(std::make_unique<WorkingThread>());
      std::vector<std::unique_ptr<SpinSlot>> slots;
      for (int i = 0; i < c.places + 1; i++)
        slots.push_back(std::make_unique<SpinSlot>(c.cpus, c.others));
      for (int i = 0; i < c.places; i++)
        EXPECT_TRUE(slots[size_t(i)]->take())
            << c.cpus << " CPUs, " << c.working << " working, " << c.others << " others, " << i;
      EXPECT_FALSE(slots[size_t(c.places)]->take())
          << c.cpus << " CPUs, " << c.working << " working, " << c.others << " others";
      if (c.places > 0) {
        slots[0].reset();  // one spinner stops: its place is free again
        EXPECT_TRUE(slots[size_t(c.places)]->take()) << c.cpus << " CPUs";
      }
    }
    EXPECT_EQ(spinning_threads.load(), 0) << c.cpus << " CPUs";
    EXPECT_EQ(working_threads.load(), 0) << c.cpus << " CPUs";
  }
}

TEST(SpinSlotTest, APlaceHeldStopsFittingOnceThreadsBeginWork) {
  {
    SpinSlot slot(2);
    ASSERT_TRUE(slot.take());
    EXPECT_TRUE(slot.stillFits());
    WorkingThread one;
    EXPECT_TRUE(slot.stillFits());  // the thread it waits for
    {
      WorkingThread two;
      EXPECT_FALSE(slot.stillFits());  // a second one needs this CPU
    }
    EXPECT_TRUE(slot.stillFits());
  }
  // A spin gives its place up as soon as it stops fitting, long before its
  // budget: two threads begin work while it spins.
  std::atomic<bool> spinning{false};
  std::atomic<bool> done{false};
  std::thread worker([&] {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!spinning && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    WorkingThread one;
    WorkingThread two;
    while (!done && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  });
  auto t0 = std::chrono::steady_clock::now();
  bool caught = spinUntil(
      std::chrono::seconds(60),
      [&] {
        spinning = true;
        return false;
      },
      2);
  done = true;
  worker.join();
  EXPECT_FALSE(caught);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}

TEST(SpinSlotTest, ASpinWithoutAPlaceGivesUpLongBeforeItsBudget) {
  using std::chrono::seconds;
  SpinSlot other(2);
  ASSERT_TRUE(other.take());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(spinUntil(
      seconds(60), [] { return false; }, 2));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(30));
  // Something already ready needs no place.
  EXPECT_TRUE(spinUntil(
      seconds(60), [] { return true; }, 2));
}

TEST(SpinSlotTest, ASpinWithAPlaceRunsUntilReadyAndGivesThePlaceBack) {
  std::atomic<bool> ready{false};
  std::thread setter([&] {
    // The spin below holds the only place until ready is set.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (spinning_threads.load() == 0 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::yield();
    ready = true;
  });
  EXPECT_TRUE(spinUntil(
      std::chrono::seconds(60), [&] { return ready.load(); }, 2));
  setter.join();
  EXPECT_EQ(spinning_threads.load(), 0);
}

// A spin without a place waits a grace for one only where a spinner that
// stops could free it, and only one thread at a time: a batch of answers
// that ends many threads' work at once must not have them all spin for
// nothing. Counted in looks at ready(): a grace takes many.
TEST(SpinSlotTest, NoGraceForAPlaceThatCannotComeOrThatAnotherThreadAwaits) {
  struct Case {
    const char* what;
    int working;        // request threads with a request in hand
    bool other_spins;   // another thread holds the one place
    bool other_awaits;  // another thread already waits for a place
    bool grace;
  };
  const Case cases[] = {
      {"a spinner holds the place: it may stop soon", 0, true, false, true},
      {"the threads at work fill both CPUs", 2, false, false, false},
      {"another thread already waits for the place", 0, true, true, false},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<WorkingThread>> working;
    for (int i = 0; i < c.working; i++) working.push_back(std::make_unique<WorkingThread>());
    SpinSlot other(2);
    if (c.other_spins) {
      ASSERT_TRUE(other.take()) << c.what;
    }
    PlaceTurn awaiting;
    if (c.other_awaits) {
      ASSERT_TRUE(awaiting.take()) << c.what;
    }
    int looks = 0;
    EXPECT_FALSE(spinUntil(
        std::chrono::seconds(60), [&] { return ++looks < 0; }, 2))
        << c.what;
    if (c.grace) {
      EXPECT_GT(looks, 2) << c.what;
    } else {
      EXPECT_LE(looks, 2) << c.what;
    }
    EXPECT_EQ(threads_awaiting_a_place.load(), c.other_awaits ? 1 : 0) << c.what;
  }
  EXPECT_EQ(threads_awaiting_a_place.load(), 0);
}

}  // namespace

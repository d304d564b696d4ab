// spinningCanHelp: whether the process may use another CPU for the thread a
// spin waits for, from the CPUs it may run on rather than the machine's.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "spin_wait.h"

namespace {

// In a child, so that the answer is computed afresh under `cpus` CPUs.
int answerWithCpus(int cpus) {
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
    _exit(spinningCanHelp() ? 1 : 0);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(SpinningCanHelpTest, NeverWhereTheProcessHasOneCpu) {
  EXPECT_EQ(answerWithCpus(1), 0);
}

TEST(SpinningCanHelpTest, WhereTheProcessHasTwo) {
  cpu_set_t had;
  ASSERT_EQ(sched_getaffinity(0, sizeof had, &had), 0);
  if (CPU_COUNT(&had) < 2) GTEST_SKIP() << "this process may use one CPU only";
  EXPECT_EQ(answerWithCpus(2), 1);
}

}  // namespace

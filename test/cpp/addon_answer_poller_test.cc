// The answer poller's wait before its event loop sleeps (awaitDueAnswer),
// without Node: it spins only for an answer that is due, within its client's
// cap, with a place to spin free; and it catches an answer posted meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "answer_poller.h"

namespace {

using std::chrono::microseconds;
using Clock = std::chrono::steady_clock;

// Counts of a loop whose answers have taken `answer_time` each, with one
// request sent `sent_ago` ago and its answer not yet posted.
void prepare(AnswerCounts& counts, microseconds answer_time, microseconds sent_ago,
             bool low_latency) {
  for (int i = 0; i < 32; i++) counts.answer_time.took(answer_time);
  counts.sent(low_latency);
  counts.last_sent.store((Clock::now() - sent_ago).time_since_epoch().count());
}

TEST(AnswerPollerTest, NoSpinWhereNoAnswerIsDueOrOneIsThere) {
  struct Case {
    const char* what;
    microseconds answer_time, sent_ago;
    bool low_latency, outstanding, posted;
  };
  const Case cases[] = {
      {"nothing outstanding", microseconds(50), microseconds(0), true, false, false},
      {"an answer is already there", microseconds(50), microseconds(0), true, true, true},
      {"overdue: a slow driver", microseconds(50), microseconds(10000), true, true, false},
      {"due later than the latency cap", microseconds(5000), microseconds(0), true, true, false},
      {"frugal, due later than a hand-over costs", microseconds(50), microseconds(0), false, true,
       false},
  };
  for (const Case& c : cases) {
    AnswerCounts counts;
    prepare(counts, c.answer_time, c.sent_ago, c.low_latency);
    if (!c.outstanding) counts.outstanding = 0;
    if (c.posted) counts.posted = 1;
    EXPECT_FALSE(awaitDueAnswer(counts, 4)) << c.what;
    EXPECT_EQ(spinning_threads.load(), 0) << c.what;
  }
}

// Posts the answer once the wait is seen spinning; true if a spin caught it.
// A loaded machine may run the poster too late for one spin (300 µs at most),
// so it tries many times: well under a second in all.
bool catchesAnAnswerPostedWhileSpinning(int cpus) {
  for (int attempt = 0; attempt < 2000; attempt++) {
    AnswerCounts counts;
    prepare(counts, microseconds(250), microseconds(0), true);
    std::atomic<bool> stop{false};
    int others = spinning_threads.load();
    std::thread poster([&] {
      while (!stop && spinning_threads.load() == others) std::this_thread::yield();
      counts.posted.fetch_add(1, std::memory_order_release);
    });
    bool caught = awaitDueAnswer(counts, cpus);
    stop = true;
    poster.join();
    if (caught) return true;
  }
  return false;
}

TEST(AnswerPollerTest, ASpinCatchesAnAnswerPostedMeanwhile) {
  EXPECT_TRUE(catchesAnAnswerPostedWhileSpinning(2));
  EXPECT_EQ(spinning_threads.load(), 0);
}

TEST(AnswerPollerTest, NoSpinWithoutACpuLeftForTheAnsweringThread) {
  // One CPU: the spin would only hold off the thread that answers.
  EXPECT_FALSE(catchesAnAnswerPostedWhileSpinning(1));
  // Two, with another thread of the process spinning already.
  SpinSlot other(2);
  ASSERT_TRUE(other.take());
  EXPECT_FALSE(catchesAnAnswerPostedWhileSpinning(2));
}

}  // namespace

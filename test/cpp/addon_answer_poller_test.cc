// The answer poller's wait before its event loop sleeps (awaitDueAnswer),
// without Node: it spins only for an answer that is due, within its client's
// cap, with a place to spin free; and it catches an answer posted meanwhile.
// Its inbox's queue (answer_queue.h): batches, one wake-up per batch, the end
// with answers still queued, and a queue that is full.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "answer_poller.h"
#include "answer_queue.h"

namespace {

using std::chrono::microseconds;
using Clock = std::chrono::steady_clock;

// Counts of a loop whose answers have taken `answer_time` each, with one
// request sent `sent_ago` ago and its answer not yet posted; then, if
// `taken`, answers of others just taken.
void prepare(AnswerCounts& counts, microseconds answer_time, microseconds sent_ago,
             bool low_latency, bool taken = false) {
  for (int i = 0; i < 32; i++) counts.answer_time.took(answer_time);
  counts.sent(low_latency);
  counts.last_event.store((Clock::now() - sent_ago).time_since_epoch().count());
  if (taken) counts.taken();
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
// so it tries many times: well under a second in all. `sent_ago`, `taken`:
// as prepare's.
bool catchesAnAnswerPostedWhileSpinning(int cpus, microseconds sent_ago = microseconds(0),
                                        bool taken = false) {
  for (int attempt = 0; attempt < 2000; attempt++) {
    AnswerCounts counts;
    prepare(counts, microseconds(250), sent_ago, true, taken);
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

// Calls in flight on several connections: the last request went out long
// ago, but answers keep coming, and the next is due a call's time after the
// last were taken.
TEST(AnswerPollerTest, TheNextAnswerIsDueACallAfterTheLastTaken) {
  EXPECT_TRUE(catchesAnAnswerPostedWhileSpinning(2, microseconds(10000), true));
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

Answer numbered(int n) {
  return {RequestKind::Read, {CallCode::Done, n, std::to_string(n)}};
}

TEST(AnswerPollerInboxTest, OneWakeUpBringsEveryAnswerPostedSinceTheLastTake) {
  AnswerQueue queue;
  int wakes = 0;
  auto wake = [&] { wakes++; };
  int to = 0;
  for (int i = 0; i < 5; i++) ASSERT_TRUE(queue.post(&to, numbered(i), wake));
  EXPECT_EQ(wakes, 1);
  std::vector<PostedAnswer> batch;
  queue.take(batch);
  ASSERT_EQ(batch.size(), 5u);
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(batch[i].to, &to);
    EXPECT_EQ(batch[i].answer.result.status, i);
    EXPECT_EQ(batch[i].answer.result.value, std::to_string(i));
  }
  queue.take(batch);
  EXPECT_TRUE(batch.empty());
  ASSERT_TRUE(queue.post(&to, numbered(5), wake));
  EXPECT_EQ(wakes, 2) << "a post after a take wakes the loop again";
}

// Threads posting at once while the loop takes: every answer arrives once,
// each thread's in its order, and the loop is woken no more often than it
// found answers (plus the wake-up still due at the end).
TEST(AnswerPollerInboxTest, AnswersOfManyThreadsArriveOnceEachInTheirOrder) {
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  AnswerQueue queue(64);  // small: the posters meet a full queue too
  std::atomic<int> wakes{0};
  int owners[kThreads];
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; t++) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++)
        ASSERT_TRUE(queue.post(&owners[t], numbered(i), [&] { wakes++; }));
    });
  }
  int next[kThreads] = {};
  int batches = 0;
  std::vector<PostedAnswer> batch;
  auto until = Clock::now() + std::chrono::seconds(60);
  for (int got = 0; got < kThreads * kEach && Clock::now() < until;) {
    queue.take(batch);
    if (batch.empty()) {
      std::this_thread::yield();
      continue;
    }
    batches++;
    for (const PostedAnswer& posted : batch) {
      int t = static_cast<int>(static_cast<int*>(posted.to) - owners);
      ASSERT_GE(t, 0);
      ASSERT_LT(t, kThreads);
      EXPECT_EQ(posted.answer.result.status, next[t]++);
      got++;
    }
  }
  for (auto& poster : posters) poster.join();
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(next[t], kEach) << "thread " << t;
  EXPECT_LE(wakes.load(), batches + 1);
}

TEST(AnswerPollerInboxTest, TheEndDropsWhatIsQueuedAndRefusesWhatComesAfter) {
  AnswerQueue queue;
  int wakes = 0;
  auto wake = [&] { wakes++; };
  int to = 0;
  for (int i = 0; i < 3; i++) ASSERT_TRUE(queue.post(&to, numbered(i), wake));
  EXPECT_EQ(queue.close(), 3u);
  EXPECT_FALSE(queue.post(&to, numbered(3), wake));
  EXPECT_EQ(wakes, 1) << "no wake-up once closed: the loop's handle may be gone";
  std::vector<PostedAnswer> batch;
  queue.take(batch);
  EXPECT_TRUE(batch.empty());
}

// A full queue holds its poster until the loop takes the queue, or until it
// ends; neither loses an answer that the loop could still take.
TEST(AnswerPollerInboxTest, AFullQueueHoldsItsPosterUntilATakeOrTheEnd) {
  for (bool end : {false, true}) {
    AnswerQueue queue(2);
    int to = 0;
    auto wake = [] {};
    ASSERT_TRUE(queue.post(&to, numbered(0), wake));
    ASSERT_TRUE(queue.post(&to, numbered(1), wake));
    std::atomic<int> posted{-1};
    std::thread poster([&] { posted = queue.post(&to, numbered(2), wake) ? 1 : 0; });
    // Not proof that it waits, but a poster that did not would show here.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(posted.load(), -1) << (end ? "end" : "take");
    std::vector<PostedAnswer> batch;
    if (end) {
      EXPECT_EQ(queue.close(), 2u);
    } else {
      queue.take(batch);
      EXPECT_EQ(batch.size(), 2u);
    }
    poster.join();
    EXPECT_EQ(posted.load(), end ? 0 : 1);
    queue.take(batch);
    ASSERT_EQ(batch.size(), end ? 0u : 1u);
    if (!end) {
      EXPECT_EQ(batch[0].answer.result.status, 2);
    }
  }
}

// The loop's handle goes once the queue is closed: a wake-up under way then
// must have ended, though it runs outside the queue's lock.
TEST(AnswerPollerInboxTest, TheEndWaitsForAWakeUpUnderWay) {
  AnswerQueue queue;
  int to = 0;
  std::atomic<bool> waking{false};
  std::atomic<bool> release{false};
  std::atomic<bool> woke{false};
  std::thread poster([&] {
    queue.post(&to, numbered(0), [&] {
      waking = true;
      while (!release) std::this_thread::yield();
      woke = true;
    });
  });
  auto until = Clock::now() + std::chrono::seconds(30);
  while (!waking && Clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(waking.load());
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    queue.close();
    closed = true;
    EXPECT_TRUE(woke.load()) << "close() returned during a wake-up";
  });
  // Not proof that it waits, but a close that did not would show here.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(closed.load());
  release = true;
  closer.join();
  poster.join();
  EXPECT_TRUE(closed.load());
}

}  // namespace

// SpinEstimate: when a busy wait is given a budget, and how long.
#include <gtest/gtest.h>

#include <chrono>

#include "spin_estimate.h"

namespace {

using std::chrono::microseconds;
using Ns = SpinEstimate::Nanoseconds;

const Ns kCheap = SpinEstimate::cap(false);
const Ns kEager = SpinEstimate::cap(true);

void feed(SpinEstimate& e, microseconds wait, int samples = 32) {
  for (int i = 0; i < samples; i++) e.took(wait);
}

TEST(SpinEstimateTest, NoBudgetBeforeAnyWaitWasMeasured) {
  SpinEstimate e;
  EXPECT_EQ(e.budget(Ns(0), kEager).count(), 0);
}

TEST(SpinEstimateTest, SpinsOnlyThroughTheLastStretchWithinTheCap) {
  struct Case {
    microseconds elapsed;
    bool low_latency;
    microseconds expected;  // the steady wait is 50 us; a spin goes 10 past it
  };
  const Case cases[] = {
      {microseconds(0), false, microseconds(0)},   // due in 50: too far to be worth it
      {microseconds(0), true, microseconds(60)},   // low latency: spin through it
      {microseconds(45), false, microseconds(0)},  // due in 5: dearer than a hand-over
      {microseconds(47), false, microseconds(4)},  // due in 3: cheaper; the cap holds
      {microseconds(49), true, microseconds(11)},
      {microseconds(50), false, microseconds(0)},  // overdue: a slow driver costs nothing
      {microseconds(400), true, microseconds(0)},
  };
  for (const Case& c : cases) {
    SpinEstimate e;
    feed(e, microseconds(50));
    EXPECT_EQ(e.budget(c.elapsed, SpinEstimate::cap(c.low_latency)), c.expected)
        << c.elapsed.count() << " us elapsed, low latency " << c.low_latency;
  }
}

TEST(SpinEstimateTest, AWaitLongerThanTheCapIsNeverSpunThrough) {
  SpinEstimate e;
  feed(e, microseconds(2000), 64);  // a long wait is learnt over a few dozen
  EXPECT_EQ(e.budget(Ns(0), kEager).count(), 0);
  EXPECT_GT(e.budget(microseconds(1998), kCheap).count(), 0);
}

TEST(SpinEstimateTest, ScatteredWaitsWidenTheBudget) {
  SpinEstimate e;
  for (int i = 0; i < 64; i++) e.took(microseconds(i % 2 ? 20 : 80));
  // A mean near 50 with a deviation near 30: the likely end is past 50.
  EXPECT_GT(e.budget(microseconds(50), kEager), microseconds(40));
}

TEST(SpinEstimateTest, FollowsWaitsThatChange) {
  SpinEstimate e;
  feed(e, microseconds(50));
  for (int i = 0; i < 64; i++) e.took(microseconds(5000));
  EXPECT_EQ(e.budget(microseconds(0), kEager).count(), 0);
  for (int i = 0; i < 64; i++) e.took(microseconds(30));
  EXPECT_GT(e.budget(microseconds(0), kEager).count(), 0);
}

TEST(SpinEstimateTest, OneLongPauseIsForgottenWithinAFewWaits) {
  struct Case {
    bool low_latency;
    int waits;             // steady waits after the pause until a spin is given again
    microseconds elapsed;  // when it is asked: within the frugal cap of the end
  };
  const Case cases[] = {{true, 4, microseconds(0)}, {false, 40, microseconds(13)}};
  for (const Case& c : cases) {
    for (Ns pause : {Ns(std::chrono::seconds(1)), Ns(std::chrono::hours(1))}) {
      SpinEstimate e;
      feed(e, microseconds(15));
      e.took(pause);  // the caller went quiet, then carried on
      feed(e, microseconds(15), c.waits);
      EXPECT_GT(e.budget(c.elapsed, SpinEstimate::cap(c.low_latency)).count(), 0)
          << "low latency " << c.low_latency << ", pause " << pause.count() << " ns";
    }
  }
}

TEST(SpinEstimateTest, ALongFirstWaitIsForgottenWithinAFewWaits) {
  SpinEstimate e;
  e.took(std::chrono::seconds(5));
  feed(e, microseconds(15), 24);
  EXPECT_GT(e.budget(Ns(0), kEager).count(), 0);
}

TEST(SpinEstimateTest, RestsAfterMissesInARowThenTriesAgain) {
  SpinEstimate e;
  feed(e, microseconds(50));
  for (int miss = 0; miss < 3; miss++) {
    ASSERT_GT(e.budget(Ns(0), kEager).count(), 0);
    e.spun(false);
  }
  e.spun(true);  // a catch forgives the misses before it
  for (int miss = 0; miss < 4; miss++) {
    ASSERT_GT(e.budget(Ns(0), kEager).count(), 0) << "miss " << miss;
    e.spun(false);
  }
  int rested = 0;
  while (e.budget(Ns(0), kEager).count() == 0 && rested < 1000) rested++;
  EXPECT_GT(rested, 8);
  EXPECT_LT(rested, 1000);
}

}  // namespace

// Interval marks, the wrap rule and calibration of the tick timer.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "high_res_timer.h"
#include "pylzyns_util.h"

namespace {

// The calibration tests need a fresh process each, as ctest runs them.

TEST(TimerTest, FixedSpanAndResolution) {
  // 2^32 - 1, the same span the wrap rule below counts with.
  EXPECT_EQ(Delta_spanC(), 4294967295u);
  EXPECT_EQ(Delta_res(), 1);
}

// A first argument of 1 stores the current count in the mark and returns 0; 0 returns the ticks
// since the mark without moving it.
TEST(TimerTest, MarkThenElapsedLeavesTheMark) {
  uint64_t mark = 0;
  EXPECT_EQ(Delta_T(1, &mark), 0u);
  EXPECT_NE(mark, 0u);
  const uint64_t kept = mark;
  uint64_t elapsed = Delta_T(0, &mark);
  // Holds even when both reads fall in one tick, since that counts as a full span.
  EXPECT_GT(elapsed, 0u);
  EXPECT_EQ(mark, kept);
  EXPECT_EQ(Delta_T(0, nullptr), 0u);
  EXPECT_EQ(Delta_T(1, nullptr), 0u);
}

// Above the mark the result is the plain difference. Otherwise it is 0xFFFFFFFF less the distance
// back, so 5 against a mark of 10 gives 0xFFFFFFFF - 5.
TEST(TimerTest, CountNotAboveTheMarkCountsAsWrap) {
  struct Case {
    uint64_t now, mark, elapsed;
  };
  const Case cases[] = {
      {10, 5, 5},
      {5, 5, 0xFFFFFFFFu},  // read in the mark's own tick
      {5, 10, 0xFFFFFFFFu - 5},
      {1000000000000u, 1000000000000u, 0xFFFFFFFFu},
      {1000000000001u, 1000000000000u, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.now << " - " << c.mark);
    EXPECT_EQ(zyn::ElapsedTicks(c.now, c.mark), c.elapsed);
  }
}

TEST(TimerTest, CalibratesOnceUnlessForced) {
  if (zyn::CalibrationCount() != 0) GTEST_SKIP() << "needs a process that has not calibrated yet";
  double first = Delta2Time(0);
  EXPECT_GT(first, 0.0);
  EXPECT_EQ(zyn::CalibrationCount(), 1);
  // Exact equality is intended: without a forced calibration the stored value comes back
  // unchanged.
  EXPECT_EQ(Delta2Time(0), first);
  EXPECT_EQ(zyn::CalibrationCount(), 1);
  EXPECT_GT(Delta2Time(1), 0.0);
  EXPECT_EQ(zyn::CalibrationCount(), 2);
  // Read again because the forced calibration may have changed the time per tick.
  double per_tick = Delta2Time(0);
  EXPECT_NEAR(Delta_spanT() / (per_tick * 4294967295.0), 1.0, 1e-12);
  EXPECT_EQ(zyn::CalibrationCount(), 2);
}

TEST(TimerTest, SpanTimeCalibratesFirst) {
  if (zyn::CalibrationCount() != 0) GTEST_SKIP() << "needs a process that has not calibrated yet";
  // Must come before any Delta2Time call, which would calibrate first and hide what is tested.
  double span = Delta_spanT();
  EXPECT_EQ(zyn::CalibrationCount(), 1);
  EXPECT_GT(span, 0.0);
  EXPECT_NEAR(span / (Delta2Time(0) * 4294967295.0), 1.0, 1e-12);
}

TEST(TimerTest, ConcurrentFirstCallsShareOneCalibration) {
  if (zyn::CalibrationCount() != 0) GTEST_SKIP() << "needs a process that has not calibrated yet";
  constexpr int kThreads = 8;
  std::vector<double> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&results, i] { results[i] = Delta2Time(0); });
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(zyn::CalibrationCount(), 1);
  // One shared calibration means identical doubles, so no tolerance is needed.
  for (double r : results) EXPECT_EQ(r, results[0]);
  EXPECT_GT(results[0], 0.0);
}

}  // namespace

/*
 * Feeds a PathEstimator hand-picked answers and misses and compares the exact integers and state
 * changes that result, with no real clock or network involved. The constructor takes the fail
 * threshold, then the recover threshold. on_answer and on_miss return a state only when that call
 * changes it and nullopt otherwise, so the tests check the silent calls as well as the
 * transitions. Answers feed srtt and rttvar, which determine the probe timeout, while answers and
 * misses both move the loss estimate.
 */
#include <gtest/gtest.h>

#include "qel-core/path_estimator.hpp"

using namespace std::chrono_literals;
using qel::core::PathEstimator;
using qel::core::PathState;
using qel::core::probe_timeout_for;

TEST(PathEstimator, StartsConnectingWithOneSecondTimeout) {
  PathEstimator p(3, 5);
  EXPECT_EQ(p.state(), PathState::Connecting);
  EXPECT_FALSE(p.srtt());
  EXPECT_EQ(p.rttvar(), 0ns);
  EXPECT_EQ(p.loss_permille(), 0u);
  EXPECT_EQ(p.probe_timeout(), 1s);
}

TEST(PathEstimator, SmoothsRoundTripTimes) {
  PathEstimator p(3, 5);
  EXPECT_EQ(p.on_answer(80ms), PathState::Healthy);
  EXPECT_EQ(p.srtt(), 80ms);
  EXPECT_EQ(p.rttvar(), 0ns);
  EXPECT_EQ(p.probe_timeout(), 480ms);

  // The second sample is 40 ms off: rttvar gains 40 / 16 = 2.5 ms and srtt moves by 40 / 8 = 5 ms.
  // Four times rttvar is only 10 ms, so the timeout still adds the 400 ms floor to srtt.
  EXPECT_EQ(p.on_answer(120ms), std::nullopt);
  EXPECT_EQ(p.rttvar(), 2500us);
  EXPECT_EQ(p.srtt(), 85ms);
  EXPECT_EQ(p.probe_timeout(), 485ms);
}

TEST(PathEstimator, TruncatesNanoseconds) {
  PathEstimator p(3, 5);
  p.on_answer(0ns);
  p.on_answer(15ns);
  EXPECT_EQ(p.rttvar(), 0ns);  // 15 / 16
  EXPECT_EQ(p.srtt(), 1ns);    // 15 / 8

  PathEstimator q(3, 5);
  q.on_answer(0ns);
  q.on_answer(17'000'000'015ns);  // whole seconds carried: 17 s / 16 = 1.0625 s
  EXPECT_EQ(q.rttvar(), 1'062'500'000ns);
  EXPECT_EQ(q.srtt(), 2'125'000'001ns);
}

TEST(PathEstimator, ProbeTimeoutFloorAndCap) {
  struct Case {
    std::chrono::nanoseconds srtt, rttvar, want;
  } cases[] = {
      {3900ms, 100ms, 4s},   // capped
      {100ms, 200ms, 900ms}, // 4 x rttvar above the floor
      {80ms, 0ms, 480ms},    // 400 ms floor
      {10s, 0ms, 4s},
  };
  for (const auto& c : cases) EXPECT_EQ(probe_timeout_for(c.srtt, c.rttvar), c.want) << c.srtt.count();
  EXPECT_EQ(probe_timeout_for(std::nullopt, 5s), 1s);
}

TEST(PathEstimator, MissesDegradeThenFail) {
  PathEstimator p(3, 5);
  p.on_answer(50ms);
  EXPECT_EQ(p.on_miss(), PathState::Degraded);
  EXPECT_EQ(p.on_miss(), std::nullopt);
  EXPECT_EQ(p.on_miss(), PathState::Failed);
  // Failed is final: a later answer neither revives the path nor reports a change.
  EXPECT_EQ(p.on_answer(50ms), std::nullopt);
  EXPECT_EQ(p.state(), PathState::Failed);
  EXPECT_EQ(p.on_miss(), std::nullopt);
  EXPECT_EQ(p.state(), PathState::Failed);
}

TEST(PathEstimator, ConnectingStaysUntilFailThreshold) {
  PathEstimator p(2, 5);
  EXPECT_EQ(p.on_miss(), std::nullopt);
  EXPECT_EQ(p.state(), PathState::Connecting);
  EXPECT_EQ(p.on_miss(), PathState::Failed);
}

TEST(PathEstimator, RecoversAfterConsecutiveAnswers) {
  PathEstimator p(10, 5);
  p.on_answer(20ms);
  ASSERT_EQ(p.on_miss(), PathState::Degraded);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(p.on_answer(20ms), std::nullopt) << i;
  EXPECT_EQ(p.on_miss(), std::nullopt);  // restarts the count
  for (int i = 0; i < 4; ++i) EXPECT_EQ(p.on_answer(20ms), std::nullopt) << i;
  EXPECT_EQ(p.state(), PathState::Degraded);
  EXPECT_EQ(p.on_answer(20ms), PathState::Healthy);
}

// Each event computes (7 * loss + 1000 for a miss or 0 for an answer) / 8, truncated: 125, then
// 1875 / 8 = 234, then 1638 / 8 = 204. Truncation also stops the climb at 993, since (7 * 993 +
// 1000) / 8 is 993 again.
TEST(PathEstimator, LossEstimate) {
  PathEstimator p(100, 5);
  p.on_miss();
  EXPECT_EQ(p.loss_permille(), 125u);
  p.on_miss();
  EXPECT_EQ(p.loss_permille(), 234u);
  p.on_answer(10ms);
  EXPECT_EQ(p.loss_permille(), 204u);
  // Steady loss never passes 1000.
  for (int i = 0; i < 200; ++i) p.on_miss();
  EXPECT_EQ(p.loss_permille(), 993u);
}

TEST(PathEstimator, ZeroThresholdsActAsOne) {
  PathEstimator p(0, 0);
  EXPECT_EQ(p.fail_threshold(), 1u);
  EXPECT_EQ(p.recover_threshold(), 1u);
  EXPECT_EQ(p.on_miss(), PathState::Failed);

  // A fail threshold of 2 leaves room for Degraded, so that one answer can show the recover
  // threshold acting as 1.
  PathEstimator q(2, 0);
  q.on_answer(1ms);
  EXPECT_EQ(q.on_miss(), PathState::Degraded);
  EXPECT_EQ(q.on_answer(1ms), PathState::Healthy);
}

TEST(PathEstimator, StateLabels) {
  EXPECT_EQ(qel::core::path_state_label(PathState::Connecting), "connecting");
  EXPECT_EQ(qel::core::path_state_label(PathState::Healthy), "healthy");
  EXPECT_EQ(qel::core::path_state_label(PathState::Degraded), "degraded");
  EXPECT_EQ(qel::core::path_state_label(PathState::Failed), "failed");
}

TEST(PathEstimator, AnswerFromInstants) {
  PathEstimator p(3, 5);
  const std::chrono::steady_clock::time_point t0{};
  p.on_answer(t0 + 1s, t0 + 1s + 30ms);
  EXPECT_EQ(p.srtt(), 30ms);
}

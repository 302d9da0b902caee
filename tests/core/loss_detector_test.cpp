#include <gtest/gtest.h>

#include "qel-core/loss_detector.hpp"

using qel::core::CounterPair;
using qel::core::judge_window;
using qel::core::RatioDetector;
using qel::core::WindowVerdict;

namespace {

// Drives a detector through warm-up and whole windows of own counters.
class Detector {
 public:
  explicit Detector(std::uint64_t threshold = 20) : d_(threshold) {
    for (int i = 0; i < 30; ++i) EXPECT_FALSE(d_.observe(events_, losses_));
  }
  // Feeds a 10-tick window growing the own counters by (de, dl) in its last
  // tick; returns the answer of the tick that judges it.
  bool window(std::uint64_t de, std::uint64_t dl) {
    for (int i = 0; i < 9; ++i) EXPECT_FALSE(d_.observe(events_, losses_)) << "tick " << i;
    events_ += de;
    losses_ += dl;
    return d_.observe(events_, losses_);
  }
  RatioDetector& get() { return d_; }
  std::uint64_t events_ = 1000, losses_ = 100;

 private:
  RatioDetector d_;
};

}  // namespace

TEST(RatioDetector, JudgesAWindow) {
  struct Case {
    std::uint64_t de, dl, threshold;
    WindowVerdict want;
  } cases[] = {
      {100, 25, 20, WindowVerdict::Heavy},
      {100, 20, 20, WindowVerdict::Heavy},  // exactly at the threshold
      {100, 19, 20, WindowVerdict::NotHeavy},
      {100, 9, 20, WindowVerdict::NotHeavy},  // too few losses to count
      {14, 14, 20, WindowVerdict::Undecided},  // too few events
      {15, 10, 20, WindowVerdict::Heavy},
      {200, 10, 5, WindowVerdict::Heavy},
      {201, 10, 5, WindowVerdict::NotHeavy},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(judge_window({1000, 50}, {1000 + c.de, 50 + c.dl}, c.threshold), c.want) << c.de << "/" << c.dl;
  }
  // Counters that went backwards count as no growth.
  EXPECT_EQ(judge_window({1000, 50}, {10, 5}, 20), WindowVerdict::Undecided);
  // Products beyond 64 bits.
  EXPECT_EQ(judge_window({0, 0}, {UINT64_MAX, UINT64_MAX}, 100), WindowVerdict::Heavy);
}

TEST(RatioDetector, WarmupAlwaysAnswersFalse) {
  RatioDetector d(20);
  for (std::uint64_t i = 0; i < 30; ++i) EXPECT_FALSE(d.observe(i * 1000, i * 900));
  EXPECT_EQ(d.ticks(), 0u);
}

TEST(RatioDetector, TenthTickAfterWarmupJudges) {
  Detector d;
  d.window(100, 25);
  EXPECT_EQ(d.get().heavy_windows(), 1u);
  EXPECT_EQ(d.get().ticks(), 0u);
}

TEST(RatioDetector, ThreeHeavyWindowsInARow) {
  Detector d;
  EXPECT_FALSE(d.window(100, 25));
  EXPECT_FALSE(d.window(100, 25));
  EXPECT_TRUE(d.window(100, 25));
  EXPECT_TRUE(d.window(100, 25));  // stays heavy
  EXPECT_FALSE(d.window(100, 9));  // a not-heavy window restarts the count
  EXPECT_EQ(d.get().heavy_windows(), 0u);
}

TEST(RatioDetector, UndecidedWindowKeepsTheCount) {
  Detector d;
  EXPECT_FALSE(d.window(100, 25));
  EXPECT_FALSE(d.window(100, 25));
  // Too little traffic: the window stays open until the 60th tick, then
  // closes without changing the count.
  for (int i = 0; i < 59; ++i) EXPECT_FALSE(d.get().observe(d.events_, d.losses_)) << i;
  EXPECT_EQ(d.get().ticks(), 59u);
  EXPECT_FALSE(d.get().observe(d.events_, d.losses_));
  EXPECT_EQ(d.get().ticks(), 0u);
  EXPECT_EQ(d.get().heavy_windows(), 2u);
  EXPECT_TRUE(d.window(100, 25));
}

TEST(RatioDetector, UndecidedWindowExtendsUntilTrafficSuffices) {
  Detector d;
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(d.get().observe(d.events_, d.losses_));
  EXPECT_EQ(d.get().ticks(), 20u);
  // Traffic arrives in the 21st tick: the window (measured from its start)
  // is judged then.
  d.events_ += 100;
  d.losses_ += 30;
  EXPECT_FALSE(d.get().observe(d.events_, d.losses_));
  EXPECT_EQ(d.get().ticks(), 0u);
  EXPECT_EQ(d.get().heavy_windows(), 1u);
}

TEST(RatioDetector, HeavyRemoteWindowCountsWhenOwnIsNot) {
  RatioDetector d(20);
  d.record_remote(5000, 100);
  for (int i = 0; i < 30; ++i) d.observe(1000, 0);
  std::uint64_t remote_events = 5000, remote_losses = 100;
  for (int w = 0; w < 3; ++w) {
    for (int i = 0; i < 9; ++i) EXPECT_FALSE(d.observe(1000 + 100 * w, 0));
    remote_events += 100;
    remote_losses += 30;
    d.record_remote(remote_events, remote_losses);
    const bool heavy = d.observe(1000 + 100 * (w + 1), 0);  // own: 100 events, 0 losses
    EXPECT_EQ(heavy, w == 2) << w;
  }
}

TEST(RatioDetector, RemoteBaseStartsAtFirstReport) {
  Detector d;
  // The first report only sets the base; the next one shows a heavy growth.
  d.get().record_remote(1'000'000, 900'000);
  for (int i = 0; i < 9; ++i) d.get().observe(d.events_, d.losses_);
  d.get().record_remote(1'000'100, 900'030);
  d.get().observe(d.events_, d.losses_);
  EXPECT_EQ(d.get().heavy_windows(), 1u);
}

TEST(RatioDetector, ThresholdFromFeatures) {
  EXPECT_EQ(RatioDetector::for_features(0).threshold_percent(), 20u);
  EXPECT_EQ(RatioDetector::for_features(1295).threshold_percent(), 20u);
  EXPECT_EQ(RatioDetector::for_features(16).threshold_percent(), 5u);
  EXPECT_EQ(RatioDetector::for_features(1295 | 16).threshold_percent(), 5u);
}

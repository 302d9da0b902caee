/*
 * Tracks how far two pairs of cumulative counters grow per window and reports true once three
 * heavy windows have come with no clear one between them. Each observe call is one tick, while
 * record_remote only stores values for the next evaluation. After a window is judged, both
 * baselines move up to the current counters.
 */
#include "qel-core/loss_detector.hpp"

namespace qel::core {

WindowVerdict judge_window(CounterPair base, CounterPair now, std::uint64_t threshold_percent) {
  const std::uint64_t de = now.events > base.events ? now.events - base.events : 0;
  const std::uint64_t dl = now.losses > base.losses ? now.losses - base.losses : 0;
  if (de < 15) return WindowVerdict::Undecided;
  if (dl <= 9) return WindowVerdict::NotHeavy;
  // Wide products: cumulative counters may be anywhere in the u64 range.
  using Wide = unsigned __int128;
  // At 20 percent, 10 losses in 50 events give 1000 >= 1000 and are heavy; in 51 events, 1000 <
  // 1020 is not.
  return Wide{dl} * 100 >= Wide{de} * threshold_percent ? WindowVerdict::Heavy : WindowVerdict::NotHeavy;
}

void RatioDetector::record_remote(std::uint64_t first, std::uint64_t second) {
  const CounterPair pair{first, second};
  if (!remote_base_) remote_base_ = pair;
  remote_ = pair;
}

bool RatioDetector::observe(std::uint64_t events, std::uint64_t losses) {
  const CounterPair now{events, losses};
  if (warmup_ < kWarmupFeeds) {
    ++warmup_;
    local_ = now;
    local_base_ = now;
    remote_base_ = remote_;
    return false;
  }
  if (!local_) local_base_ = now;
  local_ = now;

  ++ticks_;
  if (ticks_ < kMinWindowTicks) return false;

  const WindowVerdict own = judge_window(local_base_, now, threshold_percent_);
  const WindowVerdict remote = (remote_ && remote_base_) ? judge_window(*remote_base_, *remote_, threshold_percent_)
                                                         : WindowVerdict::Undecided;
  const bool both_undecided = own == WindowVerdict::Undecided && remote == WindowVerdict::Undecided;
  // With neither side decided, the window stays open until tick 60.
  if (both_undecided && ticks_ < kMaxWindowTicks) return false;

  ticks_ = 0;
  local_base_ = now;
  remote_base_ = remote_;

  if (own == WindowVerdict::Heavy || remote == WindowVerdict::Heavy) {
    if (heavy_windows_ < UINT32_MAX) ++heavy_windows_;
  } else if (!both_undecided) {
    // An undecided window leaves the count as it was.
    heavy_windows_ = 0;
  }
  return heavy_windows_ >= kHeavyWindows;
}

}  // namespace qel::core

#pragma once
// Decides, tick by tick, whether a path's packet loss has stayed heavy for
// three evaluation windows in a row, from the client's own cumulative
// counters and the node's counters from PATH_REPORT messages. Owned by the
// session loop; no locking.

#include <cstdint>
#include <optional>

namespace qel::core {

// Two cumulative counters of one side of a path.
struct CounterPair {
  std::uint64_t events = 0;
  std::uint64_t losses = 0;
  friend bool operator==(const CounterPair&, const CounterPair&) = default;
};

enum class WindowVerdict : std::uint8_t { Undecided, NotHeavy, Heavy };

// Judges one window's growth of a counter pair (negative growth counts as 0).
WindowVerdict judge_window(CounterPair base, CounterPair now, std::uint64_t threshold_percent);

class RatioDetector {
 public:
  static constexpr std::uint32_t kWarmupFeeds = 30;
  static constexpr std::uint32_t kMinWindowTicks = 10;
  static constexpr std::uint32_t kMaxWindowTicks = 60;
  static constexpr std::uint32_t kHeavyWindows = 3;
  static constexpr std::uint64_t kFeatureLowLossThreshold = 16;  // bit 4 of the session's feature set

  explicit RatioDetector(std::uint64_t threshold_percent) : threshold_percent_(threshold_percent) {}
  // 20 %, or 5 % when the session's feature set asks for the stricter limit.
  static RatioDetector for_features(std::uint64_t features) {
    return RatioDetector((features & kFeatureLowLossThreshold) ? 5 : 20);
  }

  // Feeds the own cumulative counters; true means the loss is heavy now.
  bool observe(std::uint64_t events, std::uint64_t losses);
  // Stores the counters of a PATH_REPORT.
  void record_remote(std::uint64_t first, std::uint64_t second);

  std::uint64_t threshold_percent() const { return threshold_percent_; }
  std::uint32_t heavy_windows() const { return heavy_windows_; }
  std::uint32_t ticks() const { return ticks_; }

 private:
  std::optional<CounterPair> local_;
  CounterPair local_base_;
  std::optional<CounterPair> remote_;
  std::optional<CounterPair> remote_base_;
  std::uint64_t threshold_percent_;
  std::uint32_t warmup_ = 0;
  std::uint32_t ticks_ = 0;
  std::uint32_t heavy_windows_ = 0;
};

}  // namespace qel::core

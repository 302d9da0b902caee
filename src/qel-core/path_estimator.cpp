/*
 * Tracks the health of a path from probe results. on_answer and on_miss update smoothed round-trip
 * and loss figures and two opposing streak counters, then return a state only when it has changed.
 * probe_timeout_for turns the round-trip figures into a waiting time. Arithmetic runs in 128 bits
 * so the weighted sums cannot overflow.
 */
#include "qel-core/path_estimator.hpp"

#include <algorithm>
#include <limits>

namespace qel::core {
namespace {

using Duration = std::chrono::nanoseconds;
using Wide = unsigned __int128;

Wide to_wide(Duration d) { return d.count() <= 0 ? 0 : static_cast<Wide>(d.count()); }

// Every result below is bounded by the largest input, so it always fits.
Duration from_wide(Wide v) {
  constexpr auto max = static_cast<Wide>(std::numeric_limits<Duration::rep>::max());
  return Duration(static_cast<Duration::rep>(std::min(v, max)));
}

// Dividing seconds and nanoseconds apart (carrying the seconds' remainder,
// truncating nanoseconds) equals truncating division of the total for the
// divisors used here: 8 and 16 divide 10^9.
Wide div_duration(Wide total_nanos, std::uint32_t divisor) { return total_nanos / divisor; }

// Wrapping to 0 would drop a long streak back below its threshold.
std::uint32_t saturating_inc(std::uint32_t v) { return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1; }

}  // namespace

std::string_view path_state_label(PathState s) {
  switch (s) {
    case PathState::Connecting: return "connecting";
    case PathState::Healthy: return "healthy";
    case PathState::Degraded: return "degraded";
    case PathState::Failed: return "failed";
  }
  return "connecting";
}

// The margin is at least 400 ms and the total at most 4 s: srtt 100 ms with rttvar 50 ms gives 500
// ms, srtt 1 s with rttvar 200 ms gives 1.8 s.
Duration probe_timeout_for(std::optional<Duration> srtt, Duration rttvar) {
  using namespace std::chrono_literals;
  if (!srtt) return 1s;
  const Wide margin = std::max(4 * to_wide(rttvar), to_wide(400ms));
  return from_wide(std::min(to_wide(*srtt) + margin, to_wide(4s)));
}

PathEstimator::PathEstimator(std::uint32_t fail_threshold, std::uint32_t recover_threshold)
    : fail_threshold_(std::max<std::uint32_t>(fail_threshold, 1)),
      recover_threshold_(std::max<std::uint32_t>(recover_threshold, 1)) {}

std::optional<PathState> PathEstimator::move_to(PathState next) {
  if (next == state_) return std::nullopt;
  state_ = next;
  return next;
}

std::optional<PathState> PathEstimator::on_answer(Duration rtt) {
  const Wide r = to_wide(rtt);
  if (!srtt_) {
    srtt_ = from_wide(r);
  } else {
    // The deviation is measured against the old average, so rttvar_ must be updated before srtt_.
    // From srtt 80 ms and rttvar 0, an answer of 160 ms gives rttvar 5 ms and srtt 90 ms.
    const Wide old = to_wide(*srtt_);
    const Wide diff = old > r ? old - r : r - old;
    rttvar_ = from_wide(div_duration(15 * to_wide(rttvar_) + diff, 16));
    srtt_ = from_wide(div_duration(7 * old + r, 8));
  }
  loss_permille_ = static_cast<std::uint32_t>(std::uint64_t{7} * loss_permille_ / 8);
  misses_ = 0;
  answers_ = saturating_inc(answers_);

  // An answer does not bring a Failed path back, and any miss restarts the streak a Degraded path
  // needs.
  switch (state_) {
    case PathState::Connecting: return move_to(PathState::Healthy);
    case PathState::Degraded:
      if (answers_ >= recover_threshold_) return move_to(PathState::Healthy);
      return std::nullopt;
    case PathState::Healthy:
    case PathState::Failed: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<PathState> PathEstimator::on_miss() {
  // Successive misses from 0 give 125, then 234; truncation makes the climb level off at 993.
  loss_permille_ = static_cast<std::uint32_t>(std::uint64_t{7} * loss_permille_ / 8 + 125);
  answers_ = 0;
  misses_ = saturating_inc(misses_);

  if (state_ == PathState::Failed) return std::nullopt;
  // Tested before the Healthy case, so a threshold of 1 goes straight to Failed. A Connecting path
  // stays as it is until the threshold.
  if (misses_ >= fail_threshold_) return move_to(PathState::Failed);
  if (state_ == PathState::Healthy) return move_to(PathState::Degraded);
  return std::nullopt;
}

}  // namespace qel::core

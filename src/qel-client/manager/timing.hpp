#pragma once
// Timer arithmetic of the session and its paths: probe pacing, jitter of
// waits, the answer deadline, the reconnection back-off and the health
// state as probes are answered and missed. Pure functions over the given
// time and random source.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "qel-core/async/clock.hpp"
#include "qel-core/control.hpp"
#include "qel-core/path_estimator.hpp"

namespace qel::core {
class RandomSource;
}

namespace qel::client {

using Duration = std::chrono::nanoseconds;

// The delay until the next probe: the interval while healthy (stretched to
// min(3 x interval, max(interval, 10 s)) after 60 s without traffic), else
// the answer time-out of the estimates.
Duration next_probe_delay(const core::PathEstimator& estimator, Duration interval, std::uint64_t idle_seconds);

// `d` times a factor drawn uniformly from [1 - j, 1 + j), rounded to the
// nanosecond. j must be finite and not negative.
Duration jittered(Duration d, double j, core::RandomSource& random);
inline constexpr double kProbeJitter = 0.2;
inline constexpr double kBackoffJitter = 0.25;

// A probe waiting for its answer.
struct OutstandingProbe {
  std::uint64_t value = 0;
  core::Clock::SteadyTime sent;
};
using OutstandingProbes = std::deque<OutstandingProbe>;

// When the answer deadline falls: an hour ahead with nothing outstanding,
// else the oldest probe's send instant + the time-out.
inline constexpr Duration kNoDeadline = std::chrono::seconds(3600);
core::Clock::SteadyTime deadline_after(core::Clock::SteadyTime now, const OutstandingProbes& outstanding,
                                       Duration timeout);

// The reconnection back-off of a session or a bonded connection: 250 ms at
// the start, doubled after each wait up to 5 s, each wait jittered ±25 %.
class Backoff {
 public:
  static constexpr Duration kStart = std::chrono::milliseconds(250);
  static constexpr Duration kMax = std::chrono::seconds(5);

  Duration current() const { return current_; }
  void reset() { current_ = kStart; }
  // The next wait is about 5 s (after a takeover).
  void set_max() { current_ = kMax; }
  // The jittered wait for the current back-off; doubles the back-off.
  Duration next_wait(core::RandomSource& random);
  // Doubles the back-off, up to the maximum.
  void grow() { current_ = std::min<Duration>(2 * current_, kMax); }

 private:
  Duration current_ = kStart;
};

// Feeds one answered probe to the estimator and publishes the outcome
// (histogram, gauges, a state change). The new state when it changed.
std::optional<core::PathState> record_answer(core::PathEstimator& estimator, Duration rtt);
// Counts one lost probe on the estimator and publishes it.
std::optional<core::PathState> record_miss(core::PathEstimator& estimator);

// Updates the RTT, jitter and loss gauges; on a transition counts it and
// logs "path state changed".
void report_path_state(const core::PathEstimator& estimator, std::optional<core::PathState> transition);

// "20000-20100,443".
std::string format_port_ranges(std::span<const core::PortRange> ranges);

}  // namespace qel::client

namespace qel::client {
// Uniform over [lo, hi] from the source, for units that cannot include the
// source's own header.
std::uint64_t draw_uniform(core::RandomSource& random, std::uint64_t lo, std::uint64_t hi);
core::RandomSource& system_random_source();
}  // namespace qel::client

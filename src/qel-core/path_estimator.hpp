#pragma once
// Per-path round-trip estimate and health state, driven by answered and
// missed probes. Owned by the task that drives the path; no locking.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qel::core {

enum class PathState : std::uint8_t { Connecting = 0, Healthy = 1, Degraded = 2, Failed = 3 };

// Label value under which a state change is counted.
std::string_view path_state_label(PathState s);

// How long to wait for a probe's answer given the current estimates:
// 1 s without an estimate, else srtt + max(4 x rttvar, 400 ms), at most 4 s.
std::chrono::nanoseconds probe_timeout_for(std::optional<std::chrono::nanoseconds> srtt,
                                           std::chrono::nanoseconds rttvar);

class PathEstimator {
 public:
  using Duration = std::chrono::nanoseconds;

  // Thresholds of 0 act as 1.
  PathEstimator(std::uint32_t fail_threshold, std::uint32_t recover_threshold);

  // Feeds the round-trip time of an answered probe (negative samples count
  // as 0). Returns the new state when it changed.
  std::optional<PathState> on_answer(Duration rtt);
  // Convenience for callers holding the send and receive instants.
  std::optional<PathState> on_answer(std::chrono::steady_clock::time_point sent,
                                     std::chrono::steady_clock::time_point answered) {
    return on_answer(std::chrono::duration_cast<Duration>(answered - sent));
  }
  std::optional<PathState> on_miss();

  Duration probe_timeout() const { return probe_timeout_for(srtt_, rttvar_); }

  std::optional<Duration> srtt() const { return srtt_; }
  Duration rttvar() const { return rttvar_; }
  std::uint32_t loss_permille() const { return loss_permille_; }
  PathState state() const { return state_; }
  std::uint32_t answers() const { return answers_; }
  std::uint32_t misses() const { return misses_; }
  std::uint32_t fail_threshold() const { return fail_threshold_; }
  std::uint32_t recover_threshold() const { return recover_threshold_; }

 private:
  std::optional<PathState> move_to(PathState next);

  std::optional<Duration> srtt_;
  Duration rttvar_{0};
  std::uint32_t fail_threshold_;
  std::uint32_t recover_threshold_;
  std::uint32_t answers_ = 0;
  std::uint32_t misses_ = 0;
  std::uint32_t loss_permille_ = 0;
  PathState state_ = PathState::Connecting;
};

}  // namespace qel::core

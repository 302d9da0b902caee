#pragma once
// The health probes of the main path as a state machine over instants:
// which probe goes out when, which answer matches, when the oldest
// unanswered probe counts as lost. No I/O: the main loop sends the PINGs
// and feeds the PONGs and the clock.

#include <chrono>
#include <cstdint>

#include "qel-client/manager/timing.hpp"
#include "qel-core/async/clock.hpp"
#include "qel-core/path_estimator.hpp"

namespace qel::core {
class RandomSource;
}

namespace qel::client {

// The main path stretches its interval on an idle tunnel and probes sooner
// after a miss; a bonded connection does neither.
enum class ProbePacing : std::uint8_t { MainPath, Bonded };

class ProbeLoop {
 public:
  using Time = core::Clock::SteadyTime;

  // The first probe is due at once; no answer is awaited yet.
  ProbeLoop(std::uint32_t fail_threshold, std::uint32_t recover_threshold, Duration interval, Time now,
            std::uint64_t traffic_count, ProbePacing pacing = ProbePacing::MainPath);

  // The value of the next probe (counting it as sent).
  std::uint64_t next_value() { return ++last_value_; }
  // After the PING went out at `now`: outstanding, traffic noted, next
  // probe and answer deadline armed.
  void sent(std::uint64_t value, Time now, std::uint64_t traffic_count, core::RandomSource& random);
  // A PONG: false when its value is not outstanding (nothing changes).
  bool answered(std::uint64_t value, Time now);
  // The answer deadline passed: true when the path is failed now.
  bool deadline_passed(Time now, core::RandomSource& random);
  // After the path moved to a fresh socket: nothing outstanding, probe now.
  void restart(Time now);

  const core::PathEstimator& estimator() const { return estimator_; }
  const OutstandingProbes& outstanding() const { return outstanding_; }
  Time next_probe() const { return next_probe_; }
  Time deadline() const { return deadline_; }
  std::uint64_t last_value() const { return last_value_; }

 private:
  // now + jittered(next_probe_delay), from the last traffic instant.
  Time probe_after(Time now, core::RandomSource& random) const;

  core::PathEstimator estimator_;
  Duration interval_;
  ProbePacing pacing_;
  OutstandingProbes outstanding_;
  std::uint64_t last_value_ = 0;
  Time next_probe_;
  Time deadline_;
  Time last_traffic_;
  std::uint64_t last_traffic_count_;
};

}  // namespace qel::client

/*
 * Turns sent probes, answers and elapsed deadlines into two instants, the next probe and the
 * answer deadline, and into the state of the path estimator. A sent probe joins the back of the
 * queue; its answer removes it wherever it stands, while an elapsed deadline drops the front one
 * as a miss. Unless that miss fails the path, each of these steps derives the deadline again from
 * the probes still queued.
 */
#include "qel-client/manager/probe_loop.hpp"

#include <algorithm>

namespace qel::client {

ProbeLoop::ProbeLoop(std::uint32_t fail_threshold, std::uint32_t recover_threshold, Duration interval, Time now,
                     std::uint64_t traffic_count, ProbePacing pacing)
    : estimator_(fail_threshold, recover_threshold),
      interval_(interval),
      pacing_(pacing),
      next_probe_(now),
      deadline_(now + kNoDeadline),
      last_traffic_(now),
      last_traffic_count_(traffic_count) {}

ProbeLoop::Time ProbeLoop::probe_after(Time now, core::RandomSource& random) const {
  const auto idle = pacing_ == ProbePacing::Bonded
                        ? 0
                        : std::chrono::duration_cast<std::chrono::seconds>(now - last_traffic_).count();
  // Idle time is clamped at 0, since a negative count would become a huge unsigned number.
  const auto delay = next_probe_delay(estimator_, interval_, static_cast<std::uint64_t>(std::max<std::int64_t>(idle, 0)));
  return now + std::chrono::duration_cast<Time::duration>(jittered(delay, kProbeJitter, random));
}

void ProbeLoop::sent(std::uint64_t value, Time now, std::uint64_t traffic_count, core::RandomSource& random) {
  outstanding_.push_back(OutstandingProbe{value, now});
  // Has to precede probe_after, which measures idle time from last_traffic_.
  if (traffic_count != last_traffic_count_) {
    last_traffic_count_ = traffic_count;
    last_traffic_ = now;
  }
  next_probe_ = probe_after(now, random);
  deadline_ = deadline_after(now, outstanding_, estimator_.probe_timeout());
}

bool ProbeLoop::answered(std::uint64_t value, Time now) {
  auto it = std::ranges::find_if(outstanding_, [&](const OutstandingProbe& p) { return p.value == value; });
  if (it == outstanding_.end()) return false;
  const auto rtt = std::chrono::duration_cast<Duration>(now - it->sent);
  outstanding_.erase(it);
  record_answer(estimator_, rtt);
  deadline_ = deadline_after(now, outstanding_, estimator_.probe_timeout());
  return true;
}

bool ProbeLoop::deadline_passed(Time now, core::RandomSource& random) {
  if (!outstanding_.empty()) {
    // The front is the oldest probe; an answer to it that arrives later finds no match and is not
    // credited.
    outstanding_.pop_front();
    record_miss(estimator_);
    if (estimator_.state() == core::PathState::Failed) return true;
  }
  deadline_ = deadline_after(now, outstanding_, estimator_.probe_timeout());
  // A degraded main path is probed sooner; never later than already planned.
  if (pacing_ == ProbePacing::MainPath) next_probe_ = std::min(next_probe_, probe_after(now, random));
  return false;
}

void ProbeLoop::restart(Time now) {
  // The estimator and last_value_ carry on, so a late answer from the old socket cannot match a
  // new probe.
  outstanding_.clear();
  deadline_ = now + kNoDeadline;
  next_probe_ = now;
}

}  // namespace qel::client

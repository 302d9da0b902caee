/*
 * Computes the waits and deadlines of probing and reconnecting, and turns probe results into
 * metrics and logs. An answer or a miss first updates the estimator; its smoothed figures are then
 * published and also set the pace of the next probe. Nothing here sleeps or reads a clock: callers
 * pass the time in and do the waiting.
 */
#include "qel-client/manager/timing.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "qel-client/manager/log_target.hpp"
#include "qel-core/async/random.hpp"
#include "qel-observe/log.hpp"
#include "qel-observe/metric_registry.hpp"

namespace qel::client {

using namespace std::chrono_literals;

Duration next_probe_delay(const core::PathEstimator& estimator, Duration interval, std::uint64_t idle_seconds) {
  if (estimator.state() == core::PathState::Healthy) {
    // An interval of 3 s stretches to 9 s, 5 s to 10 s, and 20 s stays at 20 s, as the inner
    // maximum keeps an idle path from being probed faster than a busy one.
    if (idle_seconds >= 60) return std::min<Duration>(3 * interval, std::max<Duration>(interval, 10s));
    return interval;
  }
  return core::probe_timeout_for(estimator.srtt(), estimator.rttvar());
}

Duration jittered(Duration d, double j, core::RandomSource& random) {
  // 52 random bits as the mantissa of a double in [1, 2), less 1.
  const double u = static_cast<double>(random.next_u64() >> 12) * 0x1.0p-52;
  // With j = 0.25 the factor runs from 0.75 to just under 1.25, so 250 ms becomes 187.5 to 312.5
  // ms.
  const double factor = (1.0 - j) + 2.0 * j * u;
  const double seconds = std::chrono::duration<double>(d).count() * factor;
  return Duration(static_cast<Duration::rep>(std::llround(seconds * 1e9)));
}

core::Clock::SteadyTime deadline_after(core::Clock::SteadyTime now, const OutstandingProbes& outstanding,
                                       Duration timeout) {
  if (outstanding.empty()) return now + kNoDeadline;
  // The front is taken as the oldest probe, so probes must be queued in send order. The result
  // lies before `now` when that probe is already overdue.
  return outstanding.front().sent + timeout;
}

Duration Backoff::next_wait(core::RandomSource& random) {
  // Jitter is applied to the value before it doubles and is not fed back: the bases run 250 ms,
  // 500 ms, 1 s, 2 s, 4 s, then 5 s. As the cap comes before the jitter, a wait can reach nearly
  // 6.25 s.
  auto wait = jittered(current_, kBackoffJitter, random);
  grow();
  return wait;
}

std::optional<core::PathState> record_answer(core::PathEstimator& estimator, Duration rtt) {
  observe::metrics().probe_rtt_seconds.observe(rtt);
  // The estimator must take the sample before the report, which reads its updated figures.
  auto change = estimator.on_answer(rtt);
  report_path_state(estimator, change);
  return change;
}

std::optional<core::PathState> record_miss(core::PathEstimator& estimator) {
  observe::metrics().probes_lost_total.inc();
  auto change = estimator.on_miss();
  report_path_state(estimator, change);
  return change;
}

void report_path_state(const core::PathEstimator& estimator, std::optional<core::PathState> transition) {
  const auto& m = observe::metrics();
  // Without a smoothed RTT the gauge keeps its previous value rather than dropping to zero.
  if (auto srtt = estimator.srtt())
    m.rtt_microseconds.set(std::chrono::duration_cast<std::chrono::microseconds>(*srtt).count());
  m.jitter_microseconds.set(std::chrono::duration_cast<std::chrono::microseconds>(estimator.rttvar()).count());
  m.loss_estimate_permille.set(static_cast<std::int64_t>(estimator.loss_permille() / 1000.0 * 1000.0));
  // The gauges follow each probe; the counter and the log line below are for state changes only.
  if (!transition) return;
  m.path_state_transition(static_cast<std::size_t>(*transition)).inc();
  auto state = std::string(core::path_state_label(*transition));
  if (*transition == core::PathState::Degraded || *transition == core::PathState::Failed) {
    observe::log(observe::Level::Warn, kManagerTarget,
                 {observe::Field{"state", state}, observe::field("loss", estimator.loss_permille() / 1000.0)},
                 "path state changed");
  } else {
    auto srtt = estimator.srtt();
    observe::log(observe::Level::Info, kManagerTarget,
                 {observe::Field{"state", state},
                  observe::Field{"rtt", srtt ? fmt::format("{}us", std::chrono::duration_cast<std::chrono::microseconds>(*srtt).count())
                                             : std::string("none")}},
                 "path state changed");
  }
}

// An empty list gives an empty string, and a range whose ends are equal prints as a single port.
std::string format_port_ranges(std::span<const core::PortRange> ranges) {
  std::string out;
  for (const auto& r : ranges) {
    if (!out.empty()) out += ',';
    out += r.first == r.last ? fmt::format("{}", r.first) : fmt::format("{}-{}", r.first, r.last);
  }
  return out;
}

}  // namespace qel::client

namespace qel::client {
std::uint64_t draw_uniform(core::RandomSource& random, std::uint64_t lo, std::uint64_t hi) {
  return random.uniform(lo, hi);
}
// SessionRecord::random_source() falls back to this when the record names no source of its own.
core::RandomSource& system_random_source() { return core::system_random(); }
}  // namespace qel::client

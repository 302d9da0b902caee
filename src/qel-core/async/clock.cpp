/*
 * Provides the process-wide real clock and a test clock that keeps its sleepers in a map ordered
 * by deadline, then arrival number. add_sleeper() files a waiting task there; advance() moves both
 * times, takes out the due entries and wakes them. One mutex guards times and map.
 */
#include "qel-core/async/clock.hpp"

#include <vector>

namespace qel::core {

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

// Fixed, unremarkable starting points so test output does not depend on the
// machine: steady time one hour after its epoch, wall time 2024-01-01T00:00:00Z.
ManualClock::ManualClock()
    : ManualClock(SteadyTime(std::chrono::hours(1)), WallTime(std::chrono::seconds(1704067200))) {}

ManualClock::ManualClock(SteadyTime start, WallTime wall_start) : now_(start), wall_(wall_start) {}

Clock::SteadyTime ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

Clock::WallTime ManualClock::wall_now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

void ManualClock::advance(Duration d) {
  std::vector<std::shared_ptr<Sleeper>> due;
  {
    std::lock_guard lock(mu_);
    if (d < Duration::zero()) d = Duration::zero();
    now_ += d;
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
    // UINT64_MAX makes the bound include sleepers due exactly now: at 5s, (5s, 3) is taken and
    // (6s, 1) stays.
    auto end = sleepers_.upper_bound({now_, UINT64_MAX});
    for (auto it = sleepers_.begin(); it != end; ++it) due.push_back(std::move(it->second));
    sleepers_.erase(sleepers_.begin(), end);
  }
  // Woken outside the lock: a wake only posts the task's resumption, in this order.
  for (auto& s : due) s->wake();
}

void ManualClock::advance_to(SteadyTime t) {
  Duration d;
  {
    std::lock_guard lock(mu_);
    d = t > now_ ? t - now_ : Duration::zero();
  }
  // advance() locks mu_ itself, and the mutex is not recursive, so the lock above must end first.
  advance(d);
}

void ManualClock::set_wall(WallTime t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}

// Caller holds mu_. A cancelled sleeper's entry stays in the map until this sweep or its deadline.
void ManualClock::purge_locked() const {
  std::erase_if(sleepers_, [](const auto& kv) { return !kv.second->pending(); });
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mu_);
  purge_locked();
  return sleepers_.size();
}

std::optional<Clock::SteadyTime> ManualClock::next_deadline() const {
  std::lock_guard lock(mu_);
  purge_locked();
  if (sleepers_.empty()) return std::nullopt;
  return sleepers_.begin()->first.first;
}

void ManualClock::add_sleeper(SteadyTime deadline, std::shared_ptr<Sleeper> s) {
  {
    std::lock_guard lock(mu_);
    if (deadline > now_) {
      // Sweeping only at multiples of 64 keeps inserts cheap: with 64 still pending, the next
      // sweep comes at 128.
      if (sleepers_.size() >= 64 && sleepers_.size() % 64 == 0) purge_locked();
      sleepers_.emplace(std::pair{deadline, seq_++}, std::move(s));
      return;
    }
  }
  s->wake();
}

}  // namespace qel::core

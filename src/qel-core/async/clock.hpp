#pragma once
// Time as a dependency: code that reads or waits on time takes a Clock, so
// tests drive a ManualClock and never really sleep. Sleeping itself needs
// Asio and lives in "qel-core/async/sleep.hpp"; this header does not.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qel::core {

class ManualClock;

class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  // Monotonic time, for deadlines and intervals.
  virtual SteadyTime now() const = 0;
  // Calendar time, for display and certificates; may jump.
  virtual WallTime wall_now() const = 0;
  // A clock that only moves when told keeps its own sleepers; a real clock
  // returns null and sleeps run on Asio timers.
  virtual ManualClock* manual() { return nullptr; }
};

class SystemClock final : public Clock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
};

// The process's real clock.
Clock& system_clock();

// A sleeping task as the manual clock sees it.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void wake() = 0;
  // Still waiting (not woken, not cancelled).
  virtual bool pending() const = 0;
};

// Test time. Both times start at fixed points and move only by advance()
// (wall time also by set_wall()). Thread-safe.
class ManualClock final : public Clock {
 public:
  ManualClock();
  ManualClock(SteadyTime start, WallTime wall_start);

  SteadyTime now() const override;
  WallTime wall_now() const override;
  ManualClock* manual() override { return this; }

  // Moves both times forward and wakes every sleeper due by then, earliest
  // deadline first, sleepers with the same deadline in the order they began
  // to sleep. Woken tasks resume on their executors (run them to see it).
  void advance(Duration d);
  void advance_to(SteadyTime t);
  // Steps wall time alone, as a clock adjustment does.
  void set_wall(WallTime t);

  // Sleepers still waiting, and the earliest deadline among them.
  std::size_t sleepers() const;
  std::optional<SteadyTime> next_deadline() const;

  // Used by sleep_until(); a sleeper already due is woken at once.
  void add_sleeper(SteadyTime deadline, std::shared_ptr<Sleeper> s);

 private:
  void purge_locked() const;

  mutable std::mutex mu_;
  SteadyTime now_;
  WallTime wall_;
  std::uint64_t seq_ = 0;
  mutable std::map<std::pair<SteadyTime, std::uint64_t>, std::shared_ptr<Sleeper>> sleepers_;
};

}  // namespace qel::core

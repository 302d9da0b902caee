/*
 * Checks sleeping and timeouts against a clock moved by hand, and briefly against the real one.
 * Coroutines register a deadline with the clock, advance makes the due ones ready, and run_ready
 * lets them continue. The order matters: a sleep takes its deadline from the time at which its
 * coroutine runs, so run_ready has to come before the advance that should wake it. The sleeper
 * count shows that finished and cancelled sleeps leave nothing behind.
 */
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "core/async_test_support.hpp"
#include "qel-core/async/clock.hpp"
#include "qel-core/async/notify.hpp"
#include "qel-core/async/sleep.hpp"
#include "qel-core/async/task.hpp"

namespace {

using namespace qel::core;
using namespace qel::core::testing;
using namespace std::chrono_literals;

// The clock and the fired list are held by reference across the sleep, so both must outlive the
// coroutine. The name is moved into its frame.
void sleep_and_record(asio::io_context& io, Clock& clock, Clock::Duration d, std::string name,
                      std::vector<std::string>& fired) {
  asio::co_spawn(io, [](Clock& clock, Clock::Duration d, std::string name, std::vector<std::string>& fired) -> asio::awaitable<void> {
    co_await sleep_for(clock, d);
    fired.push_back(name);
  }(clock, d, std::move(name), fired), asio::detached);
}

TEST(ManualClock, AdvanceFiresDueSleepersInDeadlineThenArrivalOrder) {
  asio::io_context io;
  ManualClock clock;
  std::vector<std::string> fired;
  sleep_and_record(io, clock, 30ms, "c30", fired);
  sleep_and_record(io, clock, 10ms, "a10", fired);
  sleep_and_record(io, clock, 20ms, "b20", fired);
  sleep_and_record(io, clock, 10ms, "a10-second", fired);
  run_ready(io);
  // Counted after run_ready because a spawned sleeper is not registered until its coroutine has
  // run.
  EXPECT_EQ(clock.sleepers(), 4u);
  EXPECT_EQ(clock.next_deadline(), clock.now() + 10ms);

  clock.advance(9ms);
  run_ready(io);
  EXPECT_TRUE(fired.empty());

  clock.advance(1ms);  // exactly at the deadline
  run_ready(io);
  EXPECT_EQ(fired, (std::vector<std::string>{"a10", "a10-second"}));

  // One jump passes both remaining deadlines, yet 20ms still fires before 30ms although the 30ms
  // sleeper was spawned first.
  clock.advance(1h);
  run_ready(io);
  EXPECT_EQ(fired, (std::vector<std::string>{"a10", "a10-second", "b20", "c30"}));
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_EQ(clock.next_deadline(), std::nullopt);
}

TEST(ManualClock, TimesMoveOnlyWhenTold) {
  ManualClock clock;
  auto t0 = clock.now();
  auto w0 = clock.wall_now();
  EXPECT_EQ(clock.now(), t0);
  clock.advance(1500ms);
  EXPECT_EQ(clock.now() - t0, 1500ms);
  EXPECT_EQ(clock.wall_now() - w0, 1500ms);
  // A negative step is ignored, not subtracted: the elapsed time stays at 1500ms.
  clock.advance(-5s);  // time never goes back
  EXPECT_EQ(clock.now() - t0, 1500ms);
  clock.advance_to(t0 + 2s);
  EXPECT_EQ(clock.now() - t0, 2s);

  // A wall clock step leaves steady time alone.
  clock.set_wall(w0 - 24h);
  EXPECT_EQ(clock.wall_now(), w0 - 24h);
  EXPECT_EQ(clock.now() - t0, 2s);
}

TEST(ManualClock, SleepAlreadyDueAndCancelledSleepDoNotWait) {
  asio::io_context io;
  ManualClock clock;
  run_sync(io, sleep_for(clock, 0ms));
  // A deadline in the past completes without any advance; otherwise run_sync would have nothing to
  // wake it.
  run_sync(io, sleep_until(clock, clock.now() - 1s));
  run_sync(io, sleep_for(clock, -1s));

  auto h = spawn(io, sleep_for(clock, 1h));
  // Lets the sleep register, so that the abort hits a waiting sleeper and not a task that has yet
  // to start.
  run_ready(io);
  EXPECT_EQ(clock.sleepers(), 1u);
  h.abort();
  auto r = run_sync(io, h.join());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<TaskAborted>());
  EXPECT_EQ(clock.sleepers(), 0u);  // the cancelled sleeper is gone
  clock.advance(2h);                // and firing it later is harmless
  run_ready(io);

  // "For ever" saturates instead of wrapping into the past.
  auto forever = spawn(io, sleep_for(clock, Clock::Duration::max()));
  run_ready(io);
  // Had now plus the maximum duration wrapped, the deadline would lie in the past and the task
  // would be finished by now.
  EXPECT_FALSE(forever.is_finished());
  forever.abort();
  EXPECT_FALSE(run_sync(io, forever.join()));
}

TEST(ManualClock, TimeoutKeepsTheValueOrCancelsTheWork) {
  asio::io_context io;
  ManualClock clock;
  Notify go;
  auto work = [](Notify go, bool& unwound) -> asio::awaitable<int> {
    try {
      co_await go.notified();
    } catch (...) {
      unwound = true;
      throw;
    }
    co_return 8;
  };

  bool unwound = false;
  // The outer optional is set when the handler runs; the inner one is empty when the time ran out.
  std::optional<std::optional<int>> got;
  asio::co_spawn(io, with_timeout(clock, 5s, work(go, unwound)), [&](std::exception_ptr, std::optional<int> v) { got = v; });
  run_ready(io);
  clock.advance(4s);
  run_ready(io);
  EXPECT_FALSE(got.has_value());
  // At 4s of the 5s allowed, the work is released and wins.
  go.notify_one();
  ASSERT_TRUE(run_until(io, [&] { return got.has_value(); }));
  EXPECT_EQ(*got, 8);
  EXPECT_EQ(clock.sleepers(), 0u);  // the timer lost and was cancelled

  got.reset();
  asio::co_spawn(io, with_timeout(clock, 5s, work(go, unwound)), [&](std::exception_ptr, std::optional<int> v) { got = v; });
  run_ready(io);
  // The clock already stood at 4s, so this timeout's deadline is 9s, and the step lands exactly on
  // it.
  clock.advance(5s);
  ASSERT_TRUE(run_until(io, [&] { return got.has_value(); }));
  EXPECT_EQ(*got, std::nullopt);
  EXPECT_TRUE(unwound);
}

// A periodic task driven entirely by the manual clock: each tick happens
// exactly when time reaches it.
TEST(ManualClock, PeriodicTaskTicksOnlyAsTimeAdvances) {
  asio::io_context io;
  ManualClock clock;
  std::vector<Clock::Duration> ticks;
  auto start = clock.now();
  auto h = spawn(io, [](Clock& clock, std::vector<Clock::Duration>& ticks, Clock::SteadyTime start) -> asio::awaitable<void> {
    // Each sleep is measured from the tick before it, so the task must run between advances. One
    // 30s jump would give a first tick at 30s, not three ticks 10s apart.
    for (int i = 0; i < 3; ++i) {
      co_await sleep_for(clock, 10s);
      ticks.push_back(clock.now() - start);
    }
  }(clock, ticks, start));
  // Five steps reach 50s, but the task ends after its third tick, so the last two must add
  // nothing.
  for (int i = 0; i < 5; ++i) {
    run_ready(io);
    clock.advance(10s);
  }
  run_ready(io);
  EXPECT_EQ(ticks, (std::vector<Clock::Duration>{10s, 20s, 30s}));
  EXPECT_TRUE(run_sync(io, h.join()).has_value());
}

TEST(SystemClock, ReadsRealTimeAndSleepsOnATimer) {
  asio::io_context io;
  Clock& clock = system_clock();
  EXPECT_EQ(clock.manual(), nullptr);
  auto a = clock.now();
  // Equality is allowed, as two reads may fall within the same clock tick.
  EXPECT_LE(a, clock.now());
  auto wall = clock.wall_now();
  // 50 years of 365 days since the epoch: a wall clock that counted from boot would fail here.
  EXPECT_GT(wall.time_since_epoch(), std::chrono::hours(24 * 365 * 50));
  // Deadlines already passed: the timer completes without waiting.
  run_sync(io, sleep_until(clock, a - 1s));
  run_sync(io, sleep_for(clock, 0s));
  // A long real sleep is cancellable.
  auto h = spawn(io, sleep_for(clock, 1h));
  // Starts the timer before the abort; joining then returns without the hour passing.
  run_ready(io);
  h.abort();
  auto r = run_sync(io, h.join());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<TaskAborted>());
}

}  // namespace

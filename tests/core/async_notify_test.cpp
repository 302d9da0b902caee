#include <atomic>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include "core/async_test_support.hpp"
#include "qel-core/async/clock.hpp"
#include "qel-core/async/notify.hpp"
#include "qel-core/async/task.hpp"

namespace {

using namespace qel::core;
using namespace qel::core::testing;

// Spawns a waiter that records its id in `order` once notified.
void wait_and_record(asio::io_context& io, Notify n, int id, std::vector<int>& order) {
  asio::co_spawn(io, [](Notify n, int id, std::vector<int>& order) -> asio::awaitable<void> {
    co_await n.notified();
    order.push_back(id);
  }(n, id, order), asio::detached);
}

TEST(Notify, NotifyOneBeforeWaitStoresOnePermit) {
  asio::io_context io;
  Notify n;
  n.notify_one();
  n.notify_one();  // permits do not pile up
  std::vector<int> order;
  wait_and_record(io, n, 1, order);
  wait_and_record(io, n, 2, order);
  run_ready(io);
  EXPECT_EQ(order, std::vector<int>{1});
  n.notify_one();
  ASSERT_TRUE(run_until(io, [&] { return order.size() == 2; }));
}

TEST(Notify, NotifyOneWakesTheOldestWaiter) {
  asio::io_context io;
  Notify n;
  std::vector<int> order;
  for (int id : {1, 2, 3}) wait_and_record(io, n, id, order);
  run_ready(io);
  n.notify_one();
  run_ready(io);
  EXPECT_EQ(order, std::vector<int>{1});
  n.notify_one();
  n.notify_one();
  ASSERT_TRUE(run_until(io, [&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(Notify, NotifyWaitersWakesEveryoneWaitingAndStoresNothing) {
  asio::io_context io;
  Notify n;
  std::vector<int> order;
  for (int id : {1, 2, 3}) wait_and_record(io, n, id, order);
  n.notify_waiters();  // before they wait: nobody to wake, nothing stored
  run_ready(io);
  EXPECT_TRUE(order.empty());
  n.notify_waiters();
  ASSERT_TRUE(run_until(io, [&] { return order.size() == 3; }));
  wait_and_record(io, n, 4, order);
  run_ready(io);
  EXPECT_EQ(order.size(), 3u);
  n.notify_one();
  ASSERT_TRUE(run_until(io, [&] { return order.size() == 4; }));
}

TEST(Notify, CancelledWaiterDoesNotSwallowTheNotification) {
  asio::io_context io;
  Notify n;
  auto first = spawn(io, n.notified());
  run_ready(io);
  std::vector<int> order;
  wait_and_record(io, n, 2, order);
  run_ready(io);
  first.abort();
  auto r = run_sync(io, first.join());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<TaskAborted>());
  n.notify_one();
  ASSERT_TRUE(run_until(io, [&] { return order.size() == 1; }));
  EXPECT_EQ(order, std::vector<int>{2});
}

// Two tasks on different threads hand a turn back and forth; a notification
// lost between "not waiting yet" and "waiting" would stop them for good. The
// bounded wait runs with deadlines of a few microseconds, so many of its
// waits end just as the turn comes: the turn is then taken or left for the
// next wait, never lost.
TEST(Notify, PingPongAcrossThreadsLosesNoNotification) {
  using namespace std::chrono_literals;
  constexpr int kRounds = 2000;
  for (bool bounded : {false, true}) {
    SCOPED_TRACE(bounded ? "notified_until" : "notified");
    Notify ping, pong;
    std::atomic<int> finished{0};
    auto player = [](Notify mine, Notify theirs, bool serve, bool bounded,
                     std::atomic<int>& finished) -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        if (serve) theirs.notify_one();
        if (!bounded) co_await mine.notified();
        else
          while (!co_await mine.notified_until(system_clock(), system_clock().now() + 20us)) {
          }
        if (!serve) theirs.notify_one();
      }
      ++finished;
    };
    {
      ThreadedIo io(4);
      asio::co_spawn(asio::make_strand(io.io()), player(ping, pong, true, bounded, finished), asio::detached);
      asio::co_spawn(asio::make_strand(io.io()), player(pong, ping, false, bounded, finished), asio::detached);
      EXPECT_TRUE(wait_until([&] { return finished.load() == 2; }));
    }
    EXPECT_EQ(finished.load(), 2);
  }
}

// The bounded wait on a manual clock: what it returns, what it leaves for the
// next waiter, and that no sleeper stays behind once it ends.
TEST(Notify, NotifiedUntilTakesAPermitOrEndsAtTheDeadline) {
  using namespace std::chrono_literals;
  enum class Before { Nothing, Permit };
  enum class Then { Advance, NotifyOne, NotifyWaiters, Abort };
  struct Case {
    const char* name;
    Before before;
    Clock::Duration deadline;  // from now
    Then then;
    std::optional<bool> result;  // none: aborted
  };
  const Case cases[] = {
      {"stored permit, no wait", Before::Permit, 1s, Then::Advance, true},
      {"stored permit, deadline already past", Before::Permit, -1s, Then::Advance, true},
      {"deadline passes", Before::Nothing, 1s, Then::Advance, false},
      {"deadline already past", Before::Nothing, 0s, Then::Advance, false},
      {"notify_one in time", Before::Nothing, 1s, Then::NotifyOne, true},
      {"notify_waiters in time", Before::Nothing, 1s, Then::NotifyWaiters, true},
      {"aborted wait takes nothing", Before::Nothing, 1s, Then::Abort, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ManualClock clock;
    Notify n;
    if (c.before == Before::Permit) n.notify_one();
    auto h = spawn(io, n.notified_until(clock, clock.now() + c.deadline));
    run_ready(io);
    switch (c.then) {
      case Then::Advance: clock.advance(2s); break;
      case Then::NotifyOne: n.notify_one(); break;
      case Then::NotifyWaiters: n.notify_waiters(); break;
      case Then::Abort: h.abort(); break;
    }
    auto r = run_sync(io, h.join());
    if (c.result) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(*r, *c.result);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is<TaskAborted>());
    }
    EXPECT_EQ(clock.sleepers(), 0u);
    // The wait took its permit and left none; the next permit reaches the next waiter.
    auto next = spawn(io, n.notified_until(clock, clock.now() + 1s));
    run_ready(io);
    EXPECT_FALSE(next.is_finished());
    n.notify_one();
    auto got = run_sync(io, next.join());
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got);
  }
}

// On the real clock the deadline is a timer; a wake ends the wait without
// the timer keeping the context busy until the deadline.
TEST(Notify, NotifiedUntilOnTheSystemClock) {
  using namespace std::chrono_literals;
  asio::io_context io;
  Clock& clock = system_clock();
  Notify n;
  EXPECT_FALSE(run_sync(io, n.notified_until(clock, clock.now() + 1ms)));

  auto h = spawn(io, n.notified_until(clock, clock.now() + 1h));
  run_ready(io);
  n.notify_one();
  auto woken = run_sync(io, h.join());
  ASSERT_TRUE(woken);
  EXPECT_TRUE(*woken);
  io.restart();
  io.run();  // returns at once: nothing left waiting for the hour
}

}  // namespace

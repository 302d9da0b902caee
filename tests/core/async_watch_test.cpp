/*
 * Tests the watch channel that make_watch returns as a sender and a receiver sharing one current
 * value. Each send raises a version number, and every receiver remembers on its own which version
 * it has seen, so changed() answers per receiver. To get a waiter parked, a test starts the
 * coroutine, calls run_ready so that it reaches its wait, and then sends, closes or drops the
 * sender. The single-threaded cases drive the io_context by hand; the last one uses ThreadedIo
 * with a separate sending thread.
 */
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include "core/async_test_support.hpp"
#include "qel-core/async/task.hpp"
#include "qel-core/async/watch.hpp"

namespace {

using namespace qel::core;
using namespace qel::core::testing;

TEST(Watch, VersionCountsSendsAndChangedSeesOnlyTheLatest) {
  asio::io_context io;
  auto [tx, rx] = make_watch<std::string>("idle");
  EXPECT_EQ(tx.version(), 0u);
  EXPECT_EQ(rx.get(), "idle");
  // The initial value counts as seen, so a fresh receiver has nothing to report.
  EXPECT_FALSE(rx.has_changed());

  tx.send("connecting");
  tx.send("connected");
  EXPECT_EQ(tx.version(), 2u);
  EXPECT_EQ(rx.version(), 2u);
  EXPECT_TRUE(rx.has_changed());
  // Two sends, one change: a watch keeps no backlog.
  EXPECT_TRUE(run_sync(io, rx.changed()));
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.get(), "connected");

  // get() marks the value seen too.
  tx.send("x");
  EXPECT_EQ(rx.get(), "x");
  EXPECT_FALSE(rx.has_changed());

  tx.modify([](std::string& s) { s += "y"; });
  EXPECT_EQ(tx.get(), "xy");
  // Three sends and one modify() make four versions; the edit in place counts like a send.
  EXPECT_EQ(tx.version(), 4u);
}

TEST(Watch, ChangedWaitsForTheNextSend) {
  asio::io_context io;
  auto [tx, rx] = make_watch(0);
  // Empty means the wait has not finished, which a plain bool could not tell from a finished wait
  // that gave false.
  std::optional<bool> got;
  asio::co_spawn(io, rx.changed(), [&](std::exception_ptr, bool b) { got = b; });
  run_ready(io);
  EXPECT_FALSE(got.has_value());
  tx.send(7);
  ASSERT_TRUE(run_until(io, [&] { return got.has_value(); }));
  EXPECT_TRUE(*got);
  EXPECT_EQ(rx.get(), 7);
}

TEST(Watch, CloseDeliversTheLastValueThenFalse) {
  asio::io_context io;
  auto [tx, rx] = make_watch(1);
  auto rx2 = tx.subscribe();  // has seen 1
  tx.send(2);
  tx.close();
  tx.send(3);  // ignored once closed
  EXPECT_TRUE(rx.is_closed());
  // Closing does not hide an unseen value: rx had seen 1, so 2 is still reported once before the
  // false results.
  EXPECT_TRUE(run_sync(io, rx.changed()));
  EXPECT_EQ(rx.get(), 2);
  EXPECT_FALSE(run_sync(io, rx.changed()));
  EXPECT_FALSE(run_sync(io, rx.changed()));

  // Reading 2 here marks it seen, so rx2 goes straight to false where rx first got a true.
  EXPECT_EQ(rx2.get(), 2);
  EXPECT_FALSE(run_sync(io, rx2.changed()));
}

TEST(Watch, LastSenderGoneClosesAndWakesWaiters) {
  asio::io_context io;
  std::optional<bool> got;
  // Kept as a named pair so that each half can be moved into its own scope. The moved-from
  // pair.first lives on to the end of the test and must not count as a sender, or the channel
  // would never close.
  auto pair = make_watch(0);
  auto rx = std::move(pair.second);
  {
    auto tx = std::move(pair.first);
    auto copy = tx;
    asio::co_spawn(io, rx.changed(), [&](std::exception_ptr, bool b) { got = b; });
    run_ready(io);
    {
      auto gone = std::move(copy);
    }
    run_ready(io);
    EXPECT_FALSE(got.has_value());  // one sender is left
    EXPECT_FALSE(rx.is_closed());
  }
  ASSERT_TRUE(run_until(io, [&] { return got.has_value(); }));
  EXPECT_FALSE(*got);
  EXPECT_TRUE(rx.is_closed());
}

TEST(Watch, SubscribeHasSeenTheCurrentValue) {
  asio::io_context io;
  auto [tx, rx] = make_watch(5);
  tx.send(6);
  auto late = tx.subscribe();
  EXPECT_FALSE(late.has_changed());
  EXPECT_TRUE(rx.has_changed());
  auto copy = late;  // copies share nothing but the channel
  tx.send(7);
  EXPECT_TRUE(run_sync(io, late.changed()));
  // The copy was taken when version 1 was the last one seen; late.changed() marked version 2 on
  // late alone.
  EXPECT_TRUE(copy.has_changed());
}

TEST(Watch, WaitForReturnsTheFirstMatchingValueOrNothingOnClose) {
  asio::io_context io;
  auto [tx, rx] = make_watch(0);
  // The outer optional says whether the wait is over, the inner one whether it found a value.
  std::optional<std::optional<int>> got;
  asio::co_spawn(io, rx.wait_for([](int v) { return v >= 3; }),
                 [&](std::exception_ptr, std::optional<int> v) { got = v; });
  // The context runs after each send because a watch holds just the latest value; without that the
  // waiter would see 4 and miss nothing else. 1 and 2 fail the test, 5 ends the wait, and 4 comes
  // too late to matter.
  for (int v : {1, 2, 5, 4}) {
    tx.send(v);
    run_ready(io);
  }
  ASSERT_TRUE(run_until(io, [&] { return got.has_value(); }));
  EXPECT_EQ(*got, 5);

  // The current value counts.
  EXPECT_EQ(run_sync(io, rx.wait_for([](int v) { return v == 4; })), 4);

  tx.close();
  EXPECT_EQ(run_sync(io, rx.wait_for([](int v) { return v == 100; })), std::nullopt);
}

TEST(Watch, AbortedWaiterLeavesTheChannelWorking) {
  asio::io_context io;
  auto [tx, rx] = make_watch(0);
  auto rx2 = tx.subscribe();
  // The receiver is a by-value parameter, so the coroutine frame owns its copy and aborting the
  // task destroys it.
  auto waiter = [](WatchReceiver<int> rx) -> asio::awaitable<bool> { co_return co_await rx.changed(); };
  auto h = spawn(io, waiter(rx));
  run_ready(io);
  h.abort();
  auto r = run_sync(io, h.join());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<TaskAborted>());

  tx.send(1);
  EXPECT_TRUE(run_sync(io, rx2.changed()));
  EXPECT_EQ(rx2.get(), 1);
}

// The receiver a task waits on moves (its old storage reused by another
// receiver): the wait completes for the moved receiver, not the storage.
TEST(Watch, ReceiverMovedWhileATaskWaitsOnIt) {
  asio::io_context io;
  auto [tx, rx0] = make_watch(0);
  std::optional<WatchReceiver<int>> slot(tx.subscribe());
  std::optional<bool> got;
  asio::co_spawn(io, slot->changed(), [&](std::exception_ptr e, bool b) {
    EXPECT_FALSE(e);
    got = b;
  });
  run_ready(io);
  WatchReceiver<int> moved = std::move(*slot);
  slot.reset();
  tx.send(1);
  // Built in the storage the waited-on receiver was moved out of. A wait still tied to that
  // address would mark version 2 seen here instead of on `moved`.
  slot.emplace(tx.subscribe());  // has seen 1
  tx.send(2);
  ASSERT_TRUE(run_until(io, [&] { return got.has_value(); }));
  EXPECT_TRUE(*got);
  EXPECT_FALSE(moved.has_changed());  // the wait marked 2 seen on it
  EXPECT_EQ(moved.get(), 2);
  EXPECT_TRUE(slot->has_changed());  // and left this one alone
}

TEST(Watch, ReceiversOnManyThreadsSeeIncreasingValuesAndTheLastOne) {
  constexpr int kLast = 2000;
  constexpr int kReceivers = 6;
  auto [tx, rx] = make_watch(0);
  std::atomic<int> bad{0}, finished{0};
  {
    // This inner scope ends by joining the threads, so `bad` is read when no receiver can still
    // change it.
    ThreadedIo io(4);
    for (int i = 0; i < kReceivers; ++i) {
      asio::co_spawn(asio::make_strand(io.io()),
                     [](WatchReceiver<int> rx, std::atomic<int>& bad, std::atomic<int>& finished) -> asio::awaitable<void> {
                       int last = rx.get();
                       while (co_await rx.changed()) {
                         int v = rx.get();
                         // Values may be skipped but must not go backwards.
                         if (v < last) ++bad;
                         last = v;
                       }
                       // changed() gave false, so the channel is closed and the last value sent,
                       // 2000, must be the one left.
                       if (rx.get() != kLast) ++bad;
                       ++finished;
                     }(tx.subscribe(), bad, finished),
                     asio::detached);
    }
    std::thread sender([tx = std::move(tx)]() mutable {
      for (int v = 1; v <= kLast; ++v) tx.send(v);
      tx.close();
    });
    sender.join();
    EXPECT_TRUE(wait_until([&] { return finished.load() == kReceivers; }));
  }
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace

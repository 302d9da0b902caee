/*
 * Drives the broadcast channel first by hand on one io_context, then with real threads. Values
 * enter through send, which returns the number of live receivers, and leave through recv or
 * try_recv as a value, a count of missed values or a closed marker; try_recv adds an empty
 * optional for "nothing yet". Every receiver has its own position in the stream, so the cases
 * compare what several of them see of the same sends. Closing depends on sender lifetime, which is
 * why senders are moved into inner blocks that destroy them at a chosen point.
 */
#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include "core/async_test_support.hpp"
#include "qel-core/async/broadcast.hpp"

namespace {

using namespace qel::core;
using namespace qel::core::testing;

using Got = BroadcastRecv<int>;

TEST(Broadcast, SlowReceiverGetsLagCountThenTheOldestKept) {
  asio::io_context io;
  auto [tx, rx] = make_broadcast<int>(2);
  // A full channel does not hold the sender back: with room for 2, the sends of 3, 4 and 5 push
  // out 1, 2 and 3, and the result is still 1, for the one receiver.
  for (int v = 1; v <= 5; ++v) EXPECT_EQ(tx.send(v), 1u);
  // Kept: 4 and 5. Missed: 1, 2, 3.
  EXPECT_EQ(run_sync(io, rx.recv()), Got(BroadcastLagged{3}));
  EXPECT_EQ(run_sync(io, rx.recv()), Got(4));
  EXPECT_EQ(rx.try_recv(), Got(5));
  EXPECT_EQ(rx.try_recv(), std::nullopt);

  // Lagging again counts only what was missed since.
  for (int v = 6; v <= 10; ++v) tx.send(v);
  // The position stood after 5, so of 6 to 10 the values 6, 7 and 8 are gone and 9 and 10 are
  // kept. The report is 3 again, not a running total of 6.
  EXPECT_EQ(rx.try_recv(), Got(BroadcastLagged{3}));
  EXPECT_EQ(rx.try_recv(), Got(9));
}

TEST(Broadcast, ReceiversAreIndependentAndLateOnesSeeOnlyNewValues) {
  asio::io_context io;
  auto [tx, fast] = make_broadcast<int>(4);
  tx.send(1);
  // Subscribing places the new receiver after 1, so its first value is 2, while the first receiver
  // still gets both.
  auto late = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  EXPECT_EQ(tx.send(2), 2u);
  EXPECT_EQ(fast.try_recv(), Got(1));
  EXPECT_EQ(fast.try_recv(), Got(2));
  EXPECT_EQ(late.try_recv(), Got(2));

  // The copy has 2 behind it as well and counts as a third receiver. Reading 3 through it does not
  // take 3 away from the original.
  auto copy = late;  // continues from the same place
  tx.send(3);
  EXPECT_EQ(copy.try_recv(), Got(3));
  EXPECT_EQ(late.try_recv(), Got(3));
  EXPECT_EQ(tx.receiver_count(), 3u);
}

TEST(Broadcast, NoReceiversDropsTheValue) {
  auto pair = make_broadcast<int>(4);
  auto tx = std::move(pair.first);
  {
    // Destroying the only receiver at the end of this block is what makes the next send report 0.
    auto rx = std::move(pair.second);
  }
  EXPECT_EQ(tx.send(1), 0u);
  auto rx = tx.subscribe();
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(Broadcast, ClosedWhenAllSendersGoneAfterDraining) {
  asio::io_context io;
  auto pair = make_broadcast<int>(8);
  auto rx = std::move(pair.second);
  std::vector<Got> got;
  // The lambda captures nothing and takes its state as parameters, because those are copied into
  // the coroutine frame while captures would die with the temporary lambda. The receiver copy
  // starts where rx stands, so both later see the whole stream.
  asio::co_spawn(io, [](BroadcastReceiver<int> rx, std::vector<Got>& got) -> asio::awaitable<void> {
    for (;;) {
      got.push_back(co_await rx.recv());
      if (std::holds_alternative<BroadcastClosed>(got.back())) co_return;
    }
  }(rx, got), asio::detached);
  {
    auto tx = std::move(pair.first);
    auto tx2 = tx;
    tx.send(1);
    tx2.send(2);
    {
      // One of two senders ends here. The receiver then drains 1 and 2 and waits again, and it
      // must still get 3 from the other sender instead of a closed result.
      auto gone = std::move(tx);
    }
    run_ready(io);
    tx2.send(3);
  }
  ASSERT_TRUE(run_until(io, [&] { return got.size() == 4; }));
  EXPECT_EQ(got, (std::vector<Got>{Got(1), Got(2), Got(3), Got(BroadcastClosed{})}));
  // The copy still held here drains too: values first, then closed.
  EXPECT_EQ(rx.try_recv(), Got(1));
  EXPECT_EQ(rx.try_recv(), Got(2));
  EXPECT_EQ(rx.try_recv(), Got(3));
  EXPECT_EQ(rx.try_recv(), Got(BroadcastClosed{}));
  // Closed is a lasting state: asking again gives the same answer, and recv does not wait for it.
  EXPECT_EQ(run_sync(io, rx.recv()), Got(BroadcastClosed{}));
}

// The receiver a task waits on moves (its old storage reused by another
// receiver): the next recv on the moved receiver continues after the value
// the wait took.
TEST(Broadcast, ReceiverMovedWhileATaskWaitsOnIt) {
  asio::io_context io;
  auto [tx, rx0] = make_broadcast<int>(8);
  // The optional gives the receiver storage that can be emptied and refilled while a wait on it is
  // pending.
  std::optional<BroadcastReceiver<int>> slot(tx.subscribe());
  std::optional<Got> got;
  asio::co_spawn(io, slot->recv(), [&](std::exception_ptr e, Got g) {
    EXPECT_FALSE(e);
    got = g;
  });
  // The coroutine starts lazily, so it has to be run up to its wait before the receiver is moved
  // away.
  run_ready(io);
  BroadcastReceiver<int> moved = std::move(*slot);
  slot.reset();
  slot.emplace(tx.subscribe());
  tx.send(1);
  tx.send(2);
  ASSERT_TRUE(run_until(io, [&] { return got.has_value(); }));
  EXPECT_EQ(*got, Got(1));
  EXPECT_EQ(moved.try_recv(), Got(2));
  // Had the pending wait still advanced whatever lives in the old storage, this new receiver would
  // have skipped 1.
  EXPECT_EQ(slot->try_recv(), Got(1));
}

// Every receiver accounts for every value: received plus reported missed.
TEST(Broadcast, ConcurrentSendersAndReceiversLoseNothingUnreported) {
  constexpr int kPerSender = 3000;
  constexpr int kSenders = 2;
  constexpr int kReceivers = 3;
  // Each receiver is due 2 * 3000 = 6000 values. Capacity 4 lets receivers fall behind; 16384
  // holds the whole stream, so no lag may be reported.
  for (std::size_t capacity : {std::size_t{4}, std::size_t{1 << 14}}) {
    // rx0 stays alive and unread through the round, so it also shows that an idle receiver does
    // not stop the senders. It is not part of the totals.
    auto [tx, rx0] = make_broadcast<int>(capacity);
    std::vector<BroadcastReceiver<int>> rxs;
    for (int i = 0; i < kReceivers; ++i) rxs.push_back(tx.subscribe());
    std::atomic<std::uint64_t> accounted{0};
    std::atomic<int> finished{0}, lag_reports{0};
    {
      ThreadedIo io(4);
      for (auto& r : rxs) {
        asio::co_spawn(asio::make_strand(io.io()),
                       [](BroadcastReceiver<int> rx, std::atomic<std::uint64_t>& accounted, std::atomic<int>& finished,
                          std::atomic<int>& lags) -> asio::awaitable<void> {
                         for (;;) {
                           auto r = co_await rx.recv();
                           if (auto* l = std::get_if<BroadcastLagged>(&r)) {
                             accounted += l->missed;
                             ++lags;
                           } else if (std::holds_alternative<int>(r)) {
                             ++accounted;
                           } else {
                             break;
                           }
                         }
                         // Counted last, so once all three have finished, their sums are complete.
                         ++finished;
                       }(std::move(r), accounted, finished, lag_reports),
                       asio::detached);
      }
      std::vector<std::thread> senders;
      for (int s = 0; s < kSenders; ++s)
        senders.emplace_back([tx = tx]() mutable {
          for (int v = 0; v < kPerSender; ++v) tx.send(v);
        });
      // After the joins the sender copies inside the threads are gone. Dropping the last one,
      // next, closes the channel, and that is what ends the receiver loops.
      for (auto& t : senders) t.join();
      { auto last = std::move(tx); }
      EXPECT_TRUE(wait_until([&] { return finished.load() == kReceivers; }));
    }
    // 3 receivers * 2 senders * 3000 values = 18000, whether received or reported missed.
    EXPECT_EQ(accounted.load(), std::uint64_t{kReceivers} * kSenders * kPerSender) << "capacity " << capacity;
    if (capacity > kSenders * kPerSender) {
      EXPECT_EQ(lag_reports.load(), 0);
    }
  }
}

}  // namespace

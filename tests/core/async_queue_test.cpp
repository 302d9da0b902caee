/*
 * Checks a bounded queue with many senders and one receiver: when a send succeeds, waits or fails,
 * and how the queue ends. try_send answers at once with sent, full or closed, while send waits for
 * room and yields false once the queue is closed. Closing, from either end or by dropping the last
 * sender, stops new items but leaves queued ones to be drained, after which recv yields an empty
 * optional. Dropping the receiver discards them instead. Ends are moved into inner blocks to fix
 * the moment they are destroyed.
 */
#include <atomic>
#include <memory>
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
#include "qel-core/async/queue.hpp"
#include "qel-core/async/task.hpp"

namespace {

using namespace qel::core;
using namespace qel::core::testing;

TEST(Queue, TrySendFailsWhenFullOrClosedAndKeepsTheValue) {
  // A unique_ptr can't be copied and turns null when moved from, so the caller can see whether a
  // send took its value.
  auto [tx, rx] = make_queue<std::unique_ptr<int>>(2);
  auto one = std::make_unique<int>(1);
  EXPECT_EQ(tx.try_send(std::move(one)), TrySend::sent);
  EXPECT_EQ(tx.try_send(std::make_unique<int>(2)), TrySend::sent);
  auto three = std::make_unique<int>(3);
  EXPECT_EQ(tx.try_send(std::move(three)), TrySend::full);
  ASSERT_NE(three, nullptr);  // not consumed by the failed send
  EXPECT_EQ(rx.size(), 2u);
  // The first star opens the optional, the second the pointer. Taking this item frees the place
  // that the retry of three then uses.
  EXPECT_EQ(**rx.try_recv(), 1);
  EXPECT_EQ(tx.try_send(std::move(three)), TrySend::sent);
  rx.close();
  auto four = std::make_unique<int>(4);
  EXPECT_EQ(tx.try_send(std::move(four)), TrySend::closed);
  ASSERT_NE(four, nullptr);
  // Closed, but what was queued still drains.
  EXPECT_EQ(**rx.try_recv(), 2);
  EXPECT_EQ(**rx.try_recv(), 3);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(Queue, SendWaitsForRoomInOrder) {
  asio::io_context io;
  auto [tx, rx] = make_queue<int>(1);
  EXPECT_EQ(tx.try_send(0), TrySend::sent);
  std::vector<bool> sent;
  // The one place is taken by 0, so both sends have to wait, 1 ahead of 2.
  for (int v : {1, 2})
    asio::co_spawn(io, tx.send(v), [&](std::exception_ptr, bool ok) { sent.push_back(ok); });
  run_ready(io);
  EXPECT_TRUE(sent.empty());
  std::vector<int> got;
  for (int i = 0; i < 3; ++i) {
    got.push_back(*run_sync(io, rx.recv()));
    // Each receive frees one place, and this run lets the next waiting sender fill it: 0 leaves
    // and 1 enters, then 1 leaves and 2 enters. Without it the order of the waiting senders would
    // not be exercised step by step.
    run_ready(io);
  }
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(sent, (std::vector<bool>{true, true}));
}

TEST(Queue, CloseWakesBlockedSendersAndReceiverDrainsThenNothing) {
  asio::io_context io;
  auto [tx, rx] = make_queue<int>(1);
  EXPECT_EQ(tx.try_send(1), TrySend::sent);
  std::optional<bool> blocked;
  asio::co_spawn(io, tx.send(2), [&](std::exception_ptr, bool ok) { blocked = ok; });
  run_ready(io);
  EXPECT_FALSE(blocked.has_value());
  tx.close();  // one sender closes it for all
  ASSERT_TRUE(run_until(io, [&] { return blocked.has_value(); }));
  // The waiting send fails and its 2 is not queued, so the receiver finds just the 1 that was
  // there before the close.
  EXPECT_FALSE(*blocked);
  EXPECT_FALSE(run_sync(io, tx.send(3)));
  EXPECT_EQ(run_sync(io, rx.recv()), 1);
  EXPECT_EQ(run_sync(io, rx.recv()), std::nullopt);
  EXPECT_EQ(run_sync(io, rx.recv()), std::nullopt);
}

TEST(Queue, LastSenderGoneEndsAWaitingReceiver) {
  asio::io_context io;
  auto pair = make_queue<int>(4);
  auto rx = std::move(pair.second);
  std::vector<std::optional<int>> got;
  // The receiver is taken by reference because the test still asks it is_closed while the loop
  // waits, so it has to outlive the coroutine.
  asio::co_spawn(io, [](QueueReceiver<int>& rx, std::vector<std::optional<int>>& got) -> asio::awaitable<void> {
    for (;;) {
      got.push_back(co_await rx.recv());
      if (!got.back()) co_return;
    }
  }(rx, got), asio::detached);
  {
    auto tx = std::move(pair.first);
    auto tx2 = tx;
    EXPECT_TRUE(run_sync(io, tx.send(1)));
    { auto gone = std::move(tx); }
    // With tx gone and tx2 left, the waiting receiver must stay waiting. Its end may come only
    // when tx2 leaves the block.
    run_ready(io);
    EXPECT_FALSE(rx.is_closed());
    EXPECT_TRUE(run_sync(io, tx2.send(2)));
  }
  ASSERT_TRUE(run_until(io, [&] { return got.size() == 3; }));
  EXPECT_EQ(got, (std::vector<std::optional<int>>{1, 2, std::nullopt}));
}

TEST(Queue, ReceiverGoneFailsSendersAndDropsQueuedItems) {
  asio::io_context io;
  auto pair = make_queue<std::shared_ptr<int>>(1);
  auto tx = std::move(pair.first);
  auto item = std::make_shared<int>(1);
  // Watches the item without owning it. After the move the queue holds the only owner, so expiry
  // shows that the item was destroyed although a sender is still alive.
  std::weak_ptr<int> watch = item;
  EXPECT_EQ(tx.try_send(std::move(item)), TrySend::sent);
  std::optional<bool> blocked;
  asio::co_spawn(io, tx.send(std::make_shared<int>(2)), [&](std::exception_ptr, bool ok) { blocked = ok; });
  run_ready(io);
  { auto rx = std::move(pair.second); }
  ASSERT_TRUE(run_until(io, [&] { return blocked.has_value(); }));
  EXPECT_FALSE(*blocked);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_TRUE(watch.expired());
}

TEST(Queue, CancelledBlockedSendQueuesNothing) {
  asio::io_context io;
  auto [tx, rx] = make_queue<int>(1);
  EXPECT_EQ(tx.try_send(1), TrySend::sent);
  auto h = spawn(io, tx.send(2));
  // Brings the send to its wait for room, so the abort cancels a blocked sender.
  run_ready(io);
  h.abort();
  auto r = run_sync(io, h.join());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<TaskAborted>());
  // Only the 1 is there: the cancelled send must not slip its 2 in when this receive frees the
  // place.
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  // The freed room goes to a live sender, not the cancelled one.
  EXPECT_TRUE(run_sync(io, tx.send(3)));
  EXPECT_EQ(rx.try_recv(), 3);
}

// Producers on several threads, a small queue: nothing lost, nothing
// duplicated, each producer's items in its own order.
TEST(Queue, ManyProducersOneConsumerAcrossThreads) {
  constexpr int kProducers = 4;
  constexpr int kItems = 2000;
  auto pair = make_queue<std::pair<int, int>>(8);
  // next[p] is the value expected from producer p. It, in_order and received are plain variables,
  // since just the one consumer coroutine touches them while the threads run.
  std::vector<int> next(kProducers, 0);
  std::atomic<bool> done{false};
  bool in_order = true;
  int received = 0;
  std::vector<std::thread> spinners;
  {
    ThreadedIo io(4);
    asio::co_spawn(asio::make_strand(io.io()),
                   [](QueueReceiver<std::pair<int, int>> rx, std::vector<int>& next, bool& in_order, int& received,
                      std::atomic<bool>& done) -> asio::awaitable<void> {
                     while (auto item = co_await rx.recv()) {
                       auto [p, v] = *item;
                       // A lost, repeated or reordered item all show up as a mismatch: after 4
                       // from a producer, only 5 passes.
                       if (next[p] != v) in_order = false;
                       next[p] = v + 1;
                       ++received;
                     }
                     // Set after the last write to the plain variables. The main thread reads them
                     // after seeing this atomic true, which makes those writes visible to it.
                     done = true;
                   }(std::move(pair.second), next, in_order, received, done),
                   asio::detached);
    for (int p = 0; p < kProducers; ++p) {
      // Half the producers await room, half spin on try_send from plain threads.
      if (p % 2 == 0) {
        // Each producer owns a copy of the sender, so the queue stays open until the last producer
        // is through.
        asio::co_spawn(asio::make_strand(io.io()),
                       [](QueueSender<std::pair<int, int>> tx, int p) -> asio::awaitable<void> {
                         for (int v = 0; v < kItems; ++v) co_await tx.send({p, v});
                       }(pair.first, p),
                       asio::detached);
      } else {
        spinners.emplace_back([tx = pair.first, p]() mutable {
          for (int v = 0; v < kItems;) {
            // The value moves on only after it was sent, so a full queue means trying the same one
            // again.
            if (tx.try_send(std::pair{p, v}) == TrySend::sent) ++v;
            else std::this_thread::yield();
          }
        });
      }
    }
    { auto last = std::move(pair.first); }
    // The test's own sender was dropped just before. Had it been kept, the consumer would wait for
    // ever after the last item and done would stay false.
    for (auto& t : spinners) t.join();
    EXPECT_TRUE(wait_until([&] { return done.load(); }));
  }
  EXPECT_TRUE(in_order);
  // 4 * 2000 = 8000 items; a final next of 2000 means the producer's last value, 1999, arrived.
  EXPECT_EQ(received, kProducers * kItems);
  for (int n : next) EXPECT_EQ(n, kItems);
}

}  // namespace

// Randomised stress of race(), with_timeout() and until_cancelled(): items
// sent through receivers that lose often arrive exactly once, in order.

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include "core/async_test_support.hpp"
#include "qel-core/async/cancel.hpp"
#include "qel-core/async/clock.hpp"
#include "qel-core/async/notify.hpp"
#include "qel-core/async/queue.hpp"
#include "qel-core/async/random.hpp"
#include "qel-core/async/sleep.hpp"
#include "qel-core/async/task.hpp"

namespace {

using namespace qel::core;
using namespace qel::core::testing;
using namespace std::chrono_literals;

// N items through receivers wrapped in time-outs, races and cancellations,
// with the timers, pokes and cancels firing at random between the steps of
// the event loop: exactly the N items arrive, in order.
TEST(Race, RandomTimeoutsAndCancelsDeliverEveryItemInOrder) {
  constexpr int kItems = 3000;
  // The consumer's choices and the event loop's steps draw from one generator on one thread, so a
  // failing seed replays the same interleaving.
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    SeededRandom rnd(seed);
    asio::io_context io;
    ManualClock clock;
    Notify poke;
    auto [tx, rx] = make_queue<int>(8);
    CancelToken current;
    std::vector<int> got;
    int timeouts = 0;
    auto consumer = [](QueueReceiver<int>& rx, ManualClock& clock, Notify poke, CancelToken& current,
                       RandomSource& rnd, std::vector<int>& got, int& timeouts) -> asio::awaitable<void> {
      while (got.size() < kItems) {
        auto limit = std::chrono::milliseconds(rnd.uniform(1, 4));
        std::optional<int> v;
        switch (rnd.uniform(0, 3)) {
          case 0: {
            auto w = with_timeout(clock, limit, rx.recv());
            // The outer optional is empty on a time-out, and the inner one is what recv()
            // returned, so *r goes into v as an optional.
            if (auto r = co_await std::move(w)) v = *r;
            break;
          }
          case 1: {
            auto w = race(rx.recv(), poke.notified());
            auto r = co_await std::move(w);
            if (r.index() == 0) v = std::get<0>(r);
            break;
          }
          case 2: {
            // A new token each time keeps a cancel from an earlier round from ending this wait at
            // once.
            current = CancelToken();
            auto w = until_cancelled(current, with_timeout(clock, limit, rx.recv()));
            // r is empty after a cancel, *r is empty after a time-out, and **r is recv()'s own
            // optional.
            if (auto r = co_await std::move(w); r && *r) v = **r;
            break;
          }
          default: {
            auto w = race(with_timeout(clock, limit, rx.recv()), poke.notified());
            auto r = co_await std::move(w);
            if (r.index() == 0 && std::get<0>(r)) v = *std::get<0>(r);
            break;
          }
        }
        if (v) got.push_back(*v);
        else ++timeouts;
      }
    };
    bool finished = false;
    asio::co_spawn(io, consumer(rx, clock, poke, current, rnd, got, timeouts), [&](std::exception_ptr e) {
      EXPECT_FALSE(e);
      finished = true;
    });
    int next = 0;
    // Each number is sent once, so a lost item leaves got short for good; the step limit then
    // makes the test fail instead of spin.
    for (long step = 0; !finished && step < 5'000'000; ++step) {
      // Of ten draws one sends, two move the clock, one pokes, one cancels and five run a single
      // handler. Running one handler at a time lets a poke or a cancel land after an arm was woken
      // but before it resumes.
      switch (rnd.uniform(0, 9)) {
        case 0:
          // A full queue refuses the item, and next stays put so that the same number is tried
          // again.
          if (next < kItems && tx.try_send(int{next}) == TrySend::sent) ++next;
          break;
        case 1:
        case 2: clock.advance(std::chrono::milliseconds(rnd.uniform(0, 2))); break;
        case 3: poke.notify_one(); break;
        case 4: current.cancel(); break;
        default: io.poll_one(); break;
      }
    }
    ASSERT_TRUE(finished);
    ASSERT_EQ(got.size(), std::size_t{kItems});
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[i], i) << "at " << i;
    EXPECT_GT(timeouts, 0);  // the arms did lose, often
    EXPECT_EQ(rx.size(), 0u);
  }
}

// The same across threads: the consumer on a strand of a threaded context,
// items, time and cancels coming from the test's own thread.
TEST(Race, TimeoutsAcrossThreadsDeliverEveryItemInOrder) {
  constexpr int kItems = 2000;
  SeededRandom rnd(7);
  ManualClock clock;
  auto [tx, rx] = make_queue<int>(4);
  std::mutex mu;
  CancelToken current;
  std::vector<int> got;
  std::atomic<bool> finished{false};
  {
    // The objects the consumer refers to are declared outside this block, so they outlive the
    // context.
    ThreadedIo io(4);
    asio::co_spawn(asio::make_strand(io.io()),
                   [](QueueReceiver<int>& rx, ManualClock& clock, std::mutex& mu, CancelToken& current,
                      std::vector<int>& got, std::atomic<bool>& finished) -> asio::awaitable<void> {
                     for (int i = 0; got.size() < kItems; ++i) {
                       CancelToken mine;
                       {
                         // The assignment here and the cancel on the test's thread touch the same
                         // object, hence the mutex. The lock ends before the co_await, and the
                         // wait uses the private copy, mine.
                         std::lock_guard lock(mu);
                         current = mine;
                       }
                       auto w = until_cancelled(mine, with_timeout(clock, 1ms, rx.recv()));
                       // Three levels must hold a value: the wait was not cancelled, did not time
                       // out, and the queue was not closed.
                       if (auto r = co_await std::move(w); r && *r && **r) got.push_back(***r);
                     }
                     // Set after the last push_back; this atomic store and the load in the loop
                     // below make got's contents visible to the test's thread.
                     finished = true;
                   }(rx, clock, mu, current, got, finished),
                   asio::detached);
    int next = 0;
    // Time and cancels go on after the last send, since the consumer may still be draining the
    // queue.
    while (!finished.load()) {
      switch (rnd.uniform(0, 3)) {
        case 0:
          if (next < kItems && tx.try_send(int{next}) == TrySend::sent) ++next;
          break;
        case 1: clock.advance(1ms); break;
        case 2: {
          std::lock_guard lock(mu);
          current.cancel();
          break;
        }
        default: std::this_thread::yield(); break;
      }
    }
  }
  ASSERT_EQ(got.size(), std::size_t{kItems});
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[i], i) << "at " << i;
}

}  // namespace

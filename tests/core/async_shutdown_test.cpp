// A coroutine parked on any of the toolkit's waits is destroyed with its
// execution context, so its RAII clean-up runs, as it does for one parked on
// an Asio timer.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include "core/async_test_support.hpp"
#include "qel-core/async/broadcast.hpp"
#include "qel-core/async/cancel.hpp"
#include "qel-core/async/clock.hpp"
#include "qel-core/async/notify.hpp"
#include "qel-core/async/queue.hpp"
#include "qel-core/async/sleep.hpp"
#include "qel-core/async/task.hpp"
#include "qel-core/async/watch.hpp"
#include "qel-core/async/worker_pool.hpp"
#include "started_pool.hpp"

namespace {

using namespace qel::core;
using namespace qel::core::testing;
using namespace std::chrono_literals;

// Stands for the service's clean-up (closing the adapter, giving routes back).
struct Guard {
  explicit Guard(std::shared_ptr<int> c) : count(std::move(c)) {}
  Guard(Guard&& o) noexcept : count(std::move(o.count)) {}
  ~Guard() {
    if (count) ++*count;
  }
  std::shared_ptr<int> count;
};

// The channels and clocks outlive the context, as a service's members do.
struct World {
  Notify notify;
  CancelToken token;
  ManualClock clock;
  std::pair<QueueSender<int>, QueueReceiver<int>> queue = make_queue<int>(1);
  std::pair<QueueSender<int>, QueueReceiver<int>> full = make_queue<int>(1);
  std::pair<BroadcastSender<int>, BroadcastReceiver<int>> bcast = make_broadcast<int>(2);
  std::pair<WatchSender<int>, WatchReceiver<int>> watch = make_watch(0);
  Notify never;
  std::promise<void> release_pool;
  std::shared_future<void> pool_released = release_pool.get_future().share();
  std::unique_ptr<WorkerPool> pool_owner = qel::test::started_pool(1);
  WorkerPool& pool = *pool_owner;
  World() { full.first.try_send(0); }
  ~World() { release_pool.set_value(); }
};

using Parker = std::function<asio::awaitable<void>(World&)>;

struct Case {
  std::string name;
  Parker park;
};

std::vector<Case> cases() {
  return {
      {"notify", [](World& w) { return w.notify.notified(); }},
      {"cancel token", [](World& w) { return w.token.cancelled(); }},
      {"manual sleep", [](World& w) { return sleep_for(w.clock, 1h); }},
      {"queue recv", [](World& w) -> asio::awaitable<void> { co_await w.queue.second.recv(); }},
      {"queue send", [](World& w) -> asio::awaitable<void> { co_await w.full.first.send(1); }},
      {"broadcast recv", [](World& w) -> asio::awaitable<void> { co_await w.bcast.second.recv(); }},
      {"watch changed", [](World& w) -> asio::awaitable<void> { co_await w.watch.second.changed(); }},
      {"join", [](World& w) -> asio::awaitable<void> {
         auto h = spawn(co_await asio::this_coro::executor, w.never.notified());
         co_await h.join();
       }},
      {"worker pool", [](World& w) -> asio::awaitable<void> {
         auto job = [f = w.pool_released] { f.wait(); };
         auto r = w.pool.run(std::move(job));
         co_await std::move(r);
       }},
      {"race", [](World& w) -> asio::awaitable<void> {
         auto r = race(w.notify.notified(), w.token.cancelled());
         co_await std::move(r);
       }},
      {"with_timeout", [](World& w) -> asio::awaitable<void> {
         auto r = with_timeout(w.clock, 1h, w.queue.second.recv());
         co_await std::move(r);
       }},
      {"until_cancelled", [](World& w) -> asio::awaitable<void> {
         auto r = until_cancelled(w.token, w.never.notified());
         co_await std::move(r);
       }},
  };
}

asio::awaitable<void> parked(Parker park, World& w, Guard g) {
  (void)g;
  auto wait = park(w);
  co_await std::move(wait);
}

TEST(Shutdown, ParkedWaitsAreDestroyedWithTheirContext) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    World w;
    auto count = std::make_shared<int>(0);
    std::optional<asio::io_context> io;
    io.emplace();
    asio::co_spawn(*io, parked(c.park, w, Guard{count}), asio::detached);
    // Also as spawned tasks, whose handles outlive the context.
    auto task = spawn(*io, parked(c.park, w, Guard{count}));
    ScopedTask scoped(spawn(*io, parked(c.park, w, Guard{count})));
    run_ready(*io);
    EXPECT_EQ(*count, 0);
    EXPECT_FALSE(task.is_finished());
    io.reset();
    EXPECT_EQ(*count, 3);
    // The handles are harmless after the context, and read as ended.
    EXPECT_TRUE(task.is_finished());
    EXPECT_TRUE(scoped.is_finished());
    task.abort();
    scoped.abort();
    // The channels still work after the context and its waiters are gone.
    w.notify.notify_one();
    w.token.cancel();
    w.clock.advance(2h);
    w.watch.first.send(1);
    w.bcast.first.send(1);
    EXPECT_EQ(w.queue.first.try_send(1), TrySend::sent);
  }
}

// The same for a coroutine parked on an Asio timer, as the reference.
TEST(Shutdown, AsioTimerParkedCoroutineIsDestroyedToo) {
  auto count = std::make_shared<int>(0);
  {
    asio::io_context io;
    asio::co_spawn(io, [](Guard g) -> asio::awaitable<void> {
      (void)g;
      asio::steady_timer t(co_await asio::this_coro::executor, 1h);
      co_await t.async_wait(asio::use_awaitable);
    }(Guard{count}), asio::detached);
    run_ready(io);
    EXPECT_EQ(*count, 0);
  }
  EXPECT_EQ(*count, 1);
}

// run_sync() on its own context: a helper left parked does not hang it, and
// is cleaned up when the context goes.
TEST(Shutdown, RunSyncReturnsWhileAnotherTaskIsParked) {
  Notify never;
  auto count = std::make_shared<int>(0);
  auto r = run_sync([](Notify never, std::shared_ptr<int> count) -> asio::awaitable<int> {
    asio::co_spawn(co_await asio::this_coro::executor,
                   [](Notify n, Guard g) -> asio::awaitable<void> {
                     (void)g;
                     co_await n.notified();
                   }(never, Guard{count}),
                   asio::detached);
    co_return 4;
  }(never, count));
  EXPECT_EQ(r, 4);
  EXPECT_EQ(*count, 1);
}

// A wake from a thread outside the context (a signal watcher, a name
// lookup) while the context ends: the waiter is resumed before the end or
// destroyed with the context, and the waking thread touches nothing of the
// context once it is gone. Each round lines the two up at once; the race
// lost ends in a use of the freed scheduler.
TEST(Shutdown, AWakeFromAnotherThreadRacesTheContextsEnd) {
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    CancelToken stop;
    auto child = stop.child();
    auto count = std::make_shared<int>(0);
    std::optional<asio::io_context> io;
    io.emplace();
    auto on_stop = [](CancelToken t, Guard g) -> asio::awaitable<void> {
      (void)g;
      co_await t.cancelled();
    };
    asio::co_spawn(asio::make_strand(*io), on_stop(child, Guard{count}), asio::detached);
    auto task = spawn(*io, on_stop(child, Guard{count}));
    run_ready(*io);
    std::atomic<int> ready{0};
    std::thread waker([&] {
      ++ready;
      while (ready.load() < 2) {
      }
      stop.cancel();
    });
    ++ready;
    while (ready.load() < 2) {
    }
    io.reset();
    waker.join();
    EXPECT_EQ(*count, 2);
  }
}

}  // namespace

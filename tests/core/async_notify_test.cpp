#include <atomic>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include "core/async_test_support.hpp"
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
// lost between "not waiting yet" and "waiting" would stop them for good.
TEST(Notify, PingPongAcrossThreadsLosesNoNotification) {
  constexpr int kRounds = 2000;
  Notify ping, pong;
  std::atomic<int> finished{0};
  auto player = [](Notify mine, Notify theirs, bool serve, std::atomic<int>& finished) -> asio::awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      if (serve) theirs.notify_one();
      co_await mine.notified();
      if (!serve) theirs.notify_one();
    }
    ++finished;
  };
  {
    ThreadedIo io(4);
    asio::co_spawn(asio::make_strand(io.io()), player(ping, pong, true, finished), asio::detached);
    asio::co_spawn(asio::make_strand(io.io()), player(pong, ping, false, finished), asio::detached);
    EXPECT_TRUE(wait_until([&] { return finished.load() == 2; }));
  }
  EXPECT_EQ(finished.load(), 2);
}

}  // namespace

// Starting a thread on a system that refuses it: the refusal is an error
// value with the system's text, and what was started before is stopped.

#include <atomic>
#include <future>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "core/async_test_support.hpp"
#include "qel-core/async/thread_start.hpp"
#include "qel-core/async/worker_pool.hpp"
#include "refusing_spawner.hpp"

namespace {

using namespace qel::core;
using namespace qel::core::testing;
using qel::test::RefusingSpawner;

constexpr const char* kRefused = "Resource temporarily unavailable (os error 11)";

TEST(StartThread, ARefusalIsTheSystemsErrorAndTheBodyNeverRuns) {
  RefusingSpawner refuse(0);
  bool ran = false;
  auto thread = start_thread([&ran] { ran = true; }, refuse.spawner());
  ASSERT_FALSE(thread);
  EXPECT_EQ(thread.error().display(), kRefused);
  auto detached = start_detached([&ran] { ran = true; }, refuse.spawner());
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error().display(), kRefused);
  EXPECT_FALSE(ran);

  std::promise<int> got;
  auto started = start_thread([&got] { got.set_value(7); });
  ASSERT_TRUE(started);
  started->join();
  EXPECT_EQ(got.get_future().get(), 7);
}

// Whichever of its threads the system refuses, the pool is not made and
// the threads it had started have ended when start() returns.
TEST(WorkerPool, ARefusedThreadStopsTheOnesStartedAndFailsTheStart) {
  for (int refused = 0; refused < 3; ++refused) {
    RefusingSpawner refuse(refused);
    auto pool = WorkerPool::start(3, refuse.spawner());
    ASSERT_FALSE(pool) << "refused start " << refused;
    EXPECT_EQ(pool.error().display(), kRefused);
    EXPECT_EQ(refuse.calls->load(), refused + 1);
    EXPECT_EQ(refuse.live->load(), 0) << "refused start " << refused;
  }
  RefusingSpawner enough(3);
  auto pool = WorkerPool::start(3, enough.spawner());
  ASSERT_TRUE(pool);
  asio::io_context io;
  auto r = run_sync(io, (*pool)->run([] { return 5; }));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 5);
  pool->reset();
  EXPECT_EQ(enough.live->load(), 0);
}

}  // namespace

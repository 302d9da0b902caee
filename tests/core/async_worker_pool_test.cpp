/*
 * Tests WorkerPool, which runs plain functions on its own threads while a coroutine on the
 * io_context awaits the result. run() gives an awaitable, so a job reaches the pool once the
 * context is driven by run_sync, run_ready or run_until. Promises hold a function inside the pool
 * while the test stops the pool or aborts the awaiter, and they must be released before anything
 * waits for that function to end.
 */
#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "core/async_test_support.hpp"
#include "qel-core/async/worker_pool.hpp"
#include "started_pool.hpp"

namespace {

using namespace qel::core;
using namespace qel::core::testing;

TEST(WorkerPool, RunsOffTheAsyncThreadAndReturnsTheValue) {
  asio::io_context io;
  std::unique_ptr<WorkerPool> pool_owner = qel::test::started_pool(2);
  WorkerPool& pool = *pool_owner;
  auto caller = std::this_thread::get_id();
  auto r = run_sync(io, pool.run([] { return std::this_thread::get_id(); }));
  ASSERT_TRUE(r);
  EXPECT_NE(*r, caller);

  auto v = run_sync(io, pool.run([] { return std::string("nft -f"); }));
  EXPECT_EQ(v, "nft -f");
  auto none = run_sync(io, pool.run([] {}));
  EXPECT_TRUE(none.has_value());
}

TEST(WorkerPool, ThrowingOrFailingFunctionIsAFailureForTheAwaiter) {
  asio::io_context io;
  std::unique_ptr<WorkerPool> pool_owner = qel::test::started_pool(1);
  WorkerPool& pool = *pool_owner;
  // The exception leaves the function on a pool thread and comes back as an error value, not as a
  // throw in the awaiting coroutine.
  auto thrown = run_sync(io, pool.run([]() -> int { throw std::runtime_error("nft: permission denied"); }));
  ASSERT_FALSE(thrown);
  EXPECT_TRUE(thrown.error().is<TaskFailed>());
  EXPECT_EQ(std::move(thrown.error()).context("the firewall task failed").display(),
            "the firewall task failed: nft: permission denied");

  auto failed = run_sync(io, pool.run([]() -> qel::Result<int> { return qel::fail("no table"); }));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "no table");

  // The pool is still usable afterwards.
  EXPECT_EQ(run_sync(io, pool.run([] { return 3; })), 3);
}

TEST(WorkerPool, StopFailsQueuedJobsAndLaterOnesAsAborted) {
  asio::io_context io;
  std::promise<void> release;
  std::atomic<bool> blocking{false};
  // One thread, so the first function occupies the whole pool and the second has to queue.
  auto pool = qel::test::started_pool(1);
  std::optional<qel::Result<int>> first, queued;
  asio::co_spawn(io, pool->run([&] {
    blocking = true;
    release.get_future().wait();
    return 1;
  }), [&](std::exception_ptr, qel::Result<int> r) { first = std::move(r); });
  asio::co_spawn(io, pool->run([] { return 2; }), [&](std::exception_ptr, qel::Result<int> r) { queued = std::move(r); });
  run_ready(io);
  // Without this wait, stop() could come before the first function starts and abort it together
  // with the queued one.
  ASSERT_TRUE(wait_until([&] { return blocking.load(); }));

  // On its own thread, because stop() blocks until the running function returns, and that needs
  // the release further down.
  std::thread stopper([&] { pool->stop(); });
  // stop() waits for the running function; queued ones fail at once.
  ASSERT_TRUE(run_until(io, [&] { return queued.has_value(); }));
  ASSERT_FALSE(*queued);
  EXPECT_TRUE(queued->error().is<TaskAborted>());
  release.set_value();
  stopper.join();
  ASSERT_TRUE(run_until(io, [&] { return first.has_value(); }));
  EXPECT_EQ(*first, 1);

  auto late = run_sync(io, pool->run([] { return 3; }));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is<TaskAborted>());
  pool.reset();
}

TEST(WorkerPool, AwaiterAbortedWhileTheFunctionRunsStopsWaiting) {
  asio::io_context io;
  std::unique_ptr<WorkerPool> pool_owner = qel::test::started_pool(1);
  WorkerPool& pool = *pool_owner;
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<bool> started{false}, ran_to_end{false};
  auto h = spawn(io, pool.run([gate, &started, &ran_to_end] {
    started = true;
    gate.wait();
    ran_to_end = true;
    return 1;
  }));
  run_ready(io);
  ASSERT_TRUE(wait_until([&] { return started.load(); }));  // unrun jobs are dropped by stop()
  h.abort();
  auto r = run_sync(io, h.join());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<TaskAborted>());
  // Released before stop(), which would otherwise wait for ever on the gate.
  release.set_value();
  pool.stop();
  // Aborting the task ended the wait, not the function: it ran on to its last line.
  EXPECT_TRUE(ran_to_end);
}

// A pool stopped, and then destroyed, from one of its own functions: the
// calling thread ends by itself without touching the pool again.
TEST(WorkerPool, StopAndDestroyFromInsideThePool) {
  asio::io_context io;
  // Repeated because the order in which the three threads wind down can differ from round to
  // round.
  for (int round = 0; round < 20; ++round) {
    auto pool = qel::test::started_pool(3);
    // The pool is captured by reference, so the function empties the test's own pointer. Its 7
    // must still reach the awaiter after the pool is gone.
    auto r = run_sync(io, pool->run([&pool] {
      pool->stop();
      pool.reset();
      return 7;
    }));
    EXPECT_EQ(r, 7);
    EXPECT_EQ(pool, nullptr);
  }
}

}  // namespace

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include "core/async_test_support.hpp"
#include "qel-core/async/cancel.hpp"
#include "qel-core/async/notify.hpp"
#include "qel-core/async/task.hpp"

namespace {

using namespace qel::core;
using namespace qel::core::testing;

asio::awaitable<int> value_after(Notify go, int v) {
  co_await go.notified();
  co_return v;
}

// Waits for a signal that, unlike a Notify permit, cannot be missed.
asio::awaitable<int> value_when(CancelToken go, int v) {
  co_await go.cancelled();
  co_return v;
}

// Sets `flag` when the coroutine frame is destroyed, however it ends.
struct SetOnExit {
  explicit SetOnExit(std::shared_ptr<std::atomic<bool>> f) : flag(std::move(f)) {}
  SetOnExit(SetOnExit&& o) noexcept : flag(std::move(o.flag)) {}
  ~SetOnExit() {
    if (flag) *flag = true;
  }
  std::shared_ptr<std::atomic<bool>> flag;
};

TEST(Task, JoinGivesTheValueOrTheTasksOwnError) {
  asio::io_context io;
  auto plain = spawn(io, []() -> asio::awaitable<int> { co_return 42; }());
  auto ok = spawn(io, []() -> asio::awaitable<qel::Result<std::string>> { co_return "up"; }());
  auto bad = spawn(io, []() -> asio::awaitable<qel::Result<std::string>> { co_return qel::fail("no route"); }());
  auto nothing = spawn(io, []() -> asio::awaitable<void> { co_return; }());

  EXPECT_EQ(run_sync(io, plain.join()), 42);
  EXPECT_EQ(run_sync(io, ok.join()), "up");
  auto r = run_sync(io, bad.join());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "no route");
  EXPECT_FALSE(r.error().is<TaskFailed>());
  EXPECT_TRUE(run_sync(io, nothing.join()).has_value());
  EXPECT_TRUE(plain.is_finished());

  // Once only.
  auto again = run_sync(io, plain.join());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "the task's result was already taken");
}

TEST(Task, ThrowingTaskIsAFailureWithItsMessage) {
  asio::io_context io;
  auto h = spawn(io, []() -> asio::awaitable<int> {
    throw std::runtime_error("adapter vanished");
    co_return 0;
  }());
  auto r = run_sync(io, h.join());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<TaskFailed>());
  EXPECT_EQ(r.error().display(), "adapter vanished");
  EXPECT_EQ(std::move(r.error()).context("the firewall task failed").display(), "the firewall task failed: adapter vanished");
}

TEST(Task, AbortCancelsAWaitingTaskAndUnwindsIt) {
  asio::io_context io;
  Notify never;
  auto exited = std::make_shared<std::atomic<bool>>(false);
  auto h = spawn(io, [](Notify n, SetOnExit guard) -> asio::awaitable<int> {
    (void)guard;
    co_await n.notified();
    co_return 1;
  }(never, SetOnExit{exited}));
  run_ready(io);
  EXPECT_FALSE(h.is_finished());
  h.abort();
  h.abort();  // idempotent
  auto r = run_sync(io, h.join());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<TaskAborted>());
  EXPECT_EQ(r.error().display(), "the task was aborted");
  EXPECT_TRUE(*exited);
}

TEST(Task, AbortBeforeTheTaskRanAndAfterItFinished) {
  asio::io_context io;
  Notify go;
  go.notify_one();  // the permit is there: only the abort can stop the task
  auto early = spawn(io, [](Notify go) -> asio::awaitable<int> {
    co_await asio::post(asio::use_awaitable);
    co_await go.notified();
    co_return 1;
  }(go));
  early.abort();  // nothing has run yet
  auto r = run_sync(io, early.join());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<TaskAborted>());
  // The aborted task did not take the permit.
  EXPECT_EQ(run_sync(io, value_after(go, 3)), 3);

  auto done = spawn(io, []() -> asio::awaitable<int> { co_return 7; }());
  run_until(io, [&] { return done.is_finished(); });
  done.abort();
  run_ready(io);
  EXPECT_EQ(run_sync(io, done.join()), 7);
}

TEST(Task, ATaskThatCatchesTheAbortKeepsItsOwnResult) {
  asio::io_context io;
  Notify never;
  auto h = spawn(io, [](Notify n) -> asio::awaitable<qel::Result<int>> {
    try {
      co_await n.notified();
    } catch (const boost::system::system_error&) {
      co_return qel::fail("stopped cleanly");
    }
    co_return 1;
  }(never));
  run_ready(io);
  h.abort();
  auto r = run_sync(io, h.join());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "stopped cleanly");
}

TEST(Task, DroppedHandleDetachesAndScopedTaskAborts) {
  asio::io_context io;
  Notify go;
  auto detached_exit = std::make_shared<std::atomic<bool>>(false);
  auto scoped_exit = std::make_shared<std::atomic<bool>>(false);
  auto body = [](Notify n, SetOnExit guard) -> asio::awaitable<void> {
    (void)guard;
    co_await n.notified();
  };
  { (void)spawn(io, body(go, SetOnExit{detached_exit})); }
  {
    ScopedTask scoped(spawn(io, body(Notify(), SetOnExit{scoped_exit})));
    run_ready(io);
  }
  EXPECT_TRUE(run_until(io, [&] { return scoped_exit->load(); }));
  EXPECT_FALSE(*detached_exit);  // still running without its handle
  go.notify_one();
  EXPECT_TRUE(run_until(io, [&] { return detached_exit->load(); }));
  // Everything is released: the context has no work left.
  io.restart();
  EXPECT_EQ(io.poll(), 0u);
}

TEST(Task, JoinerCancelledLeavesTheTaskRunning) {
  asio::io_context io;
  Notify go;
  auto h = spawn(io, value_after(go, 5));
  auto joiner = spawn(io, h.join());
  run_ready(io);
  joiner.abort();
  auto j = run_sync(io, joiner.join());
  ASSERT_FALSE(j);
  EXPECT_TRUE(j.error().is<TaskAborted>());
  go.notify_one();
  EXPECT_EQ(run_sync(io, h.join()), 5);
}

ScopedTask<void> start_child(asio::io_context& io, Notify go, std::shared_ptr<std::atomic<bool>> exited) {
  return ScopedTask(spawn(io, [](Notify n, SetOnExit guard) -> asio::awaitable<void> {
    (void)guard;
    co_await n.notified();
  }(go, SetOnExit{std::move(exited)})));
}

// Returned from a function, moved about and kept in a vector: moved-from
// tasks are empty and harmless, and each live one is aborted exactly once,
// by its last holder.
TEST(ScopedTask, MovedReturnedAndStoredInAVector) {
  asio::io_context io;
  constexpr int kTasks = 5;
  std::vector<std::shared_ptr<std::atomic<bool>>> exited;
  for (int i = 0; i < kTasks + 1; ++i) exited.push_back(std::make_shared<std::atomic<bool>>(false));
  Notify never;
  {
    std::vector<ScopedTask<void>> tasks;
    for (int i = 0; i < kTasks; ++i) tasks.push_back(start_child(io, never, exited[i]));  // grows, so moves
    run_ready(io);
    ScopedTask<void> moved = std::move(tasks[0]);
    EXPECT_TRUE(tasks[0].empty());
    EXPECT_TRUE(tasks[0].is_finished());
    tasks[0].abort();  // harmless
    auto r = run_sync(io, tasks[0].join());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<TaskAborted>());
    run_sync(io, tasks[0].stop());

    ScopedTask<void> assigned = start_child(io, never, exited[kTasks]);
    assigned = std::move(moved);  // aborts what it held
    EXPECT_TRUE(run_until(io, [&] { return exited[kTasks]->load(); }));
    for (int i = 0; i < kTasks; ++i) EXPECT_FALSE(*exited[i]);
  }
  EXPECT_TRUE(run_until(io, [&] {
    for (auto& e : exited)
      if (!*e) return false;
    return true;
  }));
  io.restart();
  EXPECT_EQ(io.poll(), 0u);
}

// stop() signals and then waits: when it returns, the child has unwound, so
// the owner may drop what the child used.
TEST(ScopedTask, StopReturnsOnlyAfterTheChildHasUnwound) {
  asio::io_context io;
  struct Owner {
    int members_in_use = 0;
    std::optional<ScopedTask<void>> child;
  };
  Owner owner;
  Notify never;
  owner.child.emplace(spawn(io, [](Owner& o, Notify n) -> asio::awaitable<void> {
    ++o.members_in_use;
    try {
      co_await n.notified();
    } catch (...) {
      --o.members_in_use;  // the child's clean-up still touches its owner
      throw;
    }
  }(owner, never)));
  run_ready(io);
  EXPECT_EQ(owner.members_in_use, 1);
  run_sync(io, owner.child->stop());
  EXPECT_EQ(owner.members_in_use, 0);
  EXPECT_TRUE(owner.child->is_finished());
  // The result is still there for join().
  auto r = run_sync(io, owner.child->join());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<TaskAborted>());

  // stop() on a task that already finished returns at once.
  ScopedTask done(spawn(io, []() -> asio::awaitable<int> { co_return 1; }()));
  run_sync(io, done.stop());
  EXPECT_EQ(run_sync(io, done.join()), 1);
}

TEST(Task, AbortHalfOfManyTasksAcrossThreads) {
  constexpr int kTasks = 200;
  CancelToken go;
  std::atomic<int> joined_ok{0}, joined_aborted{0}, joins_done{0};
  {
    ThreadedIo io(4);
    std::vector<JoinHandle<int>> handles;  // must not outlive the context
    for (int i = 0; i < kTasks; ++i) handles.push_back(spawn(io.io(), value_when(go, i)));
    for (int i = 0; i < kTasks; i += 2) handles[i].abort();
    for (int i = 0; i < kTasks; ++i) {
      asio::co_spawn(asio::make_strand(io.io()),
                     [](JoinHandle<int> h, int i, std::atomic<int>& ok, std::atomic<int>& aborted,
                        std::atomic<int>& done) -> asio::awaitable<void> {
                       auto r = co_await h.join();
                       if (r && *r == i) ++ok;
                       if (!r && r.error().is<TaskAborted>()) ++aborted;
                       ++done;
                     }(handles[i], i, joined_ok, joined_aborted, joins_done),
                     asio::detached);
    }
    // Aborted tasks finish by themselves; the others wait for the signal.
    EXPECT_TRUE(wait_until([&] { return joined_aborted.load() == kTasks / 2; }));
    EXPECT_EQ(joined_ok.load(), 0);
    go.cancel();
    EXPECT_TRUE(wait_until([&] { return joins_done.load() == kTasks; }));
  }
  EXPECT_EQ(joined_ok.load(), kTasks / 2);
  EXPECT_EQ(joined_aborted.load(), kTasks / 2);
}

// Children started from a task's executor share its strand: on a context run
// by several threads they never overlap with it or with each other, and
// strand_for() hands that same strand back (a new one for a bare context).
TEST(Task, ChildrenOfATaskShareItsStrand) {
  constexpr int kChildren = 16, kSteps = 50;
  std::atomic<int> active{0}, overlaps{0}, finished{0};
  std::atomic<bool> same_strand{false}, fresh_for_context{false};
  auto step = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kSteps; ++i) {
      if (active.fetch_add(1) != 0) ++overlaps;
      // Give another thread the chance to enter while this one is inside.
      for (int spin = 0; spin < 200; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
      active.fetch_sub(1);
      auto ex = co_await asio::this_coro::executor;
      co_await asio::post(ex, asio::use_awaitable);
    }
    ++finished;
  };
  {
    ThreadedIo io(4);
    auto parent = [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      same_strand = strand_for(ex) == ex;
      fresh_for_context = strand_for(asio::any_io_executor(io.io().get_executor())) != ex;
      std::vector<JoinHandle<void>> children;
      for (int i = 0; i < kChildren; ++i) children.push_back(spawn(ex, step()));
      co_await step();
      for (auto& c : children) (void)co_await c.join();
    };
    auto task = spawn(io.io(), parent());
    EXPECT_TRUE(wait_until([&] { return task.is_finished(); }));
  }
  EXPECT_EQ(finished.load(), kChildren + 1);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_TRUE(same_strand.load());
  EXPECT_TRUE(fresh_for_context.load());
}

}  // namespace

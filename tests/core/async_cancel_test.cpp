/*
 * Checks that cancelling a token reaches its descendants, its callbacks and the coroutines waiting
 * on it, and nothing above or beside it. The early cases look at flags and callbacks directly. The
 * middle ones run waits on a hand-driven io_context, where run_ready brings a coroutine to its
 * wait before the cancel is issued. The last two race cancel against waits and registrations on
 * other threads, where either order must give the same count.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include "core/async_test_support.hpp"
#include "qel-core/async/cancel.hpp"
#include "qel-core/async/notify.hpp"
#include "qel-core/async/task.hpp"

namespace {

using namespace qel::core;
using namespace qel::core::testing;
using namespace std::chrono_literals;

TEST(CancelToken, ParentCancelsChildrenMadeBeforeAndAfter) {
  CancelToken root;
  CancelToken before = root.child();
  CancelToken grandchild = before.child();
  CancelToken sibling = root.child();

  // Cancelling goes down the tree only: the grandchild is reached, the root and the sibling are
  // not.
  before.cancel();  // a child alone
  EXPECT_TRUE(before.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());

  root.cancel();
  root.cancel();  // idempotent
  EXPECT_TRUE(root.is_cancelled());
  EXPECT_TRUE(sibling.is_cancelled());
  // A child made from a cancelled token starts out cancelled, and so does that child's own child.
  CancelToken after = root.child();
  EXPECT_TRUE(after.is_cancelled());
  EXPECT_TRUE(after.child().is_cancelled());

  // The handle in between is gone; the grandchild still hears the root.
  CancelToken root2;
  // The middle token is a temporary that dies at the end of this statement.
  CancelToken orphan = root2.child().child();
  root2.cancel();
  EXPECT_TRUE(orphan.is_cancelled());
}

TEST(CancelToken, CopiesAreTheSameToken) {
  CancelToken a;
  CancelToken b = a;
  b.cancel();
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a == CancelToken());
}

TEST(CancelToken, CallbacksRunOnceAndDroppedOnesNever) {
  CancelToken root;
  CancelToken child = root.child();
  int on_root = 0, on_child = 0, dropped = 0;
  // The returned registration has to be kept: letting it go out of scope or calling reset takes
  // the callback off the token, as the two "dropped" callbacks show.
  auto r1 = root.on_cancel([&] { ++on_root; });
  auto r2 = child.on_cancel([&] { ++on_child; });
  {
    auto r3 = root.on_cancel([&] { ++dropped; });
  }
  auto r4 = root.on_cancel([&] { ++dropped; });
  r4.reset();

  child.cancel();
  EXPECT_EQ(on_child, 1);
  EXPECT_EQ(on_root, 0);
  root.cancel();
  root.cancel();
  // The child was cancelled before the root, so neither the root's cancel nor this repeat may run
  // its callback a second time.
  child.cancel();
  EXPECT_EQ(on_root, 1);
  EXPECT_EQ(on_child, 1);
  EXPECT_EQ(dropped, 0);

  int late = 0;
  auto r5 = root.on_cancel([&] { ++late; });  // already cancelled: runs now
  EXPECT_EQ(late, 1);
}

TEST(CancelToken, ChildOutlivedByParentAndParentByChild) {
  CancelToken child;
  {
    CancelToken parent;
    child = parent.child();
    for (int i = 0; i < 1000; ++i) (void)parent.child();  // dropped children unregister
  }
  // Losing the parent is not a cancel, and the child can still be cancelled by itself.
  EXPECT_FALSE(child.is_cancelled());
  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
}

TEST(CancelToken, CancelledWakesWaitersAndCompletesAtOnceWhenAlreadyCancelled) {
  asio::io_context io;
  CancelToken root;
  CancelToken child = root.child();
  int woke = 0;
  // The child appears twice to put two waiters on one token, so with the root's waiter three must
  // wake from the single root cancel.
  for (auto* t : {&root, &child, &child}) {
    asio::co_spawn(io, [](CancelToken tok, int& woke) -> asio::awaitable<void> {
      co_await tok.cancelled();
      ++woke;
    }(*t, woke), asio::detached);
  }
  run_ready(io);
  EXPECT_EQ(woke, 0);
  root.cancel();
  EXPECT_TRUE(run_until(io, [&] { return woke == 3; }));

  // Cancel before the wait: no suspension needed.
  run_sync(io, root.child().cancelled());
}

TEST(CancelToken, WaitOnCancelledIsItselfCancellable) {
  asio::io_context io;
  CancelToken never;
  Notify go;
  // The cancelled() arm loses the race many times; each loss must unwind and
  // leave the token usable.
  auto loop = [](CancelToken tok, Notify go) -> asio::awaitable<int> {
    int wins = 0;
    for (int i = 0; i < 200; ++i) {
      // The permit is stored before the race begins, so the notified arm can finish while the
      // token arm has to be cancelled.
      go.notify_one();
      auto both = race(tok.cancelled(), go.notified());
      auto r = co_await std::move(both);
      // Index 1 is the notified arm. The token is not cancelled during the loop, so all 200 rounds
      // must count.
      wins += r.index() == 1 ? 1 : 0;
    }
    co_return wins;
  };
  EXPECT_EQ(run_sync(io, loop(never, go)), 200);
  EXPECT_FALSE(never.is_cancelled());
  never.cancel();
  run_sync(io, never.cancelled());
}

TEST(CancelToken, UntilCancelledGivesTheValueOrNothingAndCancelsTheWork) {
  asio::io_context io;
  CancelToken tok;
  Notify go;
  // Cancellation arrives as a system_error thrown out of the await. It is noted in unwound and
  // rethrown, so the work ends as cancelled and does not return "done".
  auto work = [](Notify go, bool& unwound) -> asio::awaitable<std::string> {
    try {
      co_await go.notified();
    } catch (const boost::system::system_error&) {
      unwound = true;
      throw;
    }
    co_return "done";
  };

  bool unwound = false;
  // With a permit waiting, the work completes without a notification from outside.
  go.notify_one();
  auto v = run_sync(io, until_cancelled(tok, work(go, unwound)));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, "done");

  // The outer optional tells whether the handler has run, the inner one whether the work gave a
  // value. A single level could not tell "still running" from "cancelled".
  std::optional<std::optional<std::string>> out;
  asio::co_spawn(io, until_cancelled(tok, work(go, unwound)), [&](std::exception_ptr, std::optional<std::string> r) {
    out.emplace(std::move(r));
  });
  run_ready(io);
  EXPECT_FALSE(out.has_value());
  tok.cancel();
  ASSERT_TRUE(run_until(io, [&] { return out.has_value(); }));
  EXPECT_FALSE(out->has_value());
  EXPECT_TRUE(unwound);

  // Already cancelled: the work is not started at all.
  bool started = false;
  // An awaitable's body does not run until it is awaited, so calling probe leaves the flag false
  // and only a real start would set it.
  auto probe = [](bool& started) -> asio::awaitable<int> {
    started = true;
    co_return 1;
  };
  EXPECT_FALSE(run_sync(io, until_cancelled(tok, probe(started))).has_value());
  EXPECT_FALSE(started);
}

TEST(CancelToken, CancelFromAnotherThreadWakesWaitersOnManyThreads) {
  constexpr int kWaiters = 64;
  std::atomic<int> woke{0};
  CancelToken root;
  {
    ThreadedIo io(4);
    for (int i = 0; i < kWaiters; ++i) {
      // Odd waiters sit on a child, even ones on a grandchild whose parent handle is already gone:
      // 32 of each.
      CancelToken t = (i % 2) ? root.child() : root.child().child();
      asio::co_spawn(asio::make_strand(io.io()), [](CancelToken t, std::atomic<int>& woke) -> asio::awaitable<void> {
        co_await t.cancelled();
        ++woke;
      }(t, woke), asio::detached);
    }
    // The cancel may come before some coroutines have reached their wait. Those must complete at
    // once, the others must be woken, and both kinds are counted.
    std::thread canceller([root] { root.cancel(); });
    canceller.join();
    EXPECT_TRUE(wait_until([&] { return woke.load() == kWaiters; }));
  }
  EXPECT_EQ(woke.load(), kWaiters);
}

TEST(CancelToken, ConcurrentCancelAndRegistrationRunEachCallbackOnce) {
  for (int round = 0; round < 50; ++round) {
    CancelToken root;
    std::atomic<int> runs{0};
    // Holds all 200 registrations until the round ends; one dropped before the cancel would lose
    // its callback and lower the count.
    std::vector<CancelRegistration> regs(200);
    std::thread adder([&] {
      for (auto& r : regs) r = root.on_cancel([&] { ++runs; });
    });
    // Runs alongside the adder so that over 50 rounds the cancel can fall at different points of
    // the registration loop.
    std::thread canceller([&] { root.cancel(); });
    adder.join();
    canceller.join();
    // Registered before the cancel: run by it; after: run at registration.
    EXPECT_EQ(runs.load(), 200);
  }
}

}  // namespace

// race(), with_timeout() and until_cancelled(): exactly one arm proceeds,
// and what the other would have taken stays where it was.

#include <chrono>
#include <functional>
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
#include <boost/system/system_error.hpp>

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

namespace {

using namespace qel::core;
using namespace qel::core::testing;
using namespace std::chrono_literals;

// go is taken by value, and a notify_one() on the caller's Notify still reaches it, because copies
// share one state. A permit given before the call is kept, so the wait then ends at once.
asio::awaitable<int> value_after(Notify go, int v) {
  co_await go.notified();
  co_return v;
}

TEST(Race, FirstToFinishWinsAndTheLoserIsCancelled) {
  asio::io_context io;
  Notify a, b;
  bool loser_unwound = false;
  // Notes whether the wait ended with operation_aborted, then rethrows so that the cancellation
  // goes on unwinding. The flag stays false if the arm is dropped before it starts.
  auto watched = [](Notify n, bool& unwound) -> asio::awaitable<std::string> {
    try {
      co_await n.notified();
    } catch (const boost::system::system_error& e) {
      unwound = e.code() == asio::error::operation_aborted;
      throw;
    }
    co_return "loser";
  };
  b.notify_one();
  auto r = run_sync(io, race(watched(a, loser_unwound), value_after(b, 2)));
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r), 2);
  // Read straight after run_sync(), so the loser has to be unwound before the race hands over its
  // result.
  EXPECT_TRUE(loser_unwound);

  // The loser's notification is still there for others: it took none.
  a.notify_one();
  EXPECT_EQ(run_sync(io, value_after(a, 9)), 9);
}

TEST(Race, WinnerThatThrowsIsRethrownAndVoidArmsWork) {
  asio::io_context io;
  Notify never;
  auto thrower = []() -> asio::awaitable<int> {
    throw std::runtime_error("boom");
    // Not reached, but it makes the lambda a coroutine; without it the exception would leave the
    // call to thrower() itself and race() would not get it.
    co_return 0;
  };
  EXPECT_THROW(run_sync(io, race(thrower(), never.notified())), std::runtime_error);

  Notify go;
  go.notify_one();
  auto r = run_sync(io, race(never.notified(), go.notified()));
  EXPECT_EQ(r.index(), 1u);
}

TEST(Race, CancellingTheRaceCancelsBothArms) {
  asio::io_context io;
  Notify n1, n2;
  auto h = spawn(io, race(n1.notified(), n2.notified()));
  run_ready(io);
  h.abort();
  auto r = run_sync(io, h.join());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<TaskAborted>());
  // A context that ran out of work is stopped, and poll() on a stopped one returns 0 without
  // running anything. After restart() the 0 shows that no handler of either arm is left ready.
  io.restart();
  EXPECT_EQ(io.poll(), 0u);
}

// One waitable thing an arm can take from. The arms name each awaitable
// before co_await: an arm that loses before it starts is destroyed unstarted,
// and g++ 12 miscompiles that destruction for a temporary awaited inside an
// if condition. `taken()` tells afterwards
// whether the arm's value was taken; things with nothing to take (a token,
// a timer) never consume.
struct Slot {
  virtual ~Slot() = default;
  virtual std::string name() const = 0;
  virtual asio::awaitable<void> wait() = 0;
  virtual void make_ready() = 0;
  virtual bool consumes() const { return true; }
  // May use up what it looks at, as the probe, try_recv() and second join() below do, so it is to
  // be called once, after the race.
  virtual bool taken() = 0;
};

struct NotifySlot final : Slot {
  explicit NotifySlot(asio::io_context& io) : io(io) {}
  std::string name() const override { return "notify"; }
  asio::awaitable<void> wait() override { return n.notified(); }
  void make_ready() override { n.notify_one(); }
  // Finds out by waiting: a probe that finishes got the permit, so the race had left it. A probe
  // still parked is aborted and the loop run again, so that it does not stay behind as a waiter.
  bool taken() override {
    auto probe = spawn(io, n.notified());
    run_ready(io);
    bool there = probe.is_finished();
    probe.abort();
    run_ready(io);
    return !there;
  }
  asio::io_context& io;
  Notify n;
};

struct QueueRecvSlot final : Slot {
  QueueRecvSlot() : q(make_queue<int>(4)) {}
  std::string name() const override { return "queue recv"; }
  asio::awaitable<void> wait() override { return recv(q.second); }
  // Turns the received value into a plain void wait, the shape Slot needs; a closed queue becomes
  // an exception, which the tests report as a failure. rx refers into the slot, so the slot must
  // outlive the wait.
  static asio::awaitable<void> recv(QueueReceiver<int>& rx) {
    auto w = rx.recv();
    if (!co_await std::move(w)) throw std::runtime_error("closed");
  }
  void make_ready() override { EXPECT_EQ(q.first.try_send(1), TrySend::sent); }
  bool taken() override { return q.second.size() == 0; }
  std::pair<QueueSender<int>, QueueReceiver<int>> q;
};

struct QueueSendSlot final : Slot {
  // The queue's one place is filled in advance, so send() has to park until make_ready() takes the
  // 0 out.
  QueueSendSlot() : q(make_queue<int>(1)) { EXPECT_EQ(q.first.try_send(0), TrySend::sent); }
  std::string name() const override { return "queue send"; }
  asio::awaitable<void> wait() override { return send(q.first); }
  static asio::awaitable<void> send(QueueSender<int>& tx) {
    auto w = tx.send(5);
    if (!co_await std::move(w)) throw std::runtime_error("closed");
  }
  void make_ready() override { EXPECT_EQ(q.second.try_recv(), 0); }
  // With the 0 gone, a size of 1 can only be the 5 from the winning send, and a size of 0 means
  // that the send put nothing in.
  bool taken() override { return q.second.size() == 1; }
  std::pair<QueueSender<int>, QueueReceiver<int>> q;
};

struct BroadcastSlot final : Slot {
  BroadcastSlot() : b(make_broadcast<int>(4)) {}
  std::string name() const override { return "broadcast"; }
  asio::awaitable<void> wait() override { return recv(b.second); }
  static asio::awaitable<void> recv(BroadcastReceiver<int>& rx) {
    auto w = rx.recv();
    auto r = co_await std::move(w);
    if (!std::holds_alternative<int>(r)) throw std::runtime_error("not a value");
  }
  void make_ready() override { b.first.send(1); }
  bool taken() override { return !b.second.try_recv(); }
  std::pair<BroadcastSender<int>, BroadcastReceiver<int>> b;
};

struct WatchSlot final : Slot {
  WatchSlot() : w(make_watch(0)) {}
  std::string name() const override { return "watch changed"; }
  asio::awaitable<void> wait() override { return changed(w.second); }
  static asio::awaitable<void> changed(WatchReceiver<int>& rx) {
    auto w = rx.changed();
    if (!co_await std::move(w)) throw std::runtime_error("closed");
  }
  void make_ready() override { w.first.send(1); }
  // A changed() that wins marks the new value as seen; one that loses must leave has_changed()
  // true.
  bool taken() override { return !w.second.has_changed(); }
  std::pair<WatchSender<int>, WatchReceiver<int>> w;
};

struct WatchForSlot final : Slot {
  WatchForSlot() : w(make_watch(0)) {}
  std::string name() const override { return "watch wait_for"; }
  asio::awaitable<void> wait() override { return wait_one(w.second); }
  static asio::awaitable<void> wait_one(WatchReceiver<int>& rx) {
    auto w = rx.wait_for([](int v) { return v == 1; });
    if (!co_await std::move(w)) throw std::runtime_error("closed");
  }
  void make_ready() override { w.first.send(1); }
  bool taken() override { return !w.second.has_changed(); }
  std::pair<WatchSender<int>, WatchReceiver<int>> w;
};

struct JoinSlot final : Slot {
  explicit JoinSlot(asio::io_context& io) : io(io), task(spawn(io, value_after(gate, 3))) {}
  std::string name() const override { return "join"; }
  asio::awaitable<void> wait() override { return join(task); }
  static asio::awaitable<void> join(JoinHandle<int>& h) {
    auto w = h.join();
    if (!co_await std::move(w)) throw std::runtime_error("no result");
  }
  void make_ready() override { gate.notify_one(); }
  // The result can be joined once: this second join() gives 3 if the race left it, and no value if
  // the race took it.
  bool taken() override { return !run_sync(io, task.join()); }
  asio::io_context& io;
  // Must stay above task: members are initialised in the order of declaration, and task's
  // initialiser copies gate.
  Notify gate;
  JoinHandle<int> task;
};

struct TokenSlot final : Slot {
  std::string name() const override { return "cancel token"; }
  asio::awaitable<void> wait() override { return token.cancelled(); }
  void make_ready() override { token.cancel(); }
  bool consumes() const override { return false; }
  bool taken() override { return false; }
  CancelToken token;
};

struct SleepSlot final : Slot {
  std::string name() const override { return "manual sleep"; }
  // Before make_ready() elapsed is 0 and the deadline lies 1s ahead. Afterwards the clock has
  // moved by 1s and elapsed is 1s, so the deadline is now + 1s - 1s = now and the sleep is already
  // due.
  asio::awaitable<void> wait() override { return sleep_until(clock, clock.now() + 1s - elapsed); }
  void make_ready() override {
    clock.advance(1s);
    elapsed = 1s;
  }
  bool consumes() const override { return false; }
  bool taken() override { return false; }
  ManualClock clock;
  Clock::Duration elapsed{};
};

using SlotMaker = std::function<std::unique_ptr<Slot>(asio::io_context&)>;
// Makers rather than finished slots, because a slot serves one race: its value, permit or task is
// used up. Slots that spawn tasks also need the io of their own race.
const std::vector<SlotMaker>& slot_makers() {
  static const std::vector<SlotMaker> makers = {
      [](asio::io_context& io) { return std::make_unique<NotifySlot>(io); },
      [](asio::io_context&) { return std::make_unique<QueueRecvSlot>(); },
      [](asio::io_context&) { return std::make_unique<QueueSendSlot>(); },
      [](asio::io_context&) { return std::make_unique<BroadcastSlot>(); },
      [](asio::io_context&) { return std::make_unique<WatchSlot>(); },
      [](asio::io_context&) { return std::make_unique<WatchForSlot>(); },
      [](asio::io_context& io) { return std::make_unique<JoinSlot>(io); },
      [](asio::io_context&) { return std::make_unique<TokenSlot>(); },
      [](asio::io_context&) { return std::make_unique<SleepSlot>(); },
  };
  return makers;
}

enum class When { before_the_race, while_parked_first_then_second, while_parked_second_then_first };

// Both arms ready, every pair of wait kinds, three orders: one arm wins, and
// the loser's value is still there.
TEST(Race, BothArmsReadyTakeExactlyOneValueForEveryWaitKind) {
  for (When when : {When::before_the_race, When::while_parked_first_then_second, When::while_parked_second_then_first}) {
    for (const auto& make_a : slot_makers()) {
      // Nine kinds against nine, a kind with itself included, gives 81 pairs, and three orders
      // make 243 races.
      for (const auto& make_b : slot_makers()) {
        asio::io_context io;
        auto a = make_a(io);
        auto b = make_b(io);
        SCOPED_TRACE(a->name() + " vs " + b->name() + ", order " + std::to_string(static_cast<int>(when)));
        if (when == When::before_the_race) {
          a->make_ready();
          b->make_ready();
          // A joined task needs the loop to run before its result exists; without this turn the
          // join arm would not be ready yet.
          run_ready(io);
        }
        std::optional<std::size_t> winner;
        auto r = race(a->wait(), b->wait());
        asio::co_spawn(io, std::move(r), [&](std::exception_ptr e, std::variant<std::monostate, std::monostate> v) {
          EXPECT_FALSE(e);
          winner = v.index();
        });
        if (when != When::before_the_race) {
          run_ready(io);
          ASSERT_FALSE(winner.has_value());
          if (when == When::while_parked_first_then_second) {
            // Nothing runs between the two calls, so the second arm becomes ready before the first
            // has resumed, the moment at which both could take their value.
            a->make_ready();
            b->make_ready();
          } else {
            b->make_ready();
            a->make_ready();
          }
        }
        ASSERT_TRUE(run_until(io, [&] { return winner.has_value(); }));
        // The test does not fix which arm wins, only that the winner's slot is used and the
        // loser's is not. A token or timer has no value to check.
        Slot& won = *winner == 0 ? *a : *b;
        Slot& lost = *winner == 0 ? *b : *a;
        if (won.consumes()) {
          EXPECT_TRUE(won.taken()) << "the winner's value";
        }
        if (lost.consumes()) {
          EXPECT_FALSE(lost.taken()) << "the loser's value was taken";
        }
      }
    }
  }
}

// with_timeout and until_cancelled over each kind, the time-out or the
// cancel arriving in the same turn as the value, alone and nested.
TEST(Race, TimeoutAndCancelInTheSameTurnAsTheValueLoseNothing) {
  for (const auto& make : slot_makers()) {
    // Shape 0 is the time-out alone, 1 the cancel alone, and 2 the time-out nested in the cancel.
    for (int shape = 0; shape < 3; ++shape) {
      asio::io_context io;
      auto s = make(io);
      if (!s->consumes()) continue;
      SCOPED_TRACE(s->name() + ", shape " + std::to_string(shape));
      ManualClock clock;
      CancelToken token;
      std::optional<bool> got_value;
      auto done = [&](std::exception_ptr e, bool v) {
        EXPECT_FALSE(e);
        got_value = v;
      };
      if (shape == 0) {
        // State comes in through parameters, which the coroutine frame keeps; captures would live
        // in the temporary lambda, gone once this statement ends while the coroutine is still to
        // run.
        asio::co_spawn(io, [](Slot& s, ManualClock& clock) -> asio::awaitable<bool> {
          auto w = with_timeout(clock, 1s, s.wait());
          co_return (co_await std::move(w)).has_value();
        }(*s, clock), done);
      } else if (shape == 1) {
        asio::co_spawn(io, [](Slot& s, CancelToken token) -> asio::awaitable<bool> {
          auto w = until_cancelled(token, s.wait());
          co_return (co_await std::move(w)).has_value();
        }(*s, token), done);
      } else {
        asio::co_spawn(io, [](Slot& s, ManualClock& clock, CancelToken token) -> asio::awaitable<bool> {
          auto w = until_cancelled(token, with_timeout(clock, 1s, s.wait()));
          auto r = co_await std::move(w);
          co_return r.has_value() && r->has_value();
        }(*s, clock, token), done);
      }
      run_ready(io);
      ASSERT_FALSE(got_value.has_value());
      if (shape != 1) clock.advance(1s);
      if (shape != 0) token.cancel();
      s->make_ready();
      ASSERT_TRUE(run_until(io, [&] { return got_value.has_value(); }));
      // Either outcome is right as long as both sides agree: a reported value is gone from the
      // slot, and after a time-out or cancel it is still there.
      EXPECT_EQ(s->taken(), *got_value);
    }
  }
}

TEST(Race, TwoReadyNotifiesLeaveTheLosersPermitForTheNextRace) {
  asio::io_context io;
  Notify a, b;
  a.notify_one();
  b.notify_one();
  // With both ready the first arm wins. That uses a's permit, so in the next race only b can
  // finish, which gives index 1.
  EXPECT_EQ(run_sync(io, race(a.notified(), b.notified())).index(), 0u);
  // b's permit is still there: this race does not hang.
  EXPECT_EQ(run_sync(io, race(a.notified(), b.notified())).index(), 1u);
}

TEST(Race, RaceInsideAnArmClaimsTheOuterRace) {
  asio::io_context io;
  auto [tx1, rx1] = make_queue<int>(4);
  auto [tx2, rx2] = make_queue<int>(4);
  auto [tx3, rx3] = make_queue<int>(4);
  auto inner = [](QueueReceiver<int>& a, QueueReceiver<int>& b) -> asio::awaitable<int> {
    auto both = race(a.recv(), b.recv());
    auto r = co_await std::move(both);
    // get_if gives a pointer and recv() an optional, hence the two stars; the senders outlive the
    // race, so the queues are open and the optional is filled.
    co_return r.index() == 0 ? **std::get_if<0>(&r) : **std::get_if<1>(&r);
  };
  std::optional<std::variant<int, std::optional<int>>> got;
  asio::co_spawn(io, race(inner(rx1, rx2), rx3.recv()),
                 [&](std::exception_ptr e, std::variant<int, std::optional<int>> v) {
                   EXPECT_FALSE(e);
                   got = v;
                 });
  run_ready(io);
  // All three become ready in one turn: one value is taken, two stay.
  tx3.try_send(3);
  tx1.try_send(1);
  tx2.try_send(2);
  ASSERT_TRUE(run_until(io, [&] { return got.has_value(); }));
  // Three values were sent, so 2 left means that one was taken. If the inner race claimed only
  // itself, rx3 and one of rx1 or rx2 could both be drained, leaving 1.
  EXPECT_EQ(rx1.size() + rx2.size() + rx3.size(), 2u);
}

TEST(Race, WakeUpRaceApartLeavesTheEnclosingRaceUndecided) {
  struct Case {
    std::string name;
    bool apart;
    bool cancel_ends_it;
  };
  const Case cases[] = {{"race_apart", true, true}, {"plain race", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ManualClock clock;
    Notify wake;
    CancelToken token;
    int woken = 0;
    // Loops on a wake-up, as a retry or hop schedule does.
    auto helper = [&]() -> asio::awaitable<int> {
      for (;;) {
        if (c.apart) {
          auto r = race_apart(wake.notified(), sleep_for(clock, std::chrono::hours(1)));
          co_await std::move(r);
        } else {
          auto r = race(wake.notified(), sleep_for(clock, std::chrono::hours(1)));
          co_await std::move(r);
        }
        ++woken;
      }
    };
    std::optional<std::optional<int>> got;
    asio::co_spawn(io, until_cancelled(token, helper()), [&](std::exception_ptr, std::optional<int> v) { got = v; });
    run_ready(io);
    wake.notify_one();
    // The clock is not advanced, so the one-hour sleep cannot be what ended the inner race; the
    // helper then parks again for its next round.
    ASSERT_TRUE(run_until(io, [&] { return woken == 1; }));
    token.cancel();
    run_ready(io);
    // With the plain race the helper's wake-up claimed the outer race, so
    // the token no longer ends it.
    EXPECT_EQ(got.has_value(), c.cancel_ends_it);
    if (got) {
      EXPECT_FALSE(*got);
    }
  }
}

}  // namespace

#pragma once
// race(): runs two awaitables, keeps the first to finish and cancels the
// other; until_cancelled() runs one until a token is cancelled (with_timeout
// is in sleep.hpp).
//
// No value is lost: exactly one arm proceeds, as one case of Go's select. The
// toolkit's waits take a value only in the waiting coroutine and only while
// it is not cancelled, and the first arm to finish claims the race and
// cancels the other at once, before anything else runs on the race's
// executor. So a loser that was woken takes nothing, and a loser that had not
// started never starts. A race run as an arm of another race (with_timeout
// inside until_cancelled, say) claims the outer one too. An arm made of
// several steps is safe up to its first toolkit take; what it holds when it
// is cancelled later is its own to give back. Results of other operations
// (an Asio socket read, say) completing in a losing arm are dropped.
//
// An arm that lost before it started is destroyed unstarted. g++ 12
// miscompiles that destruction for a coroutine whose first co_await awaits a
// temporary inside an if condition (`if (!co_await rx.recv())`): name the
// awaitable first, as for every co_await.
//
// The arms run on the race's executor, which must not run them in parallel:
// in an io_context run by several threads, race on a strand (spawned tasks
// are).

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "qel-core/async/cancel.hpp"

namespace qel::core {

namespace asio = boost::asio;

// What race() yields for an arm of type T (void arms yield std::monostate).
template <class T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

class RaceCore;

// The executor a race's arms run on: the race's own executor, marked with the
// arm, so a race started inside an arm can find the race it belongs to.
class ArmExecutor {
 public:
  ArmExecutor(asio::any_io_executor inner, std::shared_ptr<RaceCore> race, int arm) noexcept
      : inner_(std::move(inner)), race_(std::move(race)), arm_(arm) {}
  const asio::any_io_executor& inner() const noexcept { return inner_; }
  const std::shared_ptr<RaceCore>& race() const noexcept { return race_; }
  int arm() const noexcept { return arm_; }

  template <class P>
    requires asio::can_query<const asio::any_io_executor&, const P&>::value
  decltype(auto) query(const P& p) const {
    return asio::query(inner_, p);
  }
  template <class P>
    requires asio::can_require<const asio::any_io_executor&, const P&>::value
  ArmExecutor require(const P& p) const {
    return ArmExecutor(asio::any_io_executor(asio::require(inner_, p)), race_, arm_);
  }
  template <class P>
    requires asio::can_prefer<const asio::any_io_executor&, const P&>::value
  ArmExecutor prefer(const P& p) const {
    return ArmExecutor(asio::any_io_executor(asio::prefer(inner_, p)), race_, arm_);
  }
  template <class F>
  void execute(F&& f) const {
    inner_.execute(std::forward<F>(f));
  }
  friend bool operator==(const ArmExecutor& a, const ArmExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.race_ == b.race_ && a.arm_ == b.arm_;
  }
  friend bool operator!=(const ArmExecutor& a, const ArmExecutor& b) noexcept { return !(a == b); }

 private:
  asio::any_io_executor inner_;
  std::shared_ptr<RaceCore> race_;
  int arm_;
};

// `ex` with any race arm marking taken off.
asio::any_io_executor plain_executor(const asio::any_io_executor& ex);

// One race's shared state. Used on the race's executor only, apart from the
// winner, which a lock guards.
class RaceCore {
 public:
  // A race awaited by a coroutine running on `ex` with `cs`.
  static std::shared_ptr<RaceCore> make(const asio::any_io_executor& ex, const asio::cancellation_state& cs);

  // Starts arm `i` (0 or 1).
  static void start(const std::shared_ptr<RaceCore>& self, int i, asio::awaitable<void> arm);
  // The arm's coroutine begins: false if the race was already decided
  // against it, and it must not run.
  bool enter(int i, const asio::cancellation_slot& own);
  // Makes arm `i` the winner of this race and of every race it runs inside,
  // and cancels the arms that lost; false if another arm won first.
  bool claim(int i);
  void set_error(std::exception_ptr e) { error_ = std::move(e); }
  // The arm's coroutine ends.
  void leave(int i);
  // Waits for both arms to end, passing the awaiting coroutine's
  // cancellation on to them; then rethrows the winner's exception.
  static asio::awaitable<void> finish(std::shared_ptr<RaceCore> self);

  // Whether the coroutine whose cancellation slot is `own` is arm `i`.
  bool runs_arm(int i, const asio::cancellation_slot& own) const;

  struct Leave {
    RaceCore* core;
    int arm;
    ~Leave() { core->leave(arm); }
  };

 private:
  struct ArmDone;
  struct ReleaseSlot;

  void cancel_arm(int i, asio::cancellation_type t);

  asio::any_io_executor ex_;
  std::shared_ptr<RaceCore> parent_;
  int parent_arm_ = -1;
  int winner_ = -1;  // guarded by the claim lock
  int running_ = 2;
  bool done_[2] = {false, false};
  asio::cancellation_slot slots_[2];
  asio::cancellation_signal signals_[2];
  asio::cancellation_slot outer_;
  std::shared_ptr<void> finish_node_;
  std::exception_ptr error_;
};

template <std::size_t I, class Out, class T>
asio::awaitable<void> race_arm(asio::awaitable<T> aw, std::shared_ptr<RaceCore> core, std::unique_ptr<Out>& out) {
  RaceCore::Leave leave{core.get(), I};
  auto cs = co_await asio::this_coro::cancellation_state;
  // Not started when it lost already. Checked here rather than left to
  // co_await: g++ 12 destroys the awaitable twice when co_await throws.
  if (!core->enter(I, cs.slot()) || cs.cancelled() != asio::cancellation_type::none) co_return;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(aw);
      if (core->claim(I)) out = std::make_unique<Out>(std::in_place_index<I>);
    } else {
      auto v = co_await std::move(aw);
      if (core->claim(I)) out = std::make_unique<Out>(std::in_place_index<I>, std::move(v));
    }
  } catch (...) {
    if (core->claim(I)) core->set_error(std::current_exception());
  }
}

}  // namespace detail

// Runs both on the current executor; the first to finish wins and the other
// is cancelled and waited for. If the winner threw, race() rethrows it. If the
// race itself is cancelled, both arms are, and it throws
// boost::system::system_error(operation_aborted).
template <class A, class B>
asio::awaitable<std::variant<RaceValue<A>, RaceValue<B>>> race(asio::awaitable<A> a, asio::awaitable<B> b) {
  using Out = std::variant<RaceValue<A>, RaceValue<B>>;
  auto ex = co_await asio::this_coro::executor;
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
  auto core = detail::RaceCore::make(ex, cs);
  std::unique_ptr<Out> out;
  detail::RaceCore::start(core, 0, detail::race_arm<0, Out>(std::move(a), core, out));
  detail::RaceCore::start(core, 1, detail::race_arm<1, Out>(std::move(b), core, out));
  auto done = detail::RaceCore::finish(core);
  co_await std::move(done);
  // Both lost: the race was decided against in a race around it.
  if (!out) throw boost::system::system_error(asio::error::operation_aborted);
  co_return std::move(*out);
}

// race() for a helper that waits only to wake up (a change or a deadline)
// and loops: run in a child coroutine of its own, it decides no race its
// caller is an arm of, so an enclosing with_timeout or until_cancelled keeps
// its other arm. Cancelling the caller cancels it. What its arms take is
// not given back to an enclosing race, so use it only for wake-ups.
template <class A, class B>
asio::awaitable<std::variant<RaceValue<A>, RaceValue<B>>> race_apart(asio::awaitable<A> a, asio::awaitable<B> b) {
  auto ex = co_await asio::this_coro::executor;
  auto both = race(std::move(a), std::move(b));
  auto child = asio::co_spawn(ex, std::move(both), asio::use_awaitable);
  co_return co_await std::move(child);
}

// Runs `aw` until `token` is cancelled: its value, or nothing if the token
// was cancelled first (`aw` is then cancelled and waited for).
template <class T>
asio::awaitable<std::optional<RaceValue<T>>> until_cancelled(CancelToken token, asio::awaitable<T> aw) {
  if (token.is_cancelled()) co_return std::nullopt;
  auto both = race(token.cancelled(), std::move(aw));
  auto r = co_await std::move(both);
  if (r.index() == 0) co_return std::nullopt;
  co_return std::move(std::get<1>(r));
}

}  // namespace qel::core

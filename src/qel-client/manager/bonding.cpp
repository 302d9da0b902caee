/*
 * Samples the byte total on a fixed period, lets BondingMeter judge the load, and starts or
 * cancels extra connections as it says. A batch shares one child token, whose presence also tells
 * the meter that extras are open. Closing only cancels that token; the tasks wind down on their
 * own and are joined at the latest when the path ends.
 */
#include "qel-platform/coro_warnings.hpp"

#include "qel-client/manager/bonding.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "qel-client/manager/bonded_connection.hpp"
#include "qel-client/manager/log_target.hpp"
#include "qel-client/manager/session.hpp"
#include "qel-core/async/sleep.hpp"
#include "qel-core/async/task.hpp"
#include "qel-observe/log.hpp"
#include "qel-observe/metric_registry.hpp"

namespace qel::client {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {
constexpr auto kTickPeriod = 1s;

std::uint64_t registry_byte_total() {
  const auto& m = observe::metrics();
  return m.tunnel_tx_bytes_total.get() + m.tunnel_rx_bytes_total.get();
}
}  // namespace

// Bytes times 8 over a million: 250,000 bytes in one second give 2.0, just enough for a busy tick.
// The floor on the time avoids a division by zero.
double tick_rate(std::uint64_t moved, double elapsed_seconds) {
  return static_cast<double>(moved) * 8.0 / 1'000'000.0 / std::max(elapsed_seconds, 0.001);
}

std::uint64_t whole_mbps(double rate) {
  // Written as a negation so that NaN, for which every comparison is false, also gives 0 and never
  // reaches the cast.
  if (!(rate > 0)) return 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // 2^64 as a double; anything at or past it saturates.
  if (rate >= 18446744073709551616.0) return kMax;
  return static_cast<std::uint64_t>(rate);
}

BondingTick BondingMeter::tick(std::uint64_t total, Time at, bool extras_open) {
  const std::uint64_t moved = total >= total_ ? total - total_ : 0;
  // Stored even when the total went down, so the next tick measures from the new, lower base.
  total_ = total;
  const double elapsed = at >= at_ ? std::chrono::duration<double>(at - at_).count() : 0.0;
  at_ = at;

  BondingTick out;
  out.rate = tick_rate(moved, elapsed);
  // A busy tick ends the idle run and an idle tick the busy run, so at most one counter is above
  // zero.
  if (out.rate >= kBusyMbps) {
    ++busy_ticks_;
    idle_ticks_ = 0;
  } else if (out.rate <= kIdleMbps) {
    ++idle_ticks_;
    busy_ticks_ = 0;
  } else {
    busy_ticks_ = 0;
    idle_ticks_ = 0;
  }

  // Busy runs matter only while no batch is open, idle runs only while one is. With none open,
  // rates of 2.5 and 3.0 open a batch on the second tick, while 2.5, 1.0, 3.0 do not, as the
  // middle tick resets the run.
  if (extras_open) {
    if (idle_ticks_ >= kIdleTicksToClose) {
      out.action = BondingAction::CloseExtras;
      idle_ticks_ = 0;
    }
  } else if (busy_ticks_ >= kBusyTicksToOpen) {
    out.action = BondingAction::OpenExtras;
    busy_ticks_ = 0;
  }
  return out;
}

asio::awaitable<void> bonding_controller(std::shared_ptr<SessionRecord> session, core::CancelToken token,
                                         SessionId session_id) {
  auto run = run_bonding_controller(std::move(session), std::move(token), session_id, {});
  co_await std::move(run);
}

asio::awaitable<void> run_bonding_controller(std::shared_ptr<SessionRecord> s, core::CancelToken token,
                                             SessionId session_id, BondingSources sources) {
  // The main path counts as one of the connections, so a setting of 4 means 3 extras; 0 or 1
  // leaves nothing to control.
  const std::uint64_t extra = s->connections > 1 ? s->connections - 1 : 0;
  if (extra == 0) co_return;
  if (!sources.byte_total) sources.byte_total = registry_byte_total;
  if (!sources.start_extra) sources.start_extra = bonded_connection;

  auto executor = co_await asio::this_coro::executor;
  core::Clock& clock = *s->clock;
  BondingMeter meter(sources.byte_total(), clock.now());
  // The first tick is due at once; it covers almost no time, for which tick_rate assumes at least
  // 1 ms.
  auto next_tick = clock.now();
  std::optional<core::CancelToken> extras_token;
  // Every connection started and not yet seen to end: the controller waits
  // for them before it ends, so none outlives the path.
  std::vector<core::JoinHandle<void>> started;

  for (;;) {
    auto sleeping = core::sleep_until(clock, next_tick);
    auto ticked = core::until_cancelled(token, std::move(sleeping));
    if (!co_await std::move(ticked)) break;
    const auto now = clock.now();
    // A late tick moves the schedule: no burst of catch-up ticks.
    next_tick = now + kTickPeriod;
    // Forgets tasks that have ended, so the list does not grow with each batch opened and closed.
    std::erase_if(started, [](const core::JoinHandle<void>& h) { return h.is_finished(); });

    const auto tick = meter.tick(sources.byte_total(), now, extras_token.has_value());
    if (tick.action == BondingAction::CloseExtras) {
      // Cancelled before the reset, which alone would only drop the controller's handle. The
      // tasks' join handles stay in `started`.
      extras_token->cancel();
      extras_token.reset();
      observe::log(observe::Level::Info, kManagerTarget, {}, "bonding: closing extra connections (idle)");
    } else if (tick.action == BondingAction::OpenExtras) {
      // A child token ends the batch along with the path, yet can be cancelled by itself without
      // touching the main connection.
      extras_token = token.child();
      for (std::uint64_t i = 0; i < extra; ++i)
        started.push_back(core::spawn(executor, sources.start_extra(s, next_connection_number(), *extras_token, session_id)));
      observe::log(observe::Level::Info, kManagerTarget,
                   {observe::field("extra", extra), observe::field("mbps", whole_mbps(tick.rate))},
                   "bonding: opening extra connections under load");
    }
  }

  // The path token is cancelled, and with it every batch's token.
  extras_token.reset();
  // Joined one after another; all were already told to stop, so they wind down side by side while
  // the first is awaited.
  for (auto& h : started) {
    auto joining = h.join();
    (void)co_await std::move(joining);
  }
}

}  // namespace qel::client

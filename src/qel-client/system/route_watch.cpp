/*
 * Keeps the host route to the server on whatever default route the machine has now. The watch loop
 * sleeps, takes the lock of the shared cell, asks for the default route and compares it with the
 * pin. When the two differ, or a run has been connecting for long, it replaces the host route,
 * updates the pin and raises the change counter. The cell's one permit passes from guard to guard,
 * so a bring-up that takes the same lock never sees a half-replaced pin.
 */
#include "qel-platform/coro_warnings.hpp"
#include "qel-client/system/route_watch.hpp"

#include "qel-core/async/sleep.hpp"
#include "qel-core/async/task.hpp"
#include "qel-observe/log.hpp"
#include "qel-platform/host_route.hpp"
#include "qel-platform/linux/route_batch.hpp"
#include "qel-observe/targets.hpp"

namespace qel::client {

namespace asio = boost::asio;

namespace {
}

void raise_network_change(NetworkChangeTx& tx) {
  tx.modify([](std::uint64_t& n) { ++n; });
}

// Posting the first permit is what makes the cell start unlocked; without it the first lock()
// would wait forever.
PinCell::PinCell(std::optional<PinnedRoute> route) : route_(std::move(route)) { unlock_.notify_one(); }

// Waits for the single permit and takes it; the returned guard gives it back when destroyed, so
// the guard must not outlive the cell.
asio::awaitable<PinCell::Guard> PinCell::lock() {
  auto waiting = unlock_.notified();
  co_await std::move(waiting);
  co_return Guard(*this);
}

// With ticks every 5 s from 0 s on, a run that keeps connecting gets true at 20 s and again at 40
// s. Leaving the connecting phases clears the start time but not the time of the last forced pin,
// which keeps the 20 s spacing across short connections.
bool long_reconnect_pass(RouteWatchTimes& times, bool connecting, core::Clock::SteadyTime now) {
  if (!connecting) {
    times.connecting_since.reset();
    return false;
  }
  if (!times.connecting_since) times.connecting_since = now;
  if (now - *times.connecting_since < kLongReconnect) return false;
  if (times.last_long_repin && now - *times.last_long_repin < kLongReconnect) return false;
  times.last_long_repin = now;
  return true;
}

bool route_moved(const PinnedRoute& pinned, const platform::RouteHop& current) {
  return pinned.next_hop != current.gateway || pinned.interface != current.interface;
}

bool is_connecting(const records::Phase& phase) {
  return std::holds_alternative<records::phase::Connecting>(phase) ||
         std::holds_alternative<records::phase::Reconnecting>(phase);
}

asio::awaitable<void> watch_server_route(platform::CommandRunner& runner, core::Clock& clock,
                                         std::shared_ptr<PinCell> cell, core::CancelToken token,
                                         records::StatusTx status, NetworkChangeTx network_changed) {
  {
    auto locking = cell->lock();
    auto guard = co_await std::move(locking);
    if (!guard.route()) co_return;
  }
  RouteWatchTimes times;
  auto next_tick = clock.now();
  for (;;) {
    // A late tick shifts the schedule rather than firing twice.
    auto waiting = core::until_cancelled(token, core::sleep_until(clock, next_tick));
    if (!co_await std::move(waiting)) co_return;
    auto now = clock.now();
    // A tick due at 10 s that wakes at 12 s puts the next one at 17 s, not 15 s.
    next_tick = std::max(next_tick, now) + kRouteWatchPeriod;

    bool long_pass = long_reconnect_pass(times, is_connecting(status.current().phase), now);

    // The lock is taken only after the sleep, so others can reach the cell between passes. The
    // route may have been taken out meanwhile, hence the second check.
    auto locking = cell->lock();
    auto guard = co_await std::move(locking);
    if (!guard.route()) co_return;
    PinnedRoute& pinned = *guard.route();

    auto querying = platform::query_default_route(runner, pinned.server.is_v6());
    auto current = co_await std::move(querying);
    if (!current) {
      observe::log_debug(observe::kSystemTarget, {observe::Field{"error", current.error().display()}},
                         "no default route to pin the server to");
      continue;
    }
    bool moved = route_moved(pinned, *current);
    if (!moved && !long_pass) continue;

    // The old route goes first, by its old hop. A failed removal is ignored, so the new route is
    // still tried.
    auto removing = platform::remove_host_route(runner, pinned.server, pinned.hop());
    (void)co_await std::move(removing);
    auto adding = platform::add_host_route(runner, pinned.server, *current);
    auto added = co_await std::move(adding);
    if (!added) {
      // The pin keeps naming the old route, so the next pass sees the move
      // again and retries.
      observe::log_warn(observe::kSystemTarget, {observe::Field{"error", added.error().display()}},
                        "pinning the server route again failed; trying again at the next check");
      continue;
    }
    pinned.interface = current->interface;
    pinned.next_hop = current->gateway;
    if (moved) {
      observe::log_info(observe::kSystemTarget,
                        {observe::Field{"gateway", pinned.next_hop ? pinned.next_hop->to_string() : std::string()},
                         observe::Field{"device", pinned.interface}},
                        "the network changed: route to the server moved, reconnecting");
    } else {
      observe::log_info(observe::kSystemTarget, {observe::Field{"seconds", "20"}},
                        "reconnecting for a while: route to the server pinned again");
    }
    // Raised only once the new route is in place, so a session that reconnects on this signal
    // already uses it.
    raise_network_change(network_changed);
  }
}

}  // namespace qel::client

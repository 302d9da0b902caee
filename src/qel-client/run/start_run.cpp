/*
 * Surrounds one connection run with the openings it needs in the kill switch, and closes them
 * afterwards. The firewall's present allowances are read first; if the network is held, the run's
 * hosts are resolved and the firewall widened for them, or else host routes are pinned and a watch
 * is spawned to remove them on connection. After the run, the watch is stopped, remaining routes
 * are unpinned and the allowances narrowed back, in that order. The watch and the final cleanup
 * share the routes through HostRoutes, and the cleanup never changes the run's result.
 */
#include "qel-platform/coro_warnings.hpp"

#include "qel-client/run/start_run.hpp"

#include <algorithm>
#include <mutex>

#include "qel-client/run/account_run.hpp"
#include "qel-client/system/route_pin.hpp"
#include "qel-core/async/task.hpp"
#include "qel-observe/log.hpp"

namespace qel::client {

namespace asio = boost::asio;
using observe::Field;

namespace {

// Host routes around a route-form hold; removed once, by whoever comes
// first: the connected watch or the run's end.
struct HostRoutes {
  // Guards routes, since the watch and the end of the run can both ask for them.
  std::mutex mu;
  std::vector<PinnedRoute> routes;
  // Swaps in an empty list under the lock, so a second caller receives nothing and removes
  // nothing.
  std::vector<PinnedRoute> take() {
    std::lock_guard lock(mu);
    return std::exchange(routes, {});
  }
};

asio::awaitable<void> unpin_when_connected(std::shared_ptr<platform::CommandRunner> runner,
                                           std::shared_ptr<HostRoutes> pinned,
                                           core::WatchReceiver<records::StatusSnapshot> phase) {
  auto connected = phase.wait_for(
      [](const records::StatusSnapshot& s) { return std::holds_alternative<records::phase::Connected>(s.phase); });
  auto seen = co_await std::move(connected);
  // The wait ended without a connected phase, so the routes are left for the end of the run.
  if (!seen) co_return;
  auto removing = unpin_server_route_fut(*runner, pinned->take());
  co_await std::move(removing);
}

asio::awaitable<std::vector<IpAddr>> resolve_hosts(RunHost& host, const RunTarget& target) {
  std::vector<IpAddr> out;
  if (const auto* account = std::get_if<RunTarget::Account>(&target.body)) {
    auto resolving = control_plane_addresses(host, *account->control, false);
    out = co_await std::move(resolving);
  }
  for (auto& name : hosts_to_let_past(target)) {
    // Only the IP of each answer is kept, so the port given here does not show in the result. A
    // name without answers adds nothing.
    auto resolving = resolve_remembered(host.resolve, name, 443, false);
    for (const auto& a : co_await std::move(resolving)) out.push_back(a.ip);
  }
  co_return sorted_addresses(std::move(out));
}

// The route form: a host route per address over the physical default route.
asio::awaitable<std::vector<PinnedRoute>> pin_hosts(RunHost& host, const std::vector<IpAddr>& addresses) {
  std::vector<PinnedRoute> pinned;
  for (const auto& address : addresses) {
    auto pinning = pin_server_route(*host.runner, address);
    auto route = co_await std::move(pinning);
    // One failing address is logged and skipped while the others are still pinned, so the result
    // can be shorter than the input.
    if (!route) {
      observe::log_warn(kSystemTarget, {Field{"host", address.to_string()}, Field{"error", route.error().display()}},
                        "could not let the host past the kill switch");
      continue;
    }
    pinned.push_back(std::move(*route));
  }
  observe::log_info(kSystemTarget, {observe::field("hosts", pinned.size())},
                    "hosts let past the kill switch to connect again");
  co_return pinned;
}

}  // namespace

std::vector<std::string> hosts_to_let_past(const RunTarget& target) {
  if (const auto* link = std::get_if<RunTarget::Link>(&target.body)) return {link->link.host};
  return {std::get<RunTarget::Account>(target.body).node.host};
}

std::vector<IpAddr> sorted_addresses(std::vector<IpAddr> addresses) {
  std::sort(addresses.begin(), addresses.end(), [](const IpAddr& a, const IpAddr& b) {
    // The families are separated before any bytes are compared. Within a family the order is
    // numeric: a first byte of 9 sorts before 10, which text order would reverse.
    if (a.is_v4() != b.is_v4()) return a.is_v4();
    return std::lexicographical_compare(a.octets().begin(), a.octets().end(), b.octets().begin(), b.octets().end());
  });
  // unique drops only neighbouring equals, so it relies on the sort above.
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  return addresses;
}

asio::awaitable<Result<void>> start_connect_run(RunHost& host, EnrollFn enroll, std::filesystem::path state_dir,
                                                RunTarget target, records::Options options, bool kill_switch, bool held,
                                                records::StatusTx status, SteerChannels steering,
                                                core::CancelToken stop) {
  RunRequest request{.options = connection_options_from(options),
                     .hosts = {},
                     .kill_switch = kill_switch,
                     .enrollment_path = state_dir / kEnrollmentFileName,
                     .target = std::move(target),
                     .status = status,
                     .steering = std::move(steering),
                     .stop = stop};
  // What the firewall held before the run: the holes the run opens close
  // again when it ends.
  auto reading = host.pool->run([steps = host.steps] { return steps->kill_switch().held_allowances(); });
  // Must finish before the widening below, or the run's own openings would count as held before
  // it. If the read fails, before stays empty and nothing is narrowed at the end.
  auto read = co_await std::move(reading);
  std::optional<records::Allow> before = read ? std::move(*read) : std::nullopt;

  auto pinned = std::make_shared<HostRoutes>();
  std::optional<core::JoinHandle<void>> watch;
  if (held) {
    auto resolving = resolve_hosts(host, request.target);
    auto addresses = co_await std::move(resolving);
    auto widening = host.steps->widen_for_hosts(addresses);
    auto widened = co_await std::move(widening);
    // Only Done counts as let past; an error or any other answer falls back to host routes.
    if (widened && *widened == Widening::Done) {
      observe::log_info(kSystemTarget, {observe::field("hosts", addresses.size())},
                        "hosts let past the kill switch's firewall rules to connect again");
    } else {
      if (!widened)
        observe::log_warn(kSystemTarget, {Field{"error", widened.error().display()}},
                          "could not let the hosts past the firewall rules");
      auto pinning = pin_hosts(host, addresses);
      // Stored without the lock because the watch does not exist yet. It is spawned only
      // afterwards, since a watch started earlier could take an empty list and leave these routes
      // in place.
      pinned->routes = co_await std::move(pinning);
      auto ex = co_await asio::this_coro::executor;
      watch = core::spawn(ex, unpin_when_connected(host.runner, pinned, status.subscribe()));
    }
  }

  auto running = run_connection(host, enroll, std::move(request));
  auto result = co_await std::move(running);

  if (watch) {
    // Waiting for the watch to finish keeps it from working alongside the removal below. If the
    // run never connected, take() then returns all the pinned routes; if the watch already took
    // them, it returns none.
    auto stopping = watch->stop();
    co_await std::move(stopping);
  }
  auto unpinning = unpin_server_route_fut(*host.runner, pinned->take());
  co_await std::move(unpinning);
  if (before) {
    auto narrowing = host.pool->run([steps = host.steps, allow = std::move(*before)]() mutable {
      return steps->kill_switch().narrow_to(std::move(allow));
    });
    // A failure here is only logged, so the caller still gets the run's own result.
    if (auto narrowed = co_await std::move(narrowing); !narrowed)
      observe::log_warn(kSystemTarget, {Field{"error", narrowed.error().display()}},
                        "the kill switch's rules could not be narrowed after the run");
  }
  co_return result;
}

}  // namespace qel::client

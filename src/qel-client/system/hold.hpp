#pragma once
// Holding the network while no tunnel is up: the firewall kill switch when
// it can be engaged, else a hold adapter that owns catch-all sink routes.
// Releasing lets go of the firewall form; the route form belongs to its
// hold run and ends with it.

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "qel-client/firewall/killswitch_steps.hpp"
#include "qel-records/status.hpp"
#include "qel-client/system/adapters.hpp"
#include "qel-core/async/cancel.hpp"
#include "qel-core/async/worker_pool.hpp"
#include "qel-platform/command_runner.hpp"

namespace qel::client {

// 10.255.255.254/32, fd7a:7165:6c00::2/128.
std::vector<IpNetwork> hold_addresses();
// 0.0.0.0/0, 2000::/3.
std::vector<IpNetwork> sink_routes();

inline constexpr std::string_view kNoSinkRoute = "no kill switch route could be installed";

struct HoldDeps {
  KillSwitchSteps& steps;
  core::WorkerPool& pool;
  std::shared_ptr<AdapterFactory> adapters;
  platform::CommandRunner& routes;  // runs the route batches
  // The live tunnel's allowances, if a tunnel ran, and forgetting them;
  // empty: the process-wide live-tunnel record.
  std::function<std::optional<records::Allow>()> tunnel_facts;
  std::function<void()> forget_tunnel_facts;
};

// Publishes the kill switch's phase: reconnecting, "kill switch".
void publish_kill_switch_phase(records::StatusTx& status);

// Returns once stop is cancelled and the hold is down, or earlier with an
// error when the route form cannot hold.
boost::asio::awaitable<Result<void>> hold_network(HoldDeps& deps, records::StatusTx status, core::CancelToken stop);

boost::asio::awaitable<Result<void>> release_network(HoldDeps& deps);

}  // namespace qel::client

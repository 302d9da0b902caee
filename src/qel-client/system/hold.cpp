/*
 * Keeps the host off the network while no tunnel runs. hold_network takes the first form that
 * works: a firewall kill switch already engaged, one engaged now, or a hold adapter with sink
 * routes. Either form publishes the kill-switch phase once it is in place and then waits for the
 * cancel token. The route form takes down its own routes and adapter afterwards, while the
 * firewall form stays engaged until release_network.
 */
#include "qel-platform/coro_warnings.hpp"

#include "qel-client/system/hold.hpp"

#include "qel-client/device/tunnel_facts.hpp"
#include "qel-observe/log.hpp"
#include "qel-platform/linux/route_batch.hpp"

namespace qel::client {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kFirewallHeld = "the network is held by the kill switch in the system firewall until disconnected";

asio::awaitable<Result<void>> hold_with_firewall(records::StatusTx& status, core::CancelToken& stop) {
  publish_kill_switch_phase(status);
  observe::log_warn(kSystemTarget, kFirewallHeld);
  auto waiting = stop.cancelled();
  co_await std::move(waiting);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> hold_with_routes(HoldDeps& deps, records::StatusTx& status, core::CancelToken& stop) {
  // Creating the adapter blocks, so it runs on the pool, with the job holding its own share of the
  // factory.
  auto creating = deps.pool.run([adapters = deps.adapters] { return create_hold_adapter(*adapters, hold_addresses()); });
  auto made = co_await std::move(creating);
  if (!made) co_return fail(std::move(made.error()).context("creating the tunnel device for the kill switch"));
  AdapterHandle adapter = std::move(*made);
  const std::string interface = adapter->interface_alias();

  auto adding = platform::run_route_batch(deps.routes, sink_routes(), interface, "add");
  const auto added = co_await std::move(adding);
  std::size_t installed = 0;
  for (const auto& outcome : added) {
    if (!outcome.error) {
      ++installed;
      continue;
    }
    observe::log_warn(kSystemTarget,
                      {observe::Field{"route", outcome.network.to_string()},
                       observe::Field{"error", outcome.error->display()}},
                      "installing a kill switch route failed");
  }
  // An adapter without a route holds nothing: say so instead of "held".
  if (installed == 0) {
    adapter->close();
    co_return fail(std::string(kNoSinkRoute));
  }

  publish_kill_switch_phase(status);
  observe::log_warn(kSystemTarget, "the network is held cut off by the kill switch until disconnected");
  auto waiting = stop.cancelled();
  co_await std::move(waiting);

  // The routes are deleted while the interface they name still exists. The outcomes are ignored
  // because Linux drops a device's routes together with the device.
  auto removing = platform::run_route_batch(deps.routes, sink_routes(), interface, "delete");
  (void)co_await std::move(removing);
  adapter->close();
  co_return Result<void>{};
}

}  // namespace

std::vector<IpNetwork> hold_addresses() {
  return {*IpNetwork::parse("10.255.255.254/32"), *IpNetwork::parse("fd7a:7165:6c00::2/128")};
}

// 2000::/3 is the global unicast range of IPv6, so link-local and unique local addresses stay out
// of the sink.
std::vector<IpNetwork> sink_routes() { return {*IpNetwork::parse("0.0.0.0/0"), *IpNetwork::parse("2000::/3")}; }

void publish_kill_switch_phase(records::StatusTx& status) {
  status.set_reason(records::DisconnectReason::KillSwitch);
  status.set_phase(records::phase::Reconnecting{"kill switch"});
}

asio::awaitable<Result<void>> hold_network(HoldDeps& deps, records::StatusTx status, core::CancelToken stop) {
  auto checking = deps.steps.engaged_check();
  auto engaged = co_await std::move(checking);
  // A check that fails counts as not engaged, and engaging is tried below.
  if (engaged && *engaged) {
    auto held = hold_with_firewall(status, stop);
    co_return co_await std::move(held);
  }

  records::Allow allow;
  if (auto facts = deps.tunnel_facts ? deps.tunnel_facts() : tunnel_facts()) allow = std::move(*facts);
  // No tunnel is up during a hold, so the interface of the last one gets no allowance; its other
  // allowances are kept.
  allow.tunnel_interface.reset();
  auto engaging = deps.steps.engage(std::move(allow));
  auto engaged_now = co_await std::move(engaging);
  if (engaged_now) {
    auto held = hold_with_firewall(status, stop);
    co_return co_await std::move(held);
  }
  observe::log_warn(kSystemTarget, {observe::Field{"error", engaged_now.error().display()}},
                    "the firewall kill switch could not be engaged; holding with routes");
  auto held = hold_with_routes(deps, status, stop);
  co_return co_await std::move(held);
}

asio::awaitable<Result<void>> release_network(HoldDeps& deps) {
  // The facts go first, so they are gone even when the release fails, and a hold before the next
  // tunnel starts from default allowances.
  if (deps.forget_tunnel_facts)
    deps.forget_tunnel_facts();
  else
    set_tunnel_facts(std::nullopt);
  auto releasing = deps.steps.release_if_engaged();
  co_return co_await std::move(releasing);
}

}  // namespace qel::client

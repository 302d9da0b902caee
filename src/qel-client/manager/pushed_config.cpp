/*
 * Folds the routes, name servers and MTU of a running path into the session record and carries
 * them to the host, the adapter and the uplink. Functions without a SessionRecord make the
 * decisions; those with one read it under session.mu and release the lock before they await or
 * call the adapter. Name servers depend on routes: they start only when the installed routes reach
 * all of them, so apply_name_servers may give up without effect and can be called again later.
 */
#include "qel-client/manager/pushed_config.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "qel-client/manager/log_target.hpp"
#include "qel-client/manager/session.hpp"
#include "qel-core/async/task.hpp"
#include "qel-core/prefix_set.hpp"
#include "qel-observe/log.hpp"
#include "qel-observe/metric_registry.hpp"

namespace qel::client {

namespace asio = boost::asio;

std::vector<IpNetwork> filter_pushed_routes(std::span<const IpNetwork> pushed, std::span<const IpNetwork> allowed) {
  std::vector<IpNetwork> kept;
  for (const auto& p : pushed) {
    // A node that carries everything pushes a prefix wider than what the
    // user let in: the allowed networks under it stay in the tunnel.
    const auto part = core::overlap_of(p, allowed);
    if (part.empty())
      observe::log_warn(kManagerTarget, {observe::field("route", p)}, "ignoring pushed route outside allowed_ips");
    for (const auto& n : part)
      if (std::ranges::find(kept, n) == kept.end()) kept.push_back(n);
  }
  return kept;
}

std::vector<IpNetwork> apply_route_op(std::vector<IpNetwork> plan, std::uint8_t op, std::span<const IpNetwork> kept) {
  switch (op) {
    // An empty kept list empties the plan here, whereas operations 1 and 2 then change nothing.
    case 0: return {kept.begin(), kept.end()};
    case 1:
      for (const auto& p : kept)
        if (std::ranges::find(plan, p) == plan.end()) plan.push_back(p);
      return plan;
    case 2:
      std::erase_if(plan, [&](const IpNetwork& p) { return std::ranges::find(kept, p) != kept.end(); });
      return plan;
    default: return plan;
  }
}

std::size_t expected_route_count(std::span<const IpNetwork> plan, std::span<const IpNetwork> excluded,
                                 std::span<const IpNetwork> extra) {
  // Extra prefixes are compared after the subtraction, so one that was excluded from the plan
  // still counts as an extra. Two planned prefixes, no exclusions and one new extra give 3.
  auto routes = core::subtract_prefixes(plan, excluded);
  std::size_t count = routes.size();
  for (const auto& e : extra)
    if (std::ranges::find(routes, e) == routes.end()) ++count;
  return count;
}

bool route_repair_due(std::uint64_t tick_count, std::uint32_t repair_count) {
  // Ticks 0, 5 and 10 qualify. A count of 11 still allows a repair, 12 does not.
  return tick_count % 5 == 0 && repair_count < kMaxRouteRepairs;
}

std::uint16_t path_mtu_for(std::size_t d) {
  // The guard keeps the unsigned subtraction below from wrapping. A datagram of 1205 bytes gives
  // 1200, and one of 70000 is capped at 65535.
  if (d <= 5) return 0;
  return static_cast<std::uint16_t>(std::min<std::size_t>(d - 5, std::numeric_limits<std::uint16_t>::max()));
}

std::optional<std::uint16_t> mtu_to_announce(MtuState& state, std::size_t d) {
  // The path value is stored even when nothing needs announcing. With 1280 configured, d = 1405
  // stores 1400 and offers 1280; once that is announced, d = 1300 stores 1295 and offers nothing.
  state.path = path_mtu_for(d);
  const std::uint16_t announce = state.configured ? std::min(*state.configured, *state.path) : *state.path;
  if (state.announced == announce) return std::nullopt;
  return announce;
}

std::vector<IpAddr> choose_name_servers(std::span<const IpAddr> configured,
                                        const std::optional<std::vector<IpAddr>>& node) {
  // With no configured servers the result is empty, so servers named by the node alone are not
  // used.
  if (node && !node->empty() && !configured.empty()) return *node;
  return {configured.begin(), configured.end()};
}

asio::awaitable<void> handle_route(SessionRecord& session, const core::ROUTE& route) {
  // Removals are filtered too, so a wide prefix pushed for removal expands to the same allowed
  // networks that its addition put into the plan.
  auto kept = filter_pushed_routes(route.routes, session.allowed_networks);
  std::vector<IpNetwork> plan;
  {
    std::lock_guard lock(session.mu);
    plan = session.route_plan;
  }
  plan = apply_route_op(std::move(plan), route.op, kept);
  co_await session.host->apply_route_batch(plan, session);
  // The lock is taken anew because it must not be held across the await above. The plan is stored
  // only after the batch has run.
  std::lock_guard lock(session.mu);
  if (session.copy) session.copy->routes = plan;
  session.route_plan = std::move(plan);
}

void handle_dns(SessionRecord& session, const core::DNS& dns, const asio::any_io_executor& ex) {
  observe::log_info(kManagerTarget, {observe::Field{"servers", fmt::format("{}", fmt::join(dns.servers, ","))}},
                    "the server names its resolver");
  {
    // Stored even if the servers cannot be used yet, so a later apply_name_servers call can pick
    // them up.
    std::lock_guard lock(session.mu);
    session.node_name_servers = dns.servers;
  }
  apply_name_servers(session, ex);
}

void apply_mtu(SessionRecord& session, const MtuState& state, std::size_t d) {
  const auto effective = core::effective_mtu(state.rule_inputs());
  if (!effective) return;
  // Set on every call with a known MTU, because d can change while the effective MTU stays the
  // same.
  session.uplink_limits.set(*effective,
                            static_cast<std::uint32_t>(std::min<std::size_t>(d, std::numeric_limits<std::uint32_t>::max())));

  bool changed = false;
  std::optional<std::uint16_t> adapter_value;
  {
    std::lock_guard lock(session.mu);
    if (session.copy) session.copy->mtu = MtuInputs{state.configured, state.path, state.node};
    if (session.applied_mtu != effective) {
      session.applied_mtu = effective;
      changed = true;
    }
    if (!session.configured_mtu) {
      // The adapter is not set below the minimum. With an effective MTU of 1200 and a minimum of
      // 1280 the adapter gets 1280, while the uplink limit stays at 1200.
      const std::uint16_t value = std::max(*effective, session.minimum_mtu);
      if (session.adapter_mtu != value) adapter_value = value;
    }
  }

  if (changed) {
    const auto& m = observe::metrics();
    m.mtu_current.set(*effective);
    m.mtu_updates_total.inc();
    observe::log_info(kManagerTarget, {observe::field("mtu", *effective)}, "tunnel MTU updated");
    if (*effective < session.minimum_mtu)
      observe::log_warn(kManagerTarget, {observe::field("mtu", *effective), observe::field("minimum", session.minimum_mtu)},
                        "path MTU is below the minimum of a configured address family; larger packets will be dropped");
  }

  if (adapter_value && session.adapter) {
    auto set = session.adapter->set_mtu(*adapter_value);
    if (set) {
      // Recorded only on success, so after a failure the next call still sees a difference and
      // tries again.
      std::lock_guard lock(session.mu);
      session.adapter_mtu = adapter_value;
    } else {
      observe::log_warn(kManagerTarget,
                        {observe::field("mtu", *adapter_value), observe::Field{"error", set.error().display()}},
                        "setting TUN MTU failed");
    }
  }
}

namespace {
// Keeps the host integration alive for as long as the detached task runs.
asio::awaitable<bool> run_tunnel_dns(std::shared_ptr<HostIntegration> host, std::vector<IpAddr> servers) {
  co_return co_await host->apply_tunnel_dns(std::move(servers));
}
}  // namespace

void apply_name_servers(SessionRecord& session, const asio::any_io_executor& ex) {
  std::vector<IpAddr> servers;
  {
    std::lock_guard lock(session.mu);
    if (session.dns_started) return;
    servers = choose_name_servers(session.configured_name_servers, session.node_name_servers);
    if (servers.empty()) return;
    core::RouteSet reachable;
    // Extra prefixes do not count as reachability: a server covered only by one of them holds the
    // start back.
    for (const auto& r : session.installed_routes)
      if (std::ranges::find(session.extra_prefixes, r) == session.extra_prefixes.end()) reachable.insert(r);
    for (const auto& s : servers)
      if (!reachable.contains(s)) return;
    // Set only after all checks passed; an early return leaves it false, so another call can still
    // start the task.
    session.dns_started = true;
    // Under the lock: the caller may run on a pool thread, and the task can
    // finish on the loop before a handle stored afterwards is visible.
    // spawn() only posts, so the task never runs inside this lock.
    session.name_server_task.emplace(core::spawn(ex, run_tunnel_dns(session.host, std::move(servers))));
  }
}

asio::awaitable<bool> repair_routes(SessionRecord& session) {
  std::vector<IpNetwork> plan;
  {
    std::lock_guard lock(session.mu);
    const auto expected = expected_route_count(session.route_plan, session.excluded_prefixes, session.extra_prefixes);
    // Compares counts, not contents. If 3 routes are expected, 2 installed ones trigger a batch
    // with the whole plan, not just the absent route.
    if (session.installed_routes.size() >= expected) co_return false;
    plan = session.route_plan;
  }
  co_await session.host->apply_route_batch(std::move(plan), session);
  co_return true;
}

}  // namespace qel::client

#include "qel-client/firewall/filter_plan.hpp"

#include <utility>

namespace qel::client::firewall {
namespace {

constexpr std::uint8_t kIcmp = 1;
constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;
constexpr std::uint8_t kIcmpV6 = 58;

Filter permit(std::string_view name, Layer layer, std::vector<Condition> conditions) {
  return Filter{std::string(name), layer, Action::Permit, kPermitWeight, std::move(conditions)};
}

bool family_matches(Layer layer, const IpAddr& a) { return is_v6(layer) == a.is_v6(); }

// What no permit let through: the last filter of a layer, so that no packet
// is left to a chain's policy. While a table is replaced, its new chain
// runs before its drop policy applies.
Filter block(Layer layer) { return Filter{std::string(kBlockFilter), layer, Action::Block, kBlockWeight, {}}; }

// Errors about permitted flows, path-MTU discovery's among them; the
// connection tracker marks only ICMP errors as related.
Filter icmp_errors(Layer layer) {
  return permit(kIcmpErrorFilter, layer, {cond::Protocol{is_v6(layer) ? kIcmpV6 : kIcmp}, cond::Related{}});
}

void plan_host_layer(FilterPlan& plan, Layer layer, const records::Allow& allow, bool tunnel_found) {
  // The client always opens the flows to the node and the control plane:
  // what comes back from them must belong to one.
  const bool receive = !is_outbound(layer);
  plan.push_back(permit(kLoopbackFilter, layer, {cond::Loopback{}}));
  if (tunnel_found && allow.tunnel_interface)
    plan.push_back(permit(kTunnelFilter, layer, {cond::LocalInterface{*allow.tunnel_interface}}));
  if (is_v6(layer))
    plan.push_back(permit(kDhcpFilter, layer, {cond::Protocol{kUdp}, cond::LocalPort{546}, cond::RemotePort{547}}));
  else
    plan.push_back(permit(kDhcpFilter, layer, {cond::Protocol{kUdp}, cond::LocalPort{68}, cond::RemotePort{67}}));
  if (is_v6(layer))
    plan.push_back(permit(kNeighbourFilter, layer,
                          {cond::Protocol{kIcmpV6}, cond::LocalPort{133}, cond::LocalPort{134}, cond::LocalPort{135},
                           cond::LocalPort{136}}));
  plan.push_back(icmp_errors(layer));
  for (const auto& e : allow.endpoints) {
    if (!family_matches(layer, e.ip)) continue;
    plan.push_back(permit(kNodeFilter, layer,
                          {cond::RemoteAddress{e.ip}, cond::RemotePort{e.port}, cond::Protocol{kTcp},
                           cond::Protocol{kUdp}}));
    if (receive) plan.back().conditions.emplace_back(std::in_place_type<cond::Established>);
  }
  for (const auto& h : allow.hosts) {
    if (!family_matches(layer, h)) continue;
    plan.push_back(permit(kControlPlaneFilter, layer,
                          {cond::RemoteAddress{h}, cond::RemotePort{80}, cond::RemotePort{443},
                           cond::Protocol{kTcp}, cond::Protocol{kUdp}}));
    if (receive) plan.back().conditions.emplace_back(std::in_place_type<cond::Established>);
  }
  for (const auto& n : allow.local_networks)
    if (family_matches(layer, n.addr()))
      plan.push_back(permit(kLocalNetworkFilter, layer, {cond::RemoteNetwork{n.network()}}));
  plan.push_back(block(layer));
}

// Routed traffic passes into and out of the tunnel, and to a local network
// with its answers. Only answers come from a local network: a routed
// machine whose own address lies in one must not reach the rest that way.
// A family's two routed layers share one chain, routed in after routed
// out: the block closes the routed-in layer, after the family's permits of
// both.
void plan_routed_layer(FilterPlan& plan, Layer layer, const records::Allow& allow, bool tunnel_found) {
  if (tunnel_found && allow.tunnel_interface)
    plan.push_back(permit(kTunnelFilter, layer, {cond::LocalInterface{*allow.tunnel_interface}}));
  if (is_outbound(layer)) plan.push_back(icmp_errors(layer));
  for (const auto& n : allow.local_networks) {
    if (!family_matches(layer, n.addr())) continue;
    plan.push_back(permit(kLocalNetworkFilter, layer, {cond::RemoteNetwork{n.network()}}));
    if (!is_outbound(layer)) plan.back().conditions.emplace_back(std::in_place_type<cond::Reply>);
  }
  if (!is_outbound(layer)) plan.push_back(block(layer));
}

}  // namespace

FilterPlan plan_filters(const records::Allow& allow, bool tunnel_found) {
  FilterPlan plan;
  for (const Layer layer : kLayers) {
    if (is_routed(layer))
      plan_routed_layer(plan, layer, allow, tunnel_found);
    else
      plan_host_layer(plan, layer, allow, tunnel_found);
  }
  return plan;
}

}  // namespace qel::client::firewall

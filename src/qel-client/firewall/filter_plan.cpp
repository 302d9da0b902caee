#include "qel-client/firewall/filter_plan.hpp"

namespace qel::client::firewall {
namespace {

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;
constexpr std::uint8_t kIcmpV6 = 58;

Filter permit(std::string_view name, Layer layer, std::vector<Condition> conditions) {
  return Filter{std::string(name), layer, Action::Permit, kPermitWeight, std::move(conditions)};
}

bool family_matches(Layer layer, const IpAddr& a) { return is_v6(layer) == a.is_v6(); }

}  // namespace

FilterPlan plan_filters(const Allow& allow, bool tunnel_found) {
  FilterPlan plan;
  for (const Layer layer : kLayers) {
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
    for (const auto& e : allow.endpoints)
      if (family_matches(layer, e.ip))
        plan.push_back(permit(kNodeFilter, layer,
                              {cond::RemoteAddress{e.ip}, cond::RemotePort{e.port}, cond::Protocol{kTcp},
                               cond::Protocol{kUdp}}));
    for (const auto& h : allow.hosts)
      if (family_matches(layer, h))
        plan.push_back(permit(kControlPlaneFilter, layer,
                              {cond::RemoteAddress{h}, cond::RemotePort{80}, cond::RemotePort{443},
                               cond::Protocol{kTcp}, cond::Protocol{kUdp}}));
    for (const auto& n : allow.local_networks)
      if (family_matches(layer, n.addr()))
        plan.push_back(permit(kLocalNetworkFilter, layer, {cond::RemoteNetwork{n.network()}}));
    plan.push_back(Filter{std::string(kBlockFilter), layer, Action::Block, kBlockWeight, {}});
  }
  return plan;
}

}  // namespace qel::client::firewall

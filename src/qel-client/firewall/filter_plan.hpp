#pragma once
// The kill switch's filter set as data: what each named filter matches on
// which layer. Built before any backend is touched, so the same plan drives
// the host's firewall and the tests.
//
// Beyond the connect and receive layers of the host's own traffic, the
// plan covers traffic the host routes for others (containers, VMs): on
// Linux that is forwarded and never seen as the host's connections.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qel-records/killswitch_state.hpp"
#include "qel-core/ip.hpp"

namespace qel::client::firewall {

inline constexpr std::string_view kLoopbackFilter = "QEL kill switch: loopback";
inline constexpr std::string_view kTunnelFilter = "QEL kill switch: tunnel";
inline constexpr std::string_view kDhcpFilter = "QEL kill switch: DHCP";
inline constexpr std::string_view kNeighbourFilter = "QEL kill switch: neighbour discovery";
inline constexpr std::string_view kIcmpErrorFilter = "QEL kill switch: ICMP errors";
inline constexpr std::string_view kNodeFilter = "QEL kill switch: node";
inline constexpr std::string_view kControlPlaneFilter = "QEL kill switch: control plane";
inline constexpr std::string_view kLocalNetworkFilter = "QEL kill switch: local network";
inline constexpr std::string_view kBlockFilter = "QEL kill switch: block";

// Connections the host makes (connect) or accepts (receive), and traffic
// it routes toward the remote side (routed out: remote = destination,
// interface = the one it leaves by) or from it (routed in: remote = source,
// interface = the one it came in by), per family.
enum class Layer : std::uint8_t {
  ConnectV4 = 0,
  ConnectV6 = 1,
  ReceiveV4 = 2,
  ReceiveV6 = 3,
  RoutedOutV4 = 4,
  RoutedOutV6 = 5,
  RoutedInV4 = 6,
  RoutedInV6 = 7,
};
inline constexpr Layer kLayers[] = {Layer::ConnectV4,   Layer::ConnectV6,   Layer::ReceiveV4,  Layer::ReceiveV6,
                                    Layer::RoutedOutV4, Layer::RoutedOutV6, Layer::RoutedInV4, Layer::RoutedInV6};

inline bool is_v6(Layer l) { return static_cast<std::uint8_t>(l) % 2 == 1; }
inline bool is_outbound(Layer l) {
  return l == Layer::ConnectV4 || l == Layer::ConnectV6 || l == Layer::RoutedOutV4 || l == Layer::RoutedOutV6;
}
inline bool is_routed(Layer l) { return static_cast<std::uint8_t>(l) >= 4; }

enum class Action : std::uint8_t { Permit, Block };

inline constexpr std::uint8_t kPermitWeight = 15;
inline constexpr std::uint8_t kBlockWeight = 0;

namespace cond {
struct Loopback {
  friend bool operator==(const Loopback&, const Loopback&) = default;
};
// The interface the traffic uses (see Layer for routed traffic).
struct LocalInterface {
  std::string name;
  friend bool operator==(const LocalInterface&, const LocalInterface&) = default;
};
struct RemoteAddress {
  IpAddr addr;
  friend bool operator==(const RemoteAddress&, const RemoteAddress&) = default;
};
struct RemoteNetwork {
  IpNetwork network;  // host bits cleared
  friend bool operator==(const RemoteNetwork&, const RemoteNetwork&) = default;
};
struct RemotePort {
  std::uint16_t port;
  friend bool operator==(const RemotePort&, const RemotePort&) = default;
};
// On ICMP traffic this carries the ICMP type.
struct LocalPort {
  std::uint16_t port;
  friend bool operator==(const LocalPort&, const LocalPort&) = default;
};
struct Protocol {
  std::uint8_t number;
  friend bool operator==(const Protocol&, const Protocol&) = default;
};
// Part of a flow this host opened, or an error or flow related to one.
struct Established {
  friend bool operator==(const Established&, const Established&) = default;
};
// An ICMP error or other flow related to a flow that passed.
struct Related {
  friend bool operator==(const Related&, const Related&) = default;
};
// A packet answering a flow that passed the other way.
struct Reply {
  friend bool operator==(const Reply&, const Reply&) = default;
};
}  // namespace cond

// Conditions on the same field match when any does; different fields must
// all match.
using Condition = std::variant<cond::Loopback, cond::LocalInterface, cond::RemoteAddress, cond::RemoteNetwork,
                               cond::RemotePort, cond::LocalPort, cond::Protocol, cond::Established,
                               cond::Related, cond::Reply>;

struct Filter {
  std::string name;
  Layer layer;
  Action action;
  std::uint8_t weight;
  std::vector<Condition> conditions;
  friend bool operator==(const Filter&, const Filter&) = default;
};

using FilterPlan = std::vector<Filter>;

// The filters for normalized allowances, layer by layer. The tunnel filter
// is planned only when `tunnel_found` and the allowances name an interface.
// Every host layer ends with the block; the routed-in layers end with the
// block of their family's routed traffic, both ways.
FilterPlan plan_filters(const records::Allow& allow, bool tunnel_found);

}  // namespace qel::client::firewall

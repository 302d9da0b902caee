#pragma once
// Route values shared by the route builders of every backend.

#include <optional>
#include <string>
#include <vector>

#include "qel-core/decimal.hpp"
#include "qel-core/ip.hpp"

namespace qel::platform {

// How to reach a destination. The interface is the text the host's route
// tool takes for it: the decimal index for netsh, the device name for ip.
struct RouteHop {
  std::string interface;
  std::optional<IpAddr> gateway;  // absent for an on-link route

  friend bool operator==(const RouteHop&, const RouteHop&) = default;
};

// The networks actually written to a route table for one network: a
// default route is split into its two halves so it beats the host's own
// default route without replacing it; any other network loses its host bits.
std::vector<IpNetwork> normalize_prefixes(const IpNetwork& network);

using qel::parse_u32_decimal;  // numbers in tool output

}  // namespace qel::platform

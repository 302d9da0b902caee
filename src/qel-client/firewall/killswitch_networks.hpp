#pragma once
// Network arithmetic for the kill switch's allowances: aggregation into the
// fewest aligned networks, subtraction and intersection of CIDR blocks, and
// the canonical form of an Allow record.

#include <span>
#include <vector>

#include "qel-records/killswitch_state.hpp"
#include "qel-core/ip.hpp"

namespace qel::client {

// Overlapping and adjacent networks merged, each merged range written as the
// fewest aligned networks in ascending order; IPv4 first, then IPv6.
std::vector<IpNetwork> aggregate_networks(std::span<const IpNetwork> networks);

// The addresses of `network` outside every network of `excluded`, aggregated.
std::vector<IpNetwork> subtract_networks(const IpNetwork& network, std::span<const IpNetwork> excluded);

// The addresses inside a network of `a` and a network of `b`, aggregated.
std::vector<IpNetwork> intersect_networks(std::span<const IpNetwork> a, std::span<const IpNetwork> b);

// Endpoints and hosts sorted (IPv4 first) without duplicates, local networks
// aggregated; the tunnel interface is left alone.
void normalize_allow(records::Allow& allow);
// Widens `allow` by `other` (its interface, when it names one, wins), then
// normalizes.
void merge_allow(records::Allow& allow, const records::Allow& other);

}  // namespace qel::client

#pragma once
// Prefix arithmetic for the networks the tunnel carries or keeps out:
// the built-in local ranges, subtraction of prefix lists, and the route set
// that answers, per packet, whether a destination belongs to the tunnel.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "qel-core/flat_hash_set.hpp"
#include "qel-core/ip.hpp"

namespace qel::core {

// Network address of a prefix: bits beyond len cleared (len 0 gives 0;
// lengths above the family's maximum act as the maximum).
std::uint32_t network_v4(std::uint32_t addr, std::uint8_t len);
unsigned __int128 network_v6(unsigned __int128 addr, std::uint8_t len);

// Each network with its host bits cleared, in input order.
std::vector<qel::IpNetwork> without_host_bits(std::span<const qel::IpNetwork> list);

// "10.0.0.0/8" and "192.168.0.0/16", in that order.
std::vector<qel::IpNetwork> local_ranges();

// The included prefixes (in network form) with the excluded ones carved out.
// Pieces replace their prefix in place, in ascending address order; a prefix
// listed as included is never removed by an exclusion covering it; duplicates
// are dropped, keeping the first.
std::vector<qel::IpNetwork> subtract_prefixes(std::span<const qel::IpNetwork> includes,
                                              std::span<const qel::IpNetwork> excludes);

// The part of `prefix` inside the networks of `within`, in network form:
// the prefix itself when one of them holds it, else those of them it
// holds, each once, in their order. Two CIDR blocks either nest or are
// disjoint, so this is the whole overlap; empty when there is none.
std::vector<qel::IpNetwork> overlap_of(const qel::IpNetwork& prefix, std::span<const qel::IpNetwork> within);

// A set of prefixes answering longest-prefix-first whether an address is
// covered. Per family: levels in descending prefix length, each a hash set of
// the network addresses inserted with that length.
class RouteSet {
 public:
  void insert(const qel::IpNetwork& prefix);
  bool contains(const qel::IpAddr& addr) const { return match_len(addr).has_value(); }
  // The longest inserted prefix covering the address.
  std::optional<qel::IpNetwork> lookup(const qel::IpAddr& addr) const;

  bool empty() const { return v4_.empty() && v6_.empty(); }
  void clear() {
    v4_.clear();
    v6_.clear();
  }
  // Prefix lengths present, longest first.
  std::vector<std::uint8_t> lengths(qel::IpFamily family) const;

 private:
  std::optional<std::uint8_t> match_len(const qel::IpAddr& addr) const;

  // Multiplicative mixing; the set takes the low bits, so the high half of
  // the product is folded in.
  struct Hash32 {
    std::size_t operator()(std::uint32_t v) const noexcept {
      const std::uint64_t h = std::uint64_t{v} * 0x9E3779B97F4A7C15ull;
      return static_cast<std::size_t>(h ^ (h >> 32));
    }
  };
  struct Hash128 {
    std::size_t operator()(unsigned __int128 v) const noexcept {
      const auto hi = static_cast<std::uint64_t>(v >> 64);
      const auto lo = static_cast<std::uint64_t>(v);
      const std::uint64_t h = (lo ^ (hi * 0xC2B2AE3D27D4EB4Full)) * 0x9E3779B97F4A7C15ull;
      return static_cast<std::size_t>(h ^ (h >> 32));
    }
  };
  template <class Addr, class H>
  struct Level {
    std::uint8_t len;
    FlatHashSet<Addr, H> nets;
  };
  using V4Level = Level<std::uint32_t, Hash32>;
  using V6Level = Level<unsigned __int128, Hash128>;

  std::vector<V4Level> v4_;
  std::vector<V6Level> v6_;
};

}  // namespace qel::core

/*
 * Turns networks into inclusive integer ranges, merges those ranges, and cuts them back into
 * aligned CIDR blocks. IPv4 and IPv6 are handled one after the other, so their numbers are not
 * compared with each other. Subtraction and intersection leave the carving to the prefix helpers
 * in core and pass the pieces through the same aggregation, which gives their results the same
 * order and form. Merging two Allow records appends the lists and then normalizes them.
 */
#include "qel-client/firewall/killswitch_networks.hpp"

#include <algorithm>
#include <bit>

#include "qel-core/prefix_set.hpp"

namespace qel::client {
namespace {

using U128 = unsigned __int128;

// Both ends are inclusive so that the last IPv6 address fits; an end one past it would wrap to 0.
struct Range {
  U128 lo;
  U128 hi;  // inclusive
};

unsigned bits_of(IpFamily f) { return f == IpFamily::V4 ? 32 : 128; }

U128 value_of(const IpAddr& a) { return a.is_v4() ? U128{a.v4_u32()} : a.v6_u128(); }

// 128 is a case of its own because shifting a 128-bit value by 128 is undefined.
U128 all_ones(unsigned bits) { return bits == 128 ? ~U128{0} : (U128{1} << bits) - 1; }

Range range_of(const IpNetwork& n) {
  const unsigned bits = bits_of(n.family());
  const U128 host = n.prefix_len() == 0 ? all_ones(bits) : all_ones(bits - n.prefix_len());
  const U128 lo = value_of(n.addr()) & ~host & all_ones(bits);
  return {lo, lo | host};
}

// The result of make is dereferenced unchecked, so len must lie within the family's width;
// emit_range passes 0 to bits.
IpNetwork network_at(IpFamily f, U128 addr, unsigned len) {
  const IpAddr a = f == IpFamily::V4 ? IpAddr::v4(static_cast<std::uint32_t>(addr)) : IpAddr::v6(addr);
  return *IpNetwork::make(a, static_cast<std::uint8_t>(len));
}

unsigned trailing_zeros(U128 v, unsigned bits) {
  // Address 0 is aligned for every block size, so the full width is the answer.
  if (v == 0) return bits;
  const auto low = static_cast<std::uint64_t>(v);
  if (low != 0) return static_cast<unsigned>(std::countr_zero(low));
  return 64 + static_cast<unsigned>(std::countr_zero(static_cast<std::uint64_t>(v >> 64)));
}

// floor(log2(v)) for v > 0.
unsigned log2_floor(U128 v) {
  const auto high = static_cast<std::uint64_t>(v >> 64);
  if (high != 0) return 127 - static_cast<unsigned>(std::countl_zero(high));
  return 63 - static_cast<unsigned>(std::countl_zero(static_cast<std::uint64_t>(v)));
}

void emit_range(IpFamily f, Range r, std::vector<IpNetwork>& out) {
  const unsigned bits = bits_of(f);
  U128 lo = r.lo;
  for (;;) {
    // For all of IPv6 the span below would wrap to 0, which log2_floor cannot take.
    if (lo == 0 && r.hi == all_ones(bits)) {
      out.push_back(network_at(f, 0, 0));
      return;
    }
    // Largest block aligned at lo that ends at or before hi; the whole
    // family was handled above, so the span fits 128 bits.
    const U128 span = r.hi - lo + 1;
    const unsigned size_log = std::min(trailing_zeros(lo, bits), log2_floor(span));
    out.push_back(network_at(f, lo, bits - size_log));
    // The inclusive end is compared before 1 is added, so a range ending at the last IPv6 address
    // returns instead of wrapping to 0 and starting over.
    const U128 end = lo + ((U128{1} << size_log) - 1);
    if (end >= r.hi) return;
    lo = end + 1;
  }
}

void aggregate_family(IpFamily f, std::span<const IpNetwork> networks, std::vector<IpNetwork>& out) {
  std::vector<Range> ranges;
  for (const auto& n : networks)
    if (n.family() == f) ranges.push_back(range_of(n));
  if (ranges.empty()) return;
  // Sorting by start alone is enough, because the merge below keeps the larger end whatever order
  // equal starts come in.
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.lo < b.lo; });
  const U128 top = all_ones(bits_of(f));
  Range cur = ranges.front();
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    const Range& r = ranges[i];
    // Overlapping, or adjacent (cur ends right before r starts).
    if (cur.hi == top || r.lo <= cur.hi + 1) {
      cur.hi = std::max(cur.hi, r.hi);
    } else {
      emit_range(f, cur, out);
      cur = r;
    }
  }
  // The loop emits a range only when a later one starts apart from it, so the last is still
  // pending here.
  emit_range(f, cur, out);
}

}  // namespace

std::vector<IpNetwork> aggregate_networks(std::span<const IpNetwork> networks) {
  std::vector<IpNetwork> out;
  aggregate_family(IpFamily::V4, networks, out);
  aggregate_family(IpFamily::V6, networks, out);
  return out;
}

std::vector<IpNetwork> subtract_networks(const IpNetwork& network, std::span<const IpNetwork> excluded) {
  const IpNetwork piece = network.network();
  // The prefix carver keeps a listed prefix that an exclusion covers whole,
  // so that case is answered here.
  for (const auto& x : excluded)
    if (x.family() == piece.family() && x.network().contains(piece)) return {};
  const IpNetwork listed[] = {piece};
  const auto pieces = core::subtract_prefixes(listed, excluded);
  return aggregate_networks(pieces);
}

std::vector<IpNetwork> intersect_networks(std::span<const IpNetwork> a, std::span<const IpNetwork> b) {
  std::vector<IpNetwork> taken;
  for (const auto& x : a) {
    // Networks of a may overlap each other and yield the same part twice; the aggregation at the
    // end merges the copies.
    auto part = core::overlap_of(x, b);
    taken.insert(taken.end(), part.begin(), part.end());
  }
  return aggregate_networks(taken);
}

// std::unique drops only neighbouring duplicates, so each list is sorted first.
void normalize_allow(records::Allow& allow) {
  std::sort(allow.endpoints.begin(), allow.endpoints.end());
  allow.endpoints.erase(std::unique(allow.endpoints.begin(), allow.endpoints.end()), allow.endpoints.end());
  std::sort(allow.hosts.begin(), allow.hosts.end());
  allow.hosts.erase(std::unique(allow.hosts.begin(), allow.hosts.end()), allow.hosts.end());
  allow.local_networks = aggregate_networks(allow.local_networks);
}

void merge_allow(records::Allow& allow, const records::Allow& other) {
  if (other.tunnel_interface) allow.tunnel_interface = other.tunnel_interface;
  allow.endpoints.insert(allow.endpoints.end(), other.endpoints.begin(), other.endpoints.end());
  allow.hosts.insert(allow.hosts.end(), other.hosts.begin(), other.hosts.end());
  allow.local_networks.insert(allow.local_networks.end(), other.local_networks.begin(), other.local_networks.end());
  normalize_allow(allow);
}

}  // namespace qel::client

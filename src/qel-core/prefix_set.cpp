#include "qel-core/prefix_set.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

namespace qel::core {
namespace {

using U128 = unsigned __int128;

unsigned family_bits(qel::IpFamily f) { return f == qel::IpFamily::V4 ? 32 : 128; }

U128 family_all(unsigned bits) { return bits == 128 ? ~U128{0} : (U128{1} << bits) - 1; }

// Mask of the first len bits within a family of `bits` bits.
U128 prefix_mask(unsigned len, unsigned bits) {
  if (len == 0) return 0;
  return family_all(bits) & (~U128{0} << (bits - len));
}

// A prefix in network form as plain numbers; ordered by family, address,
// length, like IpNetwork.
struct Key {
  qel::IpFamily family;
  U128 addr;
  std::uint8_t len;

  unsigned bits() const { return family_bits(family); }
  U128 last() const { return addr | (family_all(bits()) & ~prefix_mask(len, bits())); }
  bool covers(const Key& x) const {
    return family == x.family && len <= x.len && (x.addr & prefix_mask(len, bits())) == addr;
  }
  friend bool operator==(const Key&, const Key&) = default;
  friend auto operator<=>(const Key& a, const Key& b) {
    if (auto c = a.family <=> b.family; c != 0) return c;
    if (a.addr != b.addr) return a.addr < b.addr ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.len <=> b.len;
  }
};

struct KeyHash {
  std::size_t operator()(const Key& k) const noexcept {
    std::uint64_t h = static_cast<std::uint64_t>(k.addr) * 0x9E3779B97F4A7C15ull;
    h ^= static_cast<std::uint64_t>(k.addr >> 64) * 0xC2B2AE3D27D4EB4Full;
    h ^= (static_cast<std::uint64_t>(k.len) << 8 | static_cast<std::uint64_t>(k.family)) * 0x165667B19E3779F9ull;
    return static_cast<std::size_t>(h ^ (h >> 31));
  }
};

Key key_of(const qel::IpNetwork& n) {
  const unsigned bits = family_bits(n.family());
  const U128 raw = n.is_v4() ? U128{n.addr().v4_u32()} : n.addr().v6_u128();
  return Key{n.family(), raw & prefix_mask(n.prefix_len(), bits), n.prefix_len()};
}

qel::IpNetwork network_of(const Key& k) {
  const qel::IpAddr a = k.family == qel::IpFamily::V4 ? qel::IpAddr::v4(static_cast<std::uint32_t>(k.addr))
                                                      : qel::IpAddr::v6(k.addr);
  return *qel::IpNetwork::make(a, k.len);
}

// The pieces of p outside x (p strictly contains x), in ascending address
// order: split into halves; a half equal to x is dropped, a half containing
// x is split again, a disjoint half is a piece.
template <class Out>
void carve(const Key& p, const Key& x, Out&& out) {
  const unsigned bits = p.bits();
  const std::uint8_t len = static_cast<std::uint8_t>(p.len + 1);
  const Key low{p.family, p.addr, len};
  const Key high{p.family, p.addr | (U128{1} << (bits - len)), len};
  for (const Key& half : {low, high}) {
    if (half == x) continue;
    if (half.covers(x))
      carve(half, x, out);
    else
      out(half);
  }
}

}  // namespace

std::uint32_t network_v4(std::uint32_t addr, std::uint8_t len) {
  if (len == 0) return 0;
  return len >= 32 ? addr : addr & (~std::uint32_t{0} << (32 - len));
}

U128 network_v6(U128 addr, std::uint8_t len) {
  if (len == 0) return 0;
  return len >= 128 ? addr : addr & (~U128{0} << (128 - len));
}

std::vector<qel::IpNetwork> local_ranges() {
  std::vector<qel::IpNetwork> out;
  for (const char* text : {"10.0.0.0/8", "192.168.0.0/16"})
    if (auto n = qel::IpNetwork::parse(text)) out.push_back(*n);
  return out;
}

// The working list is a linked list in output order, so a prefix is replaced
// by its pieces in place. An ordered index of the live entries finds, for
// each exclusion, the entries containing it (one probe per shorter length)
// and the entries inside it (one range), instead of scanning the whole list:
// a /0 minus a thousand /128s keeps over 100,000 pieces alive.
std::vector<qel::IpNetwork> subtract_prefixes(std::span<const qel::IpNetwork> includes,
                                              std::span<const qel::IpNetwork> excludes) {
  constexpr std::uint32_t kEnd = UINT32_MAX;
  struct Node {
    Key key;
    bool listed;
    bool alive;
    std::uint32_t next;
  };
  std::vector<Node> nodes;
  nodes.reserve(includes.size());
  std::set<std::pair<Key, std::uint32_t>> live;

  for (const auto& inc : includes) {
    const auto id = static_cast<std::uint32_t>(nodes.size());
    nodes.push_back(Node{key_of(inc), true, true, kEnd});
    if (id > 0) nodes[id - 1].next = id;
    live.emplace(nodes[id].key, id);
  }
  const std::uint32_t head = nodes.empty() ? kEnd : 0;

  std::vector<std::uint32_t> containing;
  for (const auto& exc : excludes) {
    const Key x = key_of(exc);

    containing.clear();
    for (unsigned len = 0; len < x.len; ++len) {
      const Key p{x.family, x.addr & prefix_mask(len, x.bits()), static_cast<std::uint8_t>(len)};
      for (auto it = live.lower_bound({p, 0}); it != live.end() && it->first == p; ++it)
        containing.push_back(it->second);
    }
    for (const std::uint32_t id : containing) {
      const Key p = nodes[id].key;  // nodes grows below
      nodes[id].alive = false;
      live.erase({p, id});
      std::uint32_t at = id;
      carve(p, x, [&](const Key& piece) {
        const auto nid = static_cast<std::uint32_t>(nodes.size());
        nodes.push_back(Node{piece, false, true, nodes[at].next});
        nodes[at].next = nid;
        at = nid;
        live.emplace(piece, nid);
      });
    }

    // Entries inside x (or equal to it) sort from (x.addr, x.len) up to the
    // last address of x; carved pieces among them go, listed ones stay.
    const U128 x_last = x.last();
    for (auto it = live.lower_bound({x, 0});
         it != live.end() && it->first.family == x.family && it->first.addr <= x_last;) {
      Node& n = nodes[it->second];
      if (!n.listed && x.covers(n.key)) {
        n.alive = false;
        it = live.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::vector<qel::IpNetwork> out;
  std::unordered_set<Key, KeyHash> seen;
  for (std::uint32_t id = head; id != kEnd; id = nodes[id].next) {
    if (nodes[id].alive && seen.insert(nodes[id].key).second) out.push_back(network_of(nodes[id].key));
  }
  return out;
}

void RouteSet::insert(const qel::IpNetwork& prefix) {
  const auto place = [](auto& levels, std::uint8_t len) -> auto& {
    auto it = std::lower_bound(levels.begin(), levels.end(), len,
                               [](const auto& level, std::uint8_t l) { return level.len > l; });
    if (it == levels.end() || it->len != len) it = levels.insert(it, {len, {}});
    return it->nets;
  };
  const std::uint8_t len = prefix.prefix_len();
  if (prefix.is_v4())
    place(v4_, len).insert(network_v4(prefix.addr().v4_u32(), len));
  else
    place(v6_, len).insert(network_v6(prefix.addr().v6_u128(), len));
}

std::optional<std::uint8_t> RouteSet::match_len(const qel::IpAddr& addr) const {
  if (addr.is_v4()) {
    const std::uint32_t a = addr.v4_u32();
    for (const auto& level : v4_)
      if (level.nets.contains(network_v4(a, level.len))) return level.len;
  } else {
    const U128 a = addr.v6_u128();
    for (const auto& level : v6_)
      if (level.nets.contains(network_v6(a, level.len))) return level.len;
  }
  return std::nullopt;
}

std::optional<qel::IpNetwork> RouteSet::lookup(const qel::IpAddr& addr) const {
  const auto len = match_len(addr);
  if (!len) return std::nullopt;
  return qel::IpNetwork::make(addr.masked(*len), *len);
}

std::vector<std::uint8_t> RouteSet::lengths(qel::IpFamily family) const {
  std::vector<std::uint8_t> out;
  if (family == qel::IpFamily::V4)
    for (const auto& l : v4_) out.push_back(l.len);
  else
    for (const auto& l : v6_) out.push_back(l.len);
  return out;
}

}  // namespace qel::core

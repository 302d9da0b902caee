#include "qel-core/prefix_set.hpp"

#include <algorithm>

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

// A prefix in network form as plain numbers.
struct Key {
  qel::IpFamily family;
  U128 addr;
  std::uint8_t len;

  unsigned bits() const { return family_bits(family); }
  // Bit `depth` (0 = most significant) of the address.
  unsigned bit(unsigned depth) const { return static_cast<unsigned>(addr >> (bits() - 1 - depth)) & 1u; }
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

constexpr std::uint32_t kNone = UINT32_MAX;

// The working list of subtract_prefixes. Entries form a linked list in
// output order, so a prefix is replaced by its pieces in place. Every live
// entry also hangs off the node of a binary trie for its prefix, so an
// exclusion x finds the entries containing it on the trie path down to x
// and the entries inside it in the subtree below x, instead of scanning the
// whole list once per exclusion (a /0 minus a thousand /128s keeps about
// 120,000 pieces alive). Each trie node counts the carved pieces at and
// below it so that subtrees without any are skipped.
class WorkList {
 public:
  // Sizes are hints: enough for one carving per exclusion. Reserving them
  // up front spares the copies of growing, and memory not reached is never
  // touched; capped so that a long list cannot ask for much in advance.
  WorkList(std::size_t entries_hint, std::size_t nodes_hint) {
    constexpr std::size_t kMaxHint = std::size_t{1} << 20;
    entries_.reserve(std::min(entries_hint, kMaxHint));
    trie_.reserve(std::min(nodes_hint, kMaxHint) + 2);
    trie_.emplace_back();  // IPv4 root
    trie_.emplace_back();  // IPv6 root
  }

  void add_included(const Key& k) {
    const std::uint32_t t = node_for(k);
    const std::uint32_t id = new_entry(k, true, t);
    if (tail_ == kNone)
      head_ = id;
    else
      entries_[tail_].next = id;
    tail_ = id;
  }

  void exclude(const Key& x) {
    // Trie path along x, as far as it exists.
    path_.assign(x.len + 1u, kNone);
    std::uint32_t n = root(x.family);
    unsigned reached = 0;
    for (;;) {
      path_[reached] = n;
      if (reached == x.len) break;
      const std::uint32_t c = trie_[n].child[x.bit(reached)];
      if (c == kNone) break;
      n = c;
      ++reached;
    }

    // Entries above x on its path strictly contain it: each is replaced by
    // its pieces outside x.
    containing_.clear();
    for (unsigned d = 0; d <= reached && d < x.len; ++d) {
      TrieNode& t = trie_[path_[d]];
      for (std::uint32_t id = t.head; id != kNone; id = entries_[id].next_here) containing_.push_back(id);
      t.head = kNone;
      t.pieces_here = 0;
    }
    if (!containing_.empty()) {
      for (unsigned d = reached; d < x.len; ++d) path_[d + 1] = child(path_[d], x.bit(d));
      reached = x.len;
      for (const std::uint32_t id : containing_) carve(id, x);
    }

    // Carved pieces inside x (or equal to it) go; listed entries stay.
    if (reached == x.len) drop_pieces_below(path_[x.len]);

    for (unsigned d = reached + 1; d-- > 0;) recount(path_[d]);
  }

  std::vector<qel::IpNetwork> result() const {
    // Entries with the same prefix share a trie node: the first in list
    // order is kept.
    std::vector<qel::IpNetwork> out;
    std::vector<bool> emitted(trie_.size(), false);
    for (std::uint32_t id = head_; id != kNone; id = entries_[id].next) {
      const Entry& e = entries_[id];
      if (!e.alive || emitted[e.node]) continue;
      emitted[e.node] = true;
      out.push_back(network_of(e.key()));
    }
    return out;
  }

 private:
  struct Entry {
    U128 addr;
    std::uint32_t next;       // output order
    std::uint32_t next_here;  // other live entries of the same trie node
    std::uint32_t node;
    qel::IpFamily family;
    std::uint8_t len;
    bool listed;
    bool alive;

    Key key() const { return Key{family, addr, len}; }
  };
  static_assert(sizeof(Entry) == 32);
  struct TrieNode {
    std::uint32_t child[2] = {kNone, kNone};
    std::uint32_t head = kNone;      // live entries with exactly this prefix
    std::uint32_t pieces_here = 0;   // of which carved pieces
    std::uint32_t pieces_below = 0;  // carved pieces here and in the subtree
  };

  static std::uint32_t root(qel::IpFamily f) { return f == qel::IpFamily::V4 ? 0 : 1; }

  std::uint32_t child(std::uint32_t n, unsigned b) {
    if (trie_[n].child[b] == kNone) {
      const auto c = static_cast<std::uint32_t>(trie_.size());
      trie_.emplace_back();
      trie_[n].child[b] = c;
    }
    return trie_[n].child[b];
  }

  std::uint32_t node_for(const Key& k) {
    std::uint32_t n = root(k.family);
    for (unsigned d = 0; d < k.len; ++d) n = child(n, k.bit(d));
    return n;
  }

  std::uint32_t new_entry(const Key& k, bool listed, std::uint32_t node) {
    const auto id = static_cast<std::uint32_t>(entries_.size());
    entries_.push_back(Entry{k.addr, kNone, trie_[node].head, node, k.family, k.len, listed, true});
    trie_[node].head = id;
    if (!listed) {
      ++trie_[node].pieces_here;
      ++trie_[node].pieces_below;
    }
    return id;
  }

  // Replaces entry id (a prefix strictly containing x, whose trie path to x
  // is in path_) by the halves split off on the way down to x, in ascending
  // address order: the halves below x's path first, shallow to deep, then
  // the halves above it, deep to shallow.
  void carve(std::uint32_t id, const Key& x) {
    entries_[id].alive = false;
    const unsigned from = entries_[id].len + 1u;
    const unsigned bits = x.bits();
    std::uint32_t at = id;
    const auto emit = [&](unsigned len) {
      const unsigned side = x.bit(len - 1) ^ 1u;
      const Key piece{x.family, (x.addr & prefix_mask(len - 1, bits)) | (U128{side} << (bits - len)),
                      static_cast<std::uint8_t>(len)};
      const std::uint32_t node = child(path_[len - 1], side);
      const std::uint32_t nid = new_entry(piece, false, node);
      entries_[nid].next = entries_[at].next;
      entries_[at].next = nid;
      at = nid;
    };
    for (unsigned len = from; len <= x.len; ++len)
      if (x.bit(len - 1) == 1) emit(len);
    for (unsigned len = x.len; len >= from; --len)
      if (x.bit(len - 1) == 0) emit(len);
  }

  void drop_pieces_below(std::uint32_t top) {
    stack_.clear();
    stack_.push_back(top);
    while (!stack_.empty()) {
      const std::uint32_t n = stack_.back();
      stack_.pop_back();
      TrieNode& t = trie_[n];
      if (t.pieces_below == 0) continue;
      if (t.pieces_here != 0) {
        std::uint32_t* link = &t.head;
        while (*link != kNone) {
          Entry& e = entries_[*link];
          if (e.listed) {
            link = &e.next_here;
          } else {
            e.alive = false;
            *link = e.next_here;
          }
        }
        t.pieces_here = 0;
      }
      t.pieces_below = 0;
      for (const std::uint32_t c : t.child)
        if (c != kNone) stack_.push_back(c);
    }
  }

  void recount(std::uint32_t n) {
    TrieNode& t = trie_[n];
    std::uint32_t below = t.pieces_here;
    for (const std::uint32_t c : t.child)
      if (c != kNone) below += trie_[c].pieces_below;
    t.pieces_below = below;
  }

  std::vector<Entry> entries_;
  std::vector<TrieNode> trie_;
  std::uint32_t head_ = kNone;
  std::uint32_t tail_ = kNone;
  std::vector<std::uint32_t> path_, containing_, stack_;
};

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

std::vector<qel::IpNetwork> without_host_bits(std::span<const qel::IpNetwork> list) {
  std::vector<qel::IpNetwork> out;
  out.reserve(list.size());
  for (const auto& n : list) out.push_back(n.network());
  return out;
}

std::vector<qel::IpNetwork> subtract_prefixes(std::span<const qel::IpNetwork> includes,
                                              std::span<const qel::IpNetwork> excludes) {
  std::size_t exclude_bits = 0, include_bits = 0;
  for (const auto& exc : excludes) exclude_bits += exc.prefix_len();
  for (const auto& inc : includes) include_bits += inc.prefix_len();
  WorkList work(includes.size() + exclude_bits, include_bits + 2 * exclude_bits);
  for (const auto& inc : includes) work.add_included(key_of(inc));
  for (const auto& exc : excludes) work.exclude(key_of(exc));
  return work.result();
}

std::vector<qel::IpNetwork> overlap_of(const qel::IpNetwork& prefix, std::span<const qel::IpNetwork> within) {
  const qel::IpNetwork p = prefix.network();
  if (std::ranges::any_of(within, [&](const qel::IpNetwork& w) { return w.contains(p); })) return {p};
  std::vector<qel::IpNetwork> held;
  for (const auto& w : within) {
    const qel::IpNetwork n = w.network();
    if (p.contains(n) && std::ranges::find(held, n) == held.end()) held.push_back(n);
  }
  return held;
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

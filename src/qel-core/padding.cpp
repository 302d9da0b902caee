/*
 * Decides how many padding bytes an outgoing packet gets. PaddingPolicy::padding_for parses the
 * packet and asks the flow memory whether it belongs to a connection that has just started; if so,
 * it draws a near-full frame length and pays for it from a token bucket. Otherwise bucket_padding
 * picks a small amount, held to a percentage of the payload counted so far. The flow memory pairs
 * a hash table with a queue in insertion order, tied together by sequence numbers.
 */
#include "qel-core/padding.hpp"

#include "qel-core/async/random.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

namespace qel::core {
namespace {

// The flow table is keyed with per-process random keys: the ports and
// addresses of new connections are chosen by remote parties, and with a
// known hash they could pick flows that all land on one probe chain of the
// table. SipHash-1-3 keeps placement unpredictable at a few nanoseconds per
// lookup.
struct SipKey {
  std::uint64_t k0;
  std::uint64_t k1;
};

// From the system source, which ends the process when it fails: a key an
// outsider could guess would undo the point of keying.
SipKey make_sip_key() {
  std::array<std::uint8_t, 16> bytes{};
  system_random().fill(bytes);
  SipKey key{};
  std::memcpy(&key.k0, bytes.data(), 8);
  std::memcpy(&key.k1, bytes.data() + 8, 8);
  return key;
}

// The static is initialized once, even with several threads, so hashes stay comparable for the
// life of the process.
const SipKey& process_key() {
  static const SipKey key = make_sip_key();
  return key;
}

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

template <std::size_t N>
std::uint64_t siphash13(const SipKey& k, const std::array<std::uint64_t, N>& words) {
  std::uint64_t v0 = k.k0 ^ 0x736f6d6570736575ull;
  std::uint64_t v1 = k.k1 ^ 0x646f72616e646f6dull;
  std::uint64_t v2 = k.k0 ^ 0x6c7967656e657261ull;
  std::uint64_t v3 = k.k1 ^ 0x7465646279746573ull;
  for (std::uint64_t m : words) {
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  // The input is whole words, so the closing block holds nothing but the length in its top byte:
  // 40 for the five words of a flow key.
  std::uint64_t b = std::uint64_t{N * 8} << 56;
  v3 ^= b;
  sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace

// A limit of 1400 gives cap 1397 and, for n = 100, low = 1397 - 174 = 1223 and span 175; r = 1000
// then picks 1223 + 125 = 1348, so 1248 bytes are added.
std::size_t padding_len(std::size_t n, std::size_t frame_limit, std::uint32_t r) {
  std::size_t cap = frame_limit >= 3 ? frame_limit - 3 : 0;
  if (n >= cap) return 0;
  std::size_t low = std::max(n, cap - cap / 8);
  std::size_t span = cap - low + 1;
  std::size_t target = low + (r % span);
  return target - n;
}

// ---- RecentPackets ----

RecentPackets::RecentPackets() { (void)process_key(); }

RecentPackets::Key RecentPackets::key_of(const FlowInfo& f) {
  Key k;
  unsigned char raw[32] = {};
  auto src = f.source.octets();
  auto dst = f.destination.octets();
  std::memcpy(raw, src.data(), src.size());
  std::memcpy(raw + 16, dst.data(), dst.size());
  std::memcpy(k.words.data(), raw, sizeof(raw));
  // An IPv4 address leaves the rest of its 16 bytes zero, so the family bits keep it apart from an
  // IPv6 address with the same bytes.
  k.words[4] = (std::uint64_t{f.source_port} << 16) | f.destination_port | (std::uint64_t{f.protocol} << 32) |
               (std::uint64_t{f.source.is_v6()} << 40) | (std::uint64_t{f.destination.is_v6()} << 41);
  return k;
}

std::size_t RecentPackets::hash_of(const Key& key) {
  return static_cast<std::size_t>(siphash13(process_key(), key.words));
}

// Stopping at the first unused slot is valid only because erase_at leaves no gap between an entry
// and its home slot.
std::size_t RecentPackets::find(const Key& key, std::size_t hash) const {
  for (std::size_t i = 0, pos = hash & (kTableSize - 1); i < kTableSize; ++i, pos = (pos + 1) & (kTableSize - 1)) {
    const Slot& s = table_[pos];
    if (!s.used) return kTableSize;
    if (s.key == key) return pos;
  }
  return kTableSize;
}

void RecentPackets::erase_at(std::size_t index) {
  // Backward-shift deletion keeps every probe chain unbroken without
  // tombstones.
  constexpr std::size_t mask = kTableSize - 1;
  table_[index].used = false;
  --map_size_;
  std::size_t hole = index;
  for (std::size_t pos = (index + 1) & mask; table_[pos].used; pos = (pos + 1) & mask) {
    // With hole 127 and pos 0, an entry whose home is 127 moves back, since a lookup would stop at
    // the hole; one whose home is 0 stays, as lookups for it start there.
    std::size_t home = table_[pos].hash & mask;
    // Move the entry into the hole when its home does not lie in (hole, pos].
    bool home_between = hole <= pos ? (home > hole && home <= pos) : (home > hole || home <= pos);
    if (!home_between) {
      table_[hole] = table_[pos];
      table_[pos].used = false;
      hole = pos;
    }
  }
}

void RecentPackets::pop_oldest() {
  const Queued& q = queue_[queue_head_];
  std::size_t at = find(q.key, q.hash);
  // The queue entry may be stale: observe can have erased the flow already, or a later SYN
  // replaced its slot under a new seq. Only the matching insertion may be erased.
  if (at != kTableSize && table_[at].seq == q.seq) erase_at(at);
  queue_head_ = (queue_head_ + 1) % kMaxQueue;
  --queue_len_;
}

void RecentPackets::set(const Key& key, std::size_t hash, PaddingClock::time_point now) {
  // Making room first leaves the same state as pushing and then popping
  // the oldest, and keeps the table at most half full.
  if (queue_len_ == kMaxQueue) pop_oldest();
  std::uint64_t seq = next_seq_++;
  std::size_t at = find(key, hash);
  if (at == kTableSize) {
    constexpr std::size_t mask = kTableSize - 1;
    at = hash & mask;
    while (table_[at].used) at = (at + 1) & mask;
    ++map_size_;
  }
  table_[at] = Slot{key, hash, now, seq, kStartCount, true};
  queue_[(queue_head_ + queue_len_) % kMaxQueue] = Queued{key, hash, now, seq};
  ++queue_len_;
}

bool RecentPackets::observe(const FlowInfo& flow, PaddingClock::time_point now) {
  while (queue_len_ > 0 && now - queue_[queue_head_].at >= kLifetime) pop_oldest();
  if (map_size_ == 0 && !flow.flow_start) return false;

  Key key = key_of(flow);
  std::size_t hash = hash_of(key);
  std::size_t at = find(key, hash);
  // A TCP SYN always restarts its flow, while a QUIC Initial for a remembered flow leaves the
  // running count and lifetime alone.
  if (flow.flow_start && (flow.protocol == 6 || at == kTableSize)) {
    set(key, hash, now);
    at = find(key, hash);
  }
  if (at == kTableSize) return false;
  Slot& s = table_[at];
  // The count before the decrement decides: 8 down to 2 keep the entry, 1 answers true a last time
  // and erases it, so the starting packet and the next seven qualify.
  std::uint8_t c = s.count;
  if (s.count > 0) --s.count;
  bool fresh = now - s.inserted < kLifetime;
  if (c > 1 && fresh) return true;
  erase_at(at);
  return fresh;
}

// ---- RateLimiter ----

bool RateLimiter::take(std::uint64_t bytes, PaddingClock::time_point now) {
  if (last_ && now > *last_) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - *last_).count();
    auto elapsed = static_cast<std::uint64_t>(us);
    std::uint64_t room = kCapacity - tokens_;
    // Comparing before multiplying keeps a long idle time from overflowing the product. An empty
    // bucket fills in 131072000000 / 16384 = 8000000 microseconds, or 8 seconds.
    if (elapsed >= room / kRefillPerMicrosecond + 1) {
      tokens_ = kCapacity;
    } else {
      tokens_ = std::min(kCapacity, tokens_ + elapsed * kRefillPerMicrosecond);
    }
  }
  last_ = now;
  // Refusing more than 131072 bytes here also keeps the next product from overflowing.
  if (bytes > kCapacity / kUnitsPerByte) return false;
  std::uint64_t cost = bytes * kUnitsPerByte;
  if (tokens_ < cost) return false;
  tokens_ -= cost;
  granted_ += bytes;
  return true;
}

// ---- PaddingPolicy ----

PaddingPolicy::PaddingPolicy(bool enabled, unsigned budget_percent)
    : enabled_(enabled && budget_percent > 0),
      budget_percent_(static_cast<std::uint8_t>(std::min<unsigned>(budget_percent, kMaxBudgetPercent))) {}

void PaddingPolicy::count(std::uint64_t payload, std::uint64_t padding) {
  payload_bytes_ += payload;
  padding_bytes_ += padding;
  // Halving both sums roughly keeps their ratio and lets older traffic weigh less.
  if (payload_bytes_ > kHalvingThreshold) {
    payload_bytes_ >>= 1;
    padding_bytes_ >>= 1;
  }
}

std::size_t bucket_padding(PaddingPolicy& policy, std::size_t n, std::size_t frame_limit, std::uint32_t r) {
  if (!policy.enabled_ || n > 1024) {
    policy.count(n, 0);
    return 0;
  }
  std::size_t bucket = 64;
  while (bucket < n) bucket <<= 1;
  std::size_t free_in_frame = frame_limit > n + 3 ? frame_limit - n - 3 : 0;
  std::size_t room = std::min(free_in_frame, bucket - n);
  std::size_t c = room == 0 ? 0 : r % (room + 1);
  // For a first packet with n = 100 and c = 10, (10 + 2) * 100 = 1200 exceeds 100 * 10 at a 10
  // percent budget, so it goes unpadded; at 12 percent it passes.
  if (c == 0 || (policy.padding_bytes_ + c + 2) * 100 > (policy.payload_bytes_ + n) * policy.budget_percent_) {
    policy.count(n, 0);
    return 0;
  }
  policy.count(n, c + 2);
  return c;
}

std::size_t PaddingPolicy::padding_for(ByteView packet, std::size_t frame_limit, std::uint32_t r,
                                       PaddingClock::time_point now) {
  std::size_t n = packet.size();
  // Packets of 65536 bytes or more always travel unpadded.
  if (enabled_ && n < 65536) {
    // observe uses up one of the flow's counted packets even when no full-size padding follows.
    if (auto flow = inspect_ip_header(packet); flow && recent_.observe(*flow, now)) {
      std::size_t p = padding_len(n, frame_limit, r);
      if (p > 0 && bucket_.take(p + 2, now)) {
        // Padding paid from the token bucket is not charged to the percentage budget, yet the
        // payload still enlarges it.
        count(n, 0);
        return p;
      }
    }
  }
  return bucket_padding(*this, n, frame_limit, r);
}

}  // namespace qel::core

#pragma once
// Padding of outgoing data frames: full-size padding for the first packets
// of new connections (paid from a token bucket) and small bucket padding
// for short packets within a byte budget.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "qel-core/bytes.hpp"
#include "qel-core/packet.hpp"

namespace qel::core {

using PaddingClock = std::chrono::steady_clock;

// Padding that fills a frame of limit L to a length drawn uniformly from the
// top eighth of what a padded frame can carry.
std::size_t padding_len(std::size_t n, std::size_t frame_limit, std::uint32_t r);

// Remembers the first packets of new connections for 2 seconds.
//
// The map is a fixed open-addressing table (it never holds more entries than
// the 64-long queue), so observing a packet never allocates.
class RecentPackets {
 public:
  static constexpr std::size_t kMaxQueue = 64;
  static constexpr std::uint8_t kStartCount = 8;
  static constexpr std::chrono::seconds kLifetime{2};

  RecentPackets();

  // Whether this packet is one of the first packets of a new connection.
  bool observe(const FlowInfo& flow, PaddingClock::time_point now);

  std::size_t size() const { return map_size_; }
  std::size_t queue_len() const { return queue_len_; }

 private:
  struct Key {
    std::array<std::uint64_t, 5> words{};
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct Slot {
    Key key;
    std::size_t hash = 0;
    PaddingClock::time_point inserted;
    std::uint64_t seq = 0;
    std::uint8_t count = 0;
    bool used = false;
  };
  struct Queued {
    Key key;
    std::size_t hash = 0;
    PaddingClock::time_point at;
    std::uint64_t seq = 0;
  };
  static constexpr std::size_t kTableSize = 128;  // a power of two, twice the queue

  static Key key_of(const FlowInfo& flow);
  static std::size_t hash_of(const Key& key);
  std::size_t find(const Key& key, std::size_t hash) const;  // kTableSize when absent
  void erase_at(std::size_t index);
  void set(const Key& key, std::size_t hash, PaddingClock::time_point now);
  void pop_oldest();

  std::array<Slot, kTableSize> table_{};
  std::array<Queued, kMaxQueue> queue_{};
  std::size_t queue_head_ = 0;
  std::size_t queue_len_ = 0;
  std::size_t map_size_ = 0;
  std::uint64_t next_seq_ = 0;
};

// Token bucket for the full-size padding of connection starts: 128 KiB,
// refilled at 16384 bytes per second, counted in millionths of a byte.
class RateLimiter {
 public:
  static constexpr std::uint64_t kCapacity = 131'072'000'000ull;
  static constexpr std::uint64_t kRefillPerMicrosecond = 16384;
  static constexpr std::uint64_t kUnitsPerByte = 1'000'000;

  bool take(std::uint64_t bytes, PaddingClock::time_point now);

  std::uint64_t tokens() const { return tokens_; }
  std::uint64_t granted() const { return granted_; }

 private:
  std::uint64_t tokens_ = kCapacity;
  std::optional<PaddingClock::time_point> last_;
  std::uint64_t granted_ = 0;
};

// Per-path padding state of the uplink.
class PaddingPolicy {
 public:
  static constexpr std::uint8_t kMaxBudgetPercent = 50;
  static constexpr std::uint64_t kHalvingThreshold = std::uint64_t{1} << 24;

  PaddingPolicy(bool enabled, unsigned budget_percent);

  // The padding for one outgoing packet of the given frame limit, with r a
  // fresh unpredictable 32-bit value: full-size padding for a connection
  // start when the bucket grants it, bucket padding otherwise.
  std::size_t padding_for(ByteView packet, std::size_t frame_limit, std::uint32_t r, PaddingClock::time_point now);

  bool enabled() const { return enabled_; }
  std::uint8_t budget_percent() const { return budget_percent_; }
  std::uint64_t payload_bytes() const { return payload_bytes_; }
  std::uint64_t padding_bytes() const { return padding_bytes_; }
  const RecentPackets& recent() const { return recent_; }
  const RateLimiter& bucket() const { return bucket_; }

 private:
  friend std::size_t bucket_padding(PaddingPolicy& policy, std::size_t n, std::size_t frame_limit, std::uint32_t r);
  void count(std::uint64_t payload, std::uint64_t padding);

  bool enabled_;
  std::uint8_t budget_percent_;
  std::uint64_t payload_bytes_ = 0;
  std::uint64_t padding_bytes_ = 0;
  RecentPackets recent_;
  RateLimiter bucket_;
};

// Small padding of a short packet up to its size bucket (64 to 1024), within
// the policy's byte budget. Counts the packet either way.
std::size_t bucket_padding(PaddingPolicy& policy, std::size_t n, std::size_t frame_limit, std::uint32_t r);

}  // namespace qel::core

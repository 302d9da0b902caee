#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <deque>
#include <map>
#include <random>
#include <tuple>

#include "core/packet_builders.hpp"
#include "qel-core/padding.hpp"

using namespace qel_test;
using namespace std::chrono_literals;
using qel::core::FlowInfo;
using qel::core::PaddingPolicy;
using qel::core::RateLimiter;
using qel::core::RecentPackets;
using Clock = std::chrono::steady_clock;

namespace {

const Clock::time_point kT0 = Clock::time_point{} + 10000s;

FlowInfo flow(std::uint16_t sport, std::uint8_t proto = 6, bool start = false) {
  FlowInfo f;
  f.source = qel::IpAddr(kA4);
  f.destination = qel::IpAddr(kB4);
  f.source_port = sport;
  f.destination_port = 443;
  f.protocol = proto;
  f.flow_start = start;
  return f;
}

}  // namespace

TEST(PaddingLen, FillsTheTopEighth) {
  struct Case {
    std::size_t n, limit;
    std::uint32_t r;
    std::size_t out;
  } cases[] = {
      {100, 1203, 0, 950},            // L' = 1200, low = 1050
      {100, 1203, 150, 1100},         // span 151: the top of the range
      {100, 1203, 151, 950},          // r mod span
      {100, 1203, 0xFFFFFFFF, 953},   // 4294967295 mod 151 = 3
      {1100, 1203, 0, 0},             // low = max(n, 1050) = 1100
      {1100, 1203, 100, 100},         // span 101
      {1199, 1203, 1, 1},
      {1200, 1203, 7, 0},
      {1300, 1203, 7, 0},
      {0, 2, 5, 0},
      {0, 3, 5, 0},
      {0, 11, 1, 8},  // L' = 8, low = 7, span 2
  };
  for (const auto& c : cases)
    EXPECT_EQ(qel::core::padding_len(c.n, c.limit, c.r), c.out) << c.n << " " << c.limit << " " << c.r;
}

TEST(BucketPadding, BucketsRoomAndBudget) {
  {
    PaddingPolicy p(true, 50);
    EXPECT_EQ(qel::core::bucket_padding(p, 1025, 1400, 7), 0u);
    EXPECT_EQ(p.payload_bytes(), 1025u);
    EXPECT_EQ(qel::core::bucket_padding(p, 64, 1400, 7), 0u);  // bucket already full
    EXPECT_EQ(p.payload_bytes(), 1025u + 64);
    EXPECT_EQ(p.padding_bytes(), 0u);
    // n = 65 pads within the 128 bucket: at most 63.
    EXPECT_EQ(qel::core::bucket_padding(p, 65, 1400, 63), 63u);
    EXPECT_EQ(p.padding_bytes(), 65u);
    EXPECT_EQ(p.payload_bytes(), 1025u + 64 + 65);
    EXPECT_EQ(qel::core::bucket_padding(p, 65, 1400, 64), 0u);  // c = 64 mod 64 = 0
  }
  {
    // The frame limit bounds the room: L - n - 3 = 7.
    PaddingPolicy p(true, 50);
    (void)qel::core::bucket_padding(p, 1000, 1400, 0);  // payload to spend
    EXPECT_EQ(qel::core::bucket_padding(p, 100, 110, 7), 7u);
    EXPECT_EQ(qel::core::bucket_padding(p, 100, 110, 8), 0u);  // 8 mod 8
    EXPECT_EQ(qel::core::bucket_padding(p, 100, 103, 5), 0u);  // no room
    EXPECT_EQ(qel::core::bucket_padding(p, 100, 50, 5), 0u);   // limit below the packet
  }
  {
    // Budget: (padding + c + 2) * 100 <= (payload + n) * percent.
    PaddingPolicy p(true, 10);
    EXPECT_EQ(qel::core::bucket_padding(p, 100, 1400, 27), 0u);  // 29 * 100 > 100 * 10
    EXPECT_EQ(p.payload_bytes(), 100u);
    EXPECT_EQ(qel::core::bucket_padding(p, 100, 1400, 18), 18u);  // 20 * 100 <= 200 * 10
    EXPECT_EQ(p.padding_bytes(), 20u);
    EXPECT_EQ(p.payload_bytes(), 200u);
  }
}

TEST(BucketPadding, BudgetConfigurationAndHalving) {
  PaddingPolicy off(true, 0);
  EXPECT_FALSE(off.enabled());
  EXPECT_EQ(qel::core::bucket_padding(off, 65, 1400, 63), 0u);
  PaddingPolicy disabled(false, 30);
  EXPECT_FALSE(disabled.enabled());
  PaddingPolicy capped(true, 80);
  EXPECT_EQ(capped.budget_percent(), 50);

  PaddingPolicy p(true, 50);
  for (int i = 0; i < 16368; ++i) (void)qel::core::bucket_padding(p, 1025, 1400, 0);
  EXPECT_EQ(p.payload_bytes(), 16368u * 1025);  // 16,777,200: not above 2^24
  EXPECT_EQ(qel::core::bucket_padding(p, 16, 1400, 14), 14u);
  EXPECT_EQ(p.payload_bytes(), 16777216u);  // exactly 2^24 is kept
  EXPECT_EQ(p.padding_bytes(), 16u);
  (void)qel::core::bucket_padding(p, 1025, 1400, 0);
  EXPECT_EQ(p.payload_bytes(), (16777216u + 1025) / 2);
  EXPECT_EQ(p.padding_bytes(), 8u);
}

TEST(RecentPackets, FirstEightPacketsOfAConnection) {
  RecentPackets rp;
  EXPECT_FALSE(rp.observe(flow(1), kT0));  // not a start, not known
  EXPECT_TRUE(rp.observe(flow(1, 6, true), kT0));
  for (int i = 2; i <= 8; ++i) EXPECT_TRUE(rp.observe(flow(1), kT0 + std::chrono::milliseconds(i))) << i;
  EXPECT_FALSE(rp.observe(flow(1), kT0 + 10ms));  // the 9th
  EXPECT_EQ(rp.size(), 0u);

  // A second SYN of the same TCP flow restarts the count at 8.
  EXPECT_TRUE(rp.observe(flow(2, 6, true), kT0));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(rp.observe(flow(2), kT0));
  EXPECT_TRUE(rp.observe(flow(2, 6, true), kT0 + 1s));
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(rp.observe(flow(2), kT0 + 1s)) << i;
  EXPECT_FALSE(rp.observe(flow(2), kT0 + 1s));

  // A repeated QUIC Initial does not: still 8 marked packets in all.
  EXPECT_TRUE(rp.observe(flow(3, 17, true), kT0));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rp.observe(flow(3, 17, true), kT0));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(rp.observe(flow(3, 17), kT0));
  EXPECT_FALSE(rp.observe(flow(3, 17), kT0));
}

// Refuses getrandom(2) to this process from now on, as a kernel whose
// entropy source failed would.
void refuse_getrandom() {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) _exit(3);
}

// The table's hash key comes from the system source; without it the
// process ends with the source's report instead of keying with anything
// weaker.
TEST(RecentPacketsDeathTest, NoKeyWithoutTheSystemRandomSource) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        refuse_getrandom();
        RecentPackets table;
      },
      "fatal: the system random source failed \\(getrandom\\): Input/output error");
}

TEST(RecentPackets, ExpiresAfterTwoSecondsAndHonoursReinsertion) {
  RecentPackets rp;
  EXPECT_TRUE(rp.observe(flow(1, 6, true), kT0));
  EXPECT_TRUE(rp.observe(flow(1), kT0 + 1999ms));
  EXPECT_FALSE(rp.observe(flow(1), kT0 + 2s));

  // The old queue entry of a re-inserted flow does not remove the new one.
  EXPECT_TRUE(rp.observe(flow(2, 6, true), kT0 + 10s));
  EXPECT_TRUE(rp.observe(flow(2, 6, true), kT0 + 11500ms));
  EXPECT_TRUE(rp.observe(flow(2), kT0 + 12500ms));
  EXPECT_FALSE(rp.observe(flow(2), kT0 + 13500ms));
}

TEST(RecentPackets, QueueHoldsSixtyFourStarts) {
  RecentPackets rp;
  for (std::uint16_t i = 0; i < 64; ++i) ASSERT_TRUE(rp.observe(flow(i, 6, true), kT0));
  EXPECT_EQ(rp.queue_len(), 64u);
  EXPECT_TRUE(rp.observe(flow(1000, 6, true), kT0));  // pops flow 0
  EXPECT_EQ(rp.queue_len(), 64u);
  EXPECT_FALSE(rp.observe(flow(0), kT0));
  EXPECT_TRUE(rp.observe(flow(1), kT0));
  EXPECT_TRUE(rp.observe(flow(63), kT0));
}

// The flow-start rules written plainly with a std::map and a deque, to
// check the fixed table (probing, backward-shift deletion) against it.
class ReferenceRecent {
 public:
  bool observe(const FlowInfo& f, Clock::time_point now) {
    auto key = std::make_tuple(f.protocol, f.source_port, f.destination_port);
    while (!queue_.empty() && now - std::get<1>(queue_.front()) >= 2s) pop();
    if (f.flow_start && (f.protocol == 6 || !map_.count(key))) {
      map_[key] = {now, seq_, 8};
      queue_.emplace_back(key, now, seq_);
      ++seq_;
      if (queue_.size() > 64) pop();
    }
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    int c = it->second.count;
    if (it->second.count > 0) --it->second.count;
    bool fresh = now - it->second.at < 2s;
    if (c > 1 && fresh) return true;
    map_.erase(it);
    return fresh;
  }
  std::size_t size() const { return map_.size(); }

 private:
  using Key = std::tuple<std::uint8_t, std::uint16_t, std::uint16_t>;
  struct E {
    Clock::time_point at;
    std::uint64_t seq;
    int count;
  };
  void pop() {
    auto [key, at, seq] = queue_.front();
    queue_.pop_front();
    auto it = map_.find(key);
    if (it != map_.end() && it->second.seq == seq) map_.erase(it);
  }
  std::map<Key, E> map_;
  std::deque<std::tuple<Key, Clock::time_point, std::uint64_t>> queue_;
  std::uint64_t seq_ = 0;
};

TEST(RecentPackets, AgreesWithAPlainModelOnRandomTraffic) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; ++round) {
    RecentPackets rp;
    ReferenceRecent ref;
    Clock::time_point now = kT0;
    std::uniform_int_distribution<int> flows(0, round < 10 ? 40 : 200);
    for (int i = 0; i < 5000; ++i) {
      now += std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng));
      FlowInfo f = flow(static_cast<std::uint16_t>(flows(rng)), (rng() & 1) ? 6 : 17, rng() % 4 == 0);
      ASSERT_EQ(rp.observe(f, now), ref.observe(f, now)) << "round " << round << " step " << i;
      ASSERT_EQ(rp.size(), ref.size()) << "round " << round << " step " << i;
    }
  }
}

TEST(RateLimiter, TokenBucketOf128KiB) {
  RateLimiter b;
  EXPECT_EQ(b.tokens(), RateLimiter::kCapacity);
  EXPECT_TRUE(b.take(131072, kT0));
  EXPECT_FALSE(b.take(1, kT0));
  EXPECT_TRUE(b.take(16384, kT0 + 1s));  // refilled at 16384 bytes per second
  EXPECT_FALSE(b.take(1, kT0 + 1s));
  EXPECT_FALSE(b.take(1, kT0 + 1s + 61us));  // 61 us is 999,424 units
  EXPECT_TRUE(b.take(1, kT0 + 1s + 123us));  // 62 us more since the last instant
  EXPECT_EQ(b.tokens(), 2'015'232u - 1'000'000u);
  EXPECT_FALSE(b.take(2, kT0));  // an earlier instant adds nothing
  EXPECT_EQ(b.tokens(), 1'015'232u);
  EXPECT_EQ(b.granted(), 131072u + 16384 + 1);
  EXPECT_TRUE(b.take(131072, kT0 + 1000000s));  // capped at full
  EXPECT_FALSE(b.take(1, kT0 + 1000000s));
  EXPECT_FALSE(b.take(std::uint64_t{1} << 60, kT0 + 2000000s));  // a cost beyond any bucket
  EXPECT_EQ(b.tokens(), RateLimiter::kCapacity);
}

TEST(PaddingPolicy, ConnectionStartsGetFullPaddingUntilTheBucketIsEmpty) {
  PaddingPolicy p(true, 50);
  const std::size_t limit = 1203;
  Bytes syn = ipv4(6, kA4, kB4, tcp(40000, 443, 1, 0, 0x02));  // 40 bytes
  std::size_t granted_bytes = 0;
  int full = 0;
  for (std::uint16_t port = 1; port <= 200; ++port) {
    Bytes pkt = ipv4(6, kA4, kB4, tcp(port, 443, 1, 0, 0x02));
    std::size_t pad = p.padding_for(pkt, limit, 0, kT0);
    if (pad >= 950) {
      ++full;
      EXPECT_EQ(pad, 1050u - 40);  // r = 0: the bottom of the top eighth
      granted_bytes += pad + 2;
    } else {
      EXPECT_LE(pad, 64u - 40);  // bucket padding only
    }
  }
  EXPECT_EQ(full, static_cast<int>(131072 / (1050 - 40 + 2)));
  EXPECT_EQ(p.bucket().granted(), granted_bytes);
  EXPECT_EQ(p.padding_bytes(), 0u);  // full-size padding is not budgeted
  EXPECT_EQ(p.payload_bytes(), 200u * 40);
  // One second later the bucket holds 16384 bytes again: 16 more starts.
  int again = 0;
  for (std::uint16_t port = 1000; port < 1100; ++port)
    again += p.padding_for(ipv4(6, kA4, kB4, tcp(port, 443, 1, 0, 0x02)), limit, 0, kT0 + 1s) >= 950;
  EXPECT_EQ(again, static_cast<int>((131072 % 1012 + 16384) / 1012));

  // Following packets of a marked flow are padded too; unparsable packets
  // fall to bucket padding.
  PaddingPolicy q(true, 50);
  EXPECT_EQ(q.padding_for(syn, limit, 150, kT0), 1200u - 40);  // the top of the range
  EXPECT_EQ(q.padding_for(ipv4(6, kA4, kB4, tcp(40000, 443, 2, 1, 0x10)), limit, 150, kT0), 1200u - 40);
  EXPECT_LE(q.padding_for(Bytes(40, 0x11), limit, 150, kT0), 24u);

  PaddingPolicy off(true, 0);
  EXPECT_EQ(off.padding_for(syn, limit, 150, kT0), 0u);
  EXPECT_EQ(off.bucket().granted(), 0u);
}

#include <array>
#include <cerrno>
#include <cstdint>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "qel-core/async/random.hpp"

namespace {

using namespace qel::core;

TEST(SeededRandom, SameSeedSameBytesDifferentSeedDifferentBytes) {
  SeededRandom a(42), b(42), c(43);
  std::array<std::uint8_t, 37> x{}, y{}, z{};
  a.fill(x);
  b.fill(y);
  c.fill(z);
  EXPECT_EQ(x, y);
  EXPECT_NE(x, z);
  EXPECT_EQ(a.next_u64(), b.next_u64());
  // Reproducible across runs and builds: the first xoshiro256** output for a
  // splitmix64-expanded seed 0 is the published 0x99ec5f36cb75f2b4, bytes
  // little-endian.
  SeededRandom zero(0);
  std::array<std::uint8_t, 8> first{};
  zero.fill(first);
  EXPECT_EQ(first, (std::array<std::uint8_t, 8>{0xb4, 0xf2, 0x75, 0xcb, 0x36, 0x5f, 0xec, 0x99}));
}

TEST(RandomSource, UniformStaysInRangeAndReachesBothEnds) {
  SeededRandom r(7);
  struct Case {
    std::uint64_t lo, hi;
  };
  for (Case c : {Case{0, 0}, Case{5, 5}, Case{0, 1}, Case{10, 13}, Case{13, 10}, Case{0, UINT64_MAX},
                 Case{UINT64_MAX - 2, UINT64_MAX}}) {
    std::uint64_t lo = std::min(c.lo, c.hi), hi = std::max(c.lo, c.hi);
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 400; ++i) {
      auto v = r.uniform(c.lo, c.hi);
      ASSERT_GE(v, lo);
      ASSERT_LE(v, hi);
      seen.insert(v);
    }
    if (hi - lo < 8) {
      EXPECT_EQ(seen.size(), hi - lo + 1) << lo << ".." << hi;
    }
  }
}

TEST(RandomSource, UniformIsNotBiasedTowardsLowValues) {
  // 3 does not divide 2^64: a plain modulo would favour 0 (barely); here a
  // coarse check that the three outcomes are balanced.
  SeededRandom r(99);
  std::array<int, 3> counts{};
  for (int i = 0; i < 30000; ++i) ++counts[r.uniform(0, 2)];
  for (int n : counts) EXPECT_NEAR(n, 10000, 600);
  for (int i = 0; i < 1000; ++i) {
    double d = r.next_double();
    ASSERT_GE(d, 0.0);
    ASSERT_LT(d, 1.0);
  }
}

// Hands out the byte sequence 0, 1, 2, ... and counts its calls.
class CountingSource final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    ++calls;
    for (auto& b : out) b = next++;
  }
  std::uint8_t next = 0;
  int calls = 0;
};

TEST(RandomBuffer, HandsOutTheSourcesBytesInOrderOneBlockPerCall) {
  CountingSource source;
  RandomBuffer buffer(source);
  EXPECT_EQ(source.calls, 0);  // nothing drawn before the first value
  EXPECT_EQ(buffer.next_u32(), 0x03020100u);
  EXPECT_EQ(source.calls, 1);
  std::uint32_t last = 0;
  for (std::size_t i = 1; i < RandomBuffer::kBlock / 4; ++i) last = buffer.next_u32();
  EXPECT_EQ(last, 0xfffefdfcu);  // the block's last four bytes (512 wraps the counter)
  EXPECT_EQ(source.calls, 1);
  EXPECT_EQ(buffer.next_u32(), 0x03020100u);
  EXPECT_EQ(source.calls, 2);
}

TEST(SystemRandom, FillsEveryByte) {
  SystemRandom r;
  std::vector<std::uint8_t> a(64, 0), b(64, 0);
  r.fill(a);
  r.fill(b);
  EXPECT_NE(a, b);
  // 64 zero bytes by chance is impossible in practice.
  EXPECT_NE(a, std::vector<std::uint8_t>(64, 0));
  std::vector<std::uint8_t> none;
  r.fill(none);
  (void)system_random().next_u32();
}

TEST(RandomReads, RetriesInterruptedAndShortReadsAndReportsFailures) {
  std::vector<std::uint8_t> out(10, 0);
  int call = 0;
  // EINTR, then 3 bytes, then EINTR, then the rest in one go.
  bool ok = detail::fill_by_reads(out, [&](std::uint8_t* p, std::size_t len) -> long {
    ++call;
    if (call == 1 || call == 3) {
      errno = EINTR;
      return -1;
    }
    std::size_t n = call == 2 ? 3 : len;
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(call);
    return static_cast<long>(n);
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{2, 2, 2, 4, 4, 4, 4, 4, 4, 4}));

  errno = 0;
  EXPECT_FALSE(detail::fill_by_reads(out, [](std::uint8_t*, std::size_t) -> long {
    errno = ENOSYS;
    return -1;
  }));
  EXPECT_EQ(errno, ENOSYS);
  // A source that gives nothing is a failure, not an endless loop.
  EXPECT_FALSE(detail::fill_by_reads(out, [](std::uint8_t*, std::size_t) -> long { return 0; }));
}

}  // namespace

#pragma once
// Randomness as a dependency: code takes a RandomSource, so tests can use a
// seeded, reproducible one. The system source is suitable for keys.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>

namespace qel::core {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `out` entirely.
  virtual void fill(std::span<std::uint8_t> out) = 0;

  std::uint32_t next_u32();
  std::uint64_t next_u64();
  // Uniform over [lo, hi], both included, without modulo bias. lo > hi is
  // taken as [hi, lo].
  std::uint64_t uniform(std::uint64_t lo, std::uint64_t hi);
  // Uniform over [0, 1).
  double next_double();
};

// getrandom(2). A failure the kernel reports (no entropy source at all) ends
// the process: handing out predictable bytes would be worse. Thread-safe.
class SystemRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override;
};

// The process's system source.
RandomSource& system_random();

// Reproducible bytes from a 64-bit seed (xoshiro256**). Not for secrets.
// Thread-safe.
class SeededRandom final : public RandomSource {
 public:
  explicit SeededRandom(std::uint64_t seed);
  void fill(std::span<std::uint8_t> out) override;

 private:
  std::uint64_t step();
  std::mutex mu_;
  std::uint64_t s_[4];
};

// Values for a per-packet path: the source is asked for a block at a time,
// so a draw costs a few loads, and each value is as unpredictable as the
// source (the system source in the programs). Owned by one task: no lock.
class RandomBuffer {
 public:
  static constexpr std::size_t kBlock = 512;

  explicit RandomBuffer(RandomSource& source) : source_(source) {}
  RandomBuffer(const RandomBuffer&) = delete;
  RandomBuffer& operator=(const RandomBuffer&) = delete;

  // The source's next four bytes, little-endian.
  std::uint32_t next_u32() {
    if (used_ + 4 > kBlock) refill();
    const std::uint8_t* b = block_.data() + used_;
    used_ += 4;
    return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
  }

 private:
  void refill();

  RandomSource& source_;
  std::array<std::uint8_t, kBlock> block_{};
  std::size_t used_ = kBlock;
};

namespace detail {
// Fills `out` by repeated reads, retrying after EINTR and short reads.
// `read_some` returns bytes read or -1 with errno set. False (errno set) on
// any other failure, or on a read of zero bytes.
bool fill_by_reads(std::span<std::uint8_t> out, const std::function<long(std::uint8_t*, std::size_t)>& read_some);
}  // namespace detail

}  // namespace qel::core

/*
 * Builds integers, ranges and doubles on one virtual fill(), so a source only has to supply bytes.
 * The system source loops over getrandom through fill_by_reads, turns to /dev/urandom when the
 * call does not exist, and ends the process on other errors, so its fill() returns only with the
 * whole span written. The seeded source runs step() under its mutex, as step() itself takes no
 * lock.
 */
#include "qel-core/async/random.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace qel::core {

std::uint32_t RandomSource::next_u32() {
  std::uint8_t b[4];
  fill(b);
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}

std::uint64_t RandomSource::next_u64() { return std::uint64_t{next_u32()} | std::uint64_t{next_u32()} << 32; }

std::uint64_t RandomSource::uniform(std::uint64_t lo, std::uint64_t hi) {
  if (lo > hi) std::swap(lo, hi);
  const std::uint64_t span = hi - lo;
  // Here span + 1 would wrap to 0 and the modulo below would divide by zero.
  if (span == std::numeric_limits<std::uint64_t>::max()) return next_u64();
  // For a die, lo 1 and hi 6, n is 6 and the threshold 2^64 mod 6 = 4: draws 0 to 3 are rejected,
  // and the rest divide evenly by 6.
  const std::uint64_t n = span + 1;
  // Reject the low values that would make some results more likely.
  const std::uint64_t threshold = (0 - n) % n;
  for (;;) {
    std::uint64_t r = next_u64();
    if (r >= threshold) return lo + r % n;
  }
}

// Keeps 53 bits, which a double holds exactly, so the largest result is 1 - 2^-53.
double RandomSource::next_double() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

namespace detail {
bool fill_by_reads(std::span<std::uint8_t> out, const std::function<long(std::uint8_t*, std::size_t)>& read_some) {
  std::size_t done = 0;
  while (done < out.size()) {
    long n = read_some(out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A zero read sets no errno, and retrying it could loop for ever.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}
}  // namespace detail

namespace {
[[noreturn]] void random_failed(const char* what) {
  std::fprintf(stderr, "fatal: the system random source failed (%s): %s\n", what, std::strerror(errno));
  std::abort();
}
}  // namespace

void SystemRandom::fill(std::span<std::uint8_t> out) {
  bool ok = detail::fill_by_reads(out, [](std::uint8_t* p, std::size_t len) -> long {
    return ::getrandom(p, len, 0);
  });
  if (ok) return;
  if (errno != ENOSYS) random_failed("getrandom");
  // Kernels before 3.17.
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) random_failed("/dev/urandom");
  ok = detail::fill_by_reads(out, [fd](std::uint8_t* p, std::size_t len) -> long { return ::read(fd, p, len); });
  // close() may overwrite the errno that random_failed prints.
  int saved = errno;
  ::close(fd);
  errno = saved;
  if (!ok) random_failed("/dev/urandom");
}

void RandomBuffer::refill() {
  source_.fill(block_);
  used_ = 0;
}

RandomSource& system_random() {
  static SystemRandom source;
  return source;
}

namespace {
std::uint64_t splitmix64(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9e3779b97f4a7c15);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return z ^ (z >> 31);
}
std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
}  // namespace

SeededRandom::SeededRandom(std::uint64_t seed) {
  // Each call advances the local seed, so the four words differ and cannot all be zero, a state
  // step() would never leave.
  for (auto& s : s_) s = splitmix64(seed);
}

std::uint64_t SeededRandom::step() {
  const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

void SeededRandom::fill(std::span<std::uint8_t> out) {
  std::lock_guard lock(mu_);
  std::size_t i = 0;
  while (i < out.size()) {
    // Each step yields eight bytes, and a fill drops what it leaves over: 12 bytes take two steps
    // and discard four, so splitting a fill differently changes the sequence.
    std::uint64_t v = step();
    for (int k = 0; k < 8 && i < out.size(); ++k, ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * k));
  }
}

}  // namespace qel::core

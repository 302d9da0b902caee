// Route-set lookups on the per-packet path and the worst case of prefix
// subtraction.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "qel-core/prefix_set.hpp"

namespace {

using qel::IpAddr;
using qel::IpNetwork;
using U128 = unsigned __int128;

// Times membership checks on a route set and the subtraction of many host prefixes from the whole
// IPv6 space. The four lookup benchmarks share one fixture, built on first use, which holds the
// set and four address lists; each passes its list and the expected answer to a common loop that
// also checks the results. The subtraction benchmark has its own generator and inputs and does not
// touch the fixture.
struct Fixture {
  qel::core::RouteSet set;
  std::vector<IpAddr> hits_v4, misses_v4, hits_v6, misses_v6;

  // 1,024 prefixes of mixed lengths: per family 508 random ones in one
  // block (IPv4 /16 to /32 inside 10.0.0.0/8, IPv6 /48 to /128 inside
  // 2001:db8::/32) and 4 short ones elsewhere. Hits are addresses inside
  // inserted prefixes; misses are addresses of the same block outside all of
  // them, so a miss probes every level.
  Fixture() {
    // The fixed seed gives repeated runs of one build the same prefixes and addresses. Adding or
    // moving a draw changes everything drawn after it, so older timings no longer compare.
    std::mt19937_64 rng(42);
    std::vector<IpNetwork> v4, v6;
    for (const char* t : {"172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10", "198.18.0.0/15"})
      v4.push_back(*IpNetwork::parse(t));
    for (const char* t : {"fc00::/7", "2002::/16", "64:ff9b::/96", "fe80::/10"}) v6.push_back(*IpNetwork::parse(t));
    for (int i = 0; i < 508; ++i) {
      // The remainder is 0 to 16, so a draw with remainder 8 gives a /24.
      const auto len = static_cast<std::uint8_t>(16 + rng() % 17);
      const std::uint32_t a = 0x0A000000u | static_cast<std::uint32_t>(rng() & 0x00FFFFFF);
      v4.push_back(IpNetwork::make(IpAddr::v4(a), len)->network());
      const auto len6 = static_cast<std::uint8_t>(48 + rng() % 81);
      // The fields fill all 128 bits: 32 fixed, then 16, 64 and 16 random ones.
      const U128 b = (static_cast<U128>(0x20010db8u) << 96) | (static_cast<U128>(rng() & 0xFFFF) << 80) |
                     (static_cast<U128>(rng()) << 16) | (rng() & 0xFFFF);
      v6.push_back(IpNetwork::make(IpAddr::v6(b), len6)->network());
    }
    for (const auto& n : v4) set.insert(n);
    for (const auto& n : v6) set.insert(n);
    for (const auto& n : v4) hits_v4.push_back(n.addr());
    for (const auto& n : v6) hits_v6.push_back(n.addr());
    // The cap on tries ends the loop even if the random prefixes cover nearly the whole block; the
    // list may then be short or empty, which lookup() checks for.
    for (int tries = 0; misses_v4.size() < 512 && tries < 100000; ++tries) {
      const IpAddr a = IpAddr::v4(0x0A000000u | static_cast<std::uint32_t>(rng() & 0x00FFFFFF));
      if (!set.contains(a)) misses_v4.push_back(a);
    }
    for (int tries = 0; misses_v6.size() < 512 && tries < 100000; ++tries) {
      const IpAddr a = IpAddr::v6((static_cast<U128>(0x20010db8u) << 96) | (static_cast<U128>(rng() & 0xFFFF) << 80) |
                                  (static_cast<U128>(rng()) << 16));
      if (!set.contains(a)) misses_v6.push_back(a);
    }
  }
};

const Fixture& fixture() {
  // Each benchmark calls this while preparing the arguments for lookup(), so the build falls
  // outside the timed loop.
  static const Fixture f;
  return f;
}

void lookup(benchmark::State& state, const std::vector<IpAddr>& addrs, bool expect) {
  const auto& set = fixture().set;
  // An empty list would make addrs[0] out of range and the modulo below a division by zero.
  if (addrs.empty()) {
    state.SkipWithError("no addresses");
    return;
  }
  std::size_t i = 0;
  benchmark::IterationCount found = 0;
  for (auto _ : state) {
    const bool hit = set.contains(addrs[i]);
    found += hit == expect;
    benchmark::DoNotOptimize(hit);
    i = (i + 1) % addrs.size();
  }
  // Each right answer adds one to found, so a single wrong one makes the totals differ and the run
  // is reported as an error.
  if (found != state.iterations()) state.SkipWithError("lookup gave the wrong answer");
  state.counters["levels"] = static_cast<double>(set.lengths(addrs.front().family()).size());
}

void BM_RouteSetContainsV4Hit(benchmark::State& s) { lookup(s, fixture().hits_v4, true); }
void BM_RouteSetContainsV4Miss(benchmark::State& s) { lookup(s, fixture().misses_v4, false); }
void BM_RouteSetContainsV6Hit(benchmark::State& s) { lookup(s, fixture().hits_v6, true); }
void BM_RouteSetContainsV6Miss(benchmark::State& s) { lookup(s, fixture().misses_v6, false); }
BENCHMARK(BM_RouteSetContainsV4Hit);
BENCHMARK(BM_RouteSetContainsV4Miss);
BENCHMARK(BM_RouteSetContainsV6Hit);
BENCHMARK(BM_RouteSetContainsV6Miss);

// ::/0 minus n distinct /128s spread over the space.
void BM_SubtractWorstCase(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::mt19937_64 rng(1);
  std::vector<IpNetwork> excludes;
  // Two 64-bit draws form one address. Nothing removes duplicates; a repeat among 1,024 draws from
  // 128 bits is negligibly unlikely.
  for (std::size_t i = 0; i < n; ++i)
    excludes.push_back(IpNetwork::host(IpAddr::v6((static_cast<U128>(rng()) << 64) | rng())));
  const std::vector<IpNetwork> includes = {*IpNetwork::parse("::/0")};
  std::size_t pieces = 0;
  for (auto _ : state) {
    auto out = qel::core::subtract_prefixes(includes, excludes);
    // The inputs never change, so the count from the last pass stands for all of them. For scale,
    // ::/0 minus one /128 needs at least 128 prefixes, one of each length from /1 to /128.
    pieces = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["pieces"] = static_cast<double>(pieces);
}
BENCHMARK(BM_SubtractWorstCase)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace

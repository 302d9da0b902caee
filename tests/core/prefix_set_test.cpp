/*
 * Checks prefix subtraction, prefix overlap and longest-prefix lookup, first on small tables with
 * known answers and then on random input against slow models that scan whole lists. Results are
 * compared as text in list order, so the position of each prefix counts as much as its value. The
 * random generators have fixed seeds, which makes a failing round repeatable. One test also loads
 * the output of a subtraction into a RouteSet, to confirm that the excluded hosts are really
 * uncovered.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "qel-core/prefix_set.hpp"

using qel::IpAddr;
using qel::IpNetwork;
using qel::core::RouteSet;
using qel::core::subtract_prefixes;

namespace {

// A literal that does not parse marks the test as failed and yields a default network, so the
// empty optional is never dereferenced and the remaining cases still run.
IpNetwork net(std::string_view text) {
  auto n = IpNetwork::parse(text);
  EXPECT_TRUE(n) << text;
  return n.value_or(IpNetwork{});
}
IpAddr ip(std::string_view text) {
  auto a = IpAddr::parse(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(IpAddr{});
}
std::vector<IpNetwork> nets(std::initializer_list<std::string_view> texts) {
  std::vector<IpNetwork> out;
  for (auto t : texts) out.push_back(net(t));
  return out;
}
std::vector<std::string> texts(const std::vector<IpNetwork>& v) {
  std::vector<std::string> out;
  for (const auto& n : v) out.push_back(n.to_string());
  return out;
}

// The rule as stated, entry by entry over the whole list for every
// exclusion; slow, kept here to check the indexed version against it.
std::vector<IpNetwork> subtract_by_scanning(const std::vector<IpNetwork>& includes,
                                            const std::vector<IpNetwork>& excludes) {
  // listed tells an include as given from a piece cut out of one. Only pieces may be dropped by a
  // later exclusion, so the flag has to travel with the entry through every pass.
  struct Entry {
    IpNetwork net;
    bool listed;
  };
  std::vector<Entry> list;
  for (const auto& i : includes) list.push_back({i.network(), true});
  for (const auto& raw : excludes) {
    const IpNetwork x = raw.network();
    std::vector<Entry> next;
    for (const auto& e : list) {
      // An entry equal to the exclusion is not split, since nothing would be left of it. It falls
      // through to the next test, which drops it if it is a piece and keeps it if it was listed.
      if (e.net != x && e.net.contains(x)) {
        std::vector<IpNetwork> pieces;
        auto split = [&](auto& self, const IpNetwork& p) -> void {
          const auto len = static_cast<std::uint8_t>(p.prefix_len() + 1);
          const IpNetwork low = *IpNetwork::make(p.addr(), len);
          IpAddr high_addr = p.addr();
          if (p.is_v4()) {
            // The high half differs from the low one in the last bit of the new prefix. len is at
            // least 1 here, so the shift stays below the width of the type.
            high_addr = IpAddr::v4(p.addr().v4_u32() | (std::uint32_t{1} << (32 - len)));
          } else {
            high_addr = IpAddr::v6(p.addr().v6_u128() | ((unsigned __int128){1} << (128 - len)));
          }
          const IpNetwork high = *IpNetwork::make(high_addr, len);
          for (const auto& half : {low, high}) {
            if (half == x) continue;
            if (half.contains(x))
              self(self, half);
            else
              pieces.push_back(half);
          }
        };
        split(split, e.net);
        for (const auto& p : pieces) next.push_back({p, false});
      } else if (!e.listed && x.contains(e.net)) {
        // dropped
      } else {
        next.push_back(e);
      }
    }
    // Each exclusion works on the result of the one before, so pieces made earlier can be split or
    // dropped by later ones.
    list = std::move(next);
  }
  std::vector<IpNetwork> out;
  for (const auto& e : list)
    if (std::find(out.begin(), out.end(), e.net) == out.end()) out.push_back(e.net);
  return out;
}

}  // namespace

TEST(PrefixSet, LocalRanges) {
  EXPECT_EQ(texts(qel::core::local_ranges()), (std::vector<std::string>{"10.0.0.0/8", "192.168.0.0/16"}));
}

TEST(PrefixSet, NetworkAddresses) {
  EXPECT_EQ(qel::core::network_v4(0x0A010203, 8), 0x0A000000u);
  // Length 0 is the edge case for a mask built by shifting, as C++ leaves a shift by the full
  // width of the type undefined. The same holds for the 128-bit form below.
  EXPECT_EQ(qel::core::network_v4(0xFFFFFFFF, 0), 0u);
  EXPECT_EQ(qel::core::network_v4(0xFFFFFFFF, 32), 0xFFFFFFFFu);
  EXPECT_EQ(qel::core::network_v4(0xFFFFFFFF, 31), 0xFFFFFFFEu);
  const unsigned __int128 all = ~(unsigned __int128){0};
  EXPECT_TRUE(qel::core::network_v6(all, 0) == 0);
  EXPECT_TRUE(qel::core::network_v6(all, 128) == all);
  EXPECT_TRUE(qel::core::network_v6(all, 1) == ((unsigned __int128){1} << 127));
  EXPECT_TRUE(qel::core::network_v6(all, 64) == (all << 64));
}

TEST(PrefixSet, Subtract) {
  struct Case {
    std::vector<IpNetwork> includes, excludes;
    std::vector<std::string> want;
  } cases[] = {
      {nets({"0.0.0.0/0"}), nets({"10.0.0.0/8"}),
       {"0.0.0.0/5", "8.0.0.0/7", "11.0.0.0/8", "12.0.0.0/6", "16.0.0.0/4", "32.0.0.0/3", "64.0.0.0/2",
        "128.0.0.0/1"}},
      // A listed prefix is never removed by an exclusion covering it.
      {nets({"10.0.0.0/8"}), nets({"10.0.0.0/8"}), {"10.0.0.0/8"}},
      {nets({"10.1.0.0/16"}), nets({"10.0.0.0/8"}), {"10.1.0.0/16"}},
      // A piece made by the first exclusion is dropped by the second.
      {nets({"0.0.0.0/0"}), nets({"10.0.0.0/8", "8.0.0.0/7"}),
       {"0.0.0.0/5", "11.0.0.0/8", "12.0.0.0/6", "16.0.0.0/4", "32.0.0.0/3", "64.0.0.0/2", "128.0.0.0/1"}},
      // Host bits are cleared, on both sides.
      {nets({"10.1.2.3/8"}), nets({"10.128.0.1/9"}), {"10.0.0.0/9"}},
      // An IPv6 exclusion leaves IPv4 entries alone and the other way round.
      {nets({"10.0.0.0/8", "2001:db8::/32"}), nets({"::/0", "0.0.0.0/9"}), {"10.0.0.0/8", "2001:db8::/32"}},
      {nets({"10.0.0.0/8", "::/0"}), nets({"2000::/3"}), {"10.0.0.0/8", "::/3", "4000::/2", "8000::/1"}},
      // Duplicates appear once, first place kept.
      {nets({"10.0.0.0/8", "192.168.0.0/16", "10.0.0.0/8", "10.9.9.9/8"}), {}, {"10.0.0.0/8", "192.168.0.0/16"}},
      // A piece equal to a later include is one entry, at the piece's place.
      {nets({"10.0.0.0/7", "11.0.0.0/8"}), nets({"10.0.0.0/8"}), {"11.0.0.0/8"}},
      // Pieces take their prefix's place in the list.
      {nets({"192.168.0.0/16", "10.0.0.0/8", "172.16.0.0/12"}), nets({"10.0.0.0/10"}),
       {"192.168.0.0/16", "10.64.0.0/10", "10.128.0.0/9", "172.16.0.0/12"}},
      {nets({"0.0.0.0/0"}), nets({"0.0.0.0/0"}), {"0.0.0.0/0"}},
      {nets({"1.2.3.4/32"}), nets({"1.2.3.4/32"}), {"1.2.3.4/32"}},
      {nets({"0.0.0.0/31"}), nets({"0.0.0.1/32"}), {"0.0.0.0/32"}},
      {{}, nets({"10.0.0.0/8"}), {}},
  };
  for (const auto& c : cases) {
    const auto got = subtract_prefixes(c.includes, c.excludes);
    EXPECT_EQ(texts(got), c.want) << texts(c.includes)[0];
    // The slow model must meet the same expectations, so that the random comparison in the next
    // test rests on a model checked by hand-written cases.
    EXPECT_EQ(texts(subtract_by_scanning(c.includes, c.excludes)), c.want) << "reference";
  }
}

TEST(PrefixSet, SubtractMatchesEntryByEntryRule) {
  // Random lists packed into small address ranges so that containment,
  // equality and overlap between includes, excludes and pieces are common:
  // short prefixes at the top of the space, and long ones deep inside one
  // block (IPv4 /20 to /32 in 10.0.0.0/20, IPv6 /116 to /128 in
  // 2001:db8::/116).
  std::mt19937_64 rng(7);
  // Both forms vary just 12 bits and 13 lengths, at the top of the address or at its very end. The
  // bits are not masked to the length, so many prefixes carry host bits and exercise their
  // clearing too.
  auto random_net = [&](bool v6, bool deep) {
    const auto len = static_cast<std::uint8_t>(rng() % 13);
    const std::uint64_t bits = rng() & 0xFFF;
    if (deep) {
      if (!v6) return *IpNetwork::make(IpAddr::v4(0x0A000000u | static_cast<std::uint32_t>(bits)), 20 + len);
      return *IpNetwork::make(IpAddr::v6((static_cast<unsigned __int128>(0x20010db8u) << 96) | bits), 116 + len);
    }
    if (!v6) return *IpNetwork::make(IpAddr::v4(static_cast<std::uint32_t>(bits << 20)), len);
    return *IpNetwork::make(IpAddr::v6(static_cast<unsigned __int128>(bits) << 116), len);
  };
  for (int round = 0; round < 1000; ++round) {
    const bool deep = round % 2 == 1;
    std::vector<IpNetwork> inc, exc;
    // There is at least one include, but the exclusion list may be empty, which covers the path
    // where nothing is subtracted.
    const int ni = 1 + static_cast<int>(rng() % 6), ne = static_cast<int>(rng() % 10);
    for (int i = 0; i < ni; ++i) inc.push_back(random_net(rng() % 4 == 0, deep));
    for (int i = 0; i < ne; ++i) exc.push_back(random_net(rng() % 4 == 0, deep));
    ASSERT_EQ(texts(subtract_prefixes(inc, exc)), texts(subtract_by_scanning(inc, exc))) << "round " << round;
  }
}

TEST(PrefixSet, WorstCaseSubtractionSize) {
  // ::/0 minus 32 distinct /128s: every piece disjoint, together covering
  // everything but the 32 hosts.
  std::vector<IpNetwork> exc;
  // The low bits hold i, which keeps the hosts distinct even where the shifted product loses its
  // top bits. The multiplier scatters the high bits, so the hosts lie far apart and their splits
  // share little.
  for (unsigned i = 0; i < 32; ++i)
    exc.push_back(IpNetwork::host(IpAddr::v6((static_cast<unsigned __int128>(i) * 0x9E3779B97F4A7C15ull) << 61 | i)));
  const auto got = subtract_prefixes(nets({"::/0"}), exc);
  EXPECT_EQ(texts(got), texts(subtract_by_scanning(nets({"::/0"}), exc)));
  RouteSet rs;
  for (const auto& n : got) rs.insert(n);
  for (const auto& x : exc) EXPECT_FALSE(rs.contains(x.addr())) << x.to_string();
  EXPECT_TRUE(rs.contains(ip("2001:db8::1")));
}

TEST(PrefixSet, OverlapOfOnePrefixWithAList) {
  struct Case {
    const char* prefix;
    std::vector<IpNetwork> within;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"10.7.1.0/24", nets({"10.0.0.0/8"}), {"10.7.1.0/24"}},
      {"10.7.1.9/24", nets({"10.0.0.0/8"}), {"10.7.1.0/24"}},  // network form
      {"10.0.0.0/8", nets({"10.0.0.0/8"}), {"10.0.0.0/8"}},
      {"0.0.0.0/0", nets({"10.7.0.0/16", "2001:db8::/32", "192.0.2.5/24", "10.7.0.0/16"}),
       {"10.7.0.0/16", "192.0.2.0/24"}},
      {"::/0", nets({"10.7.0.0/16", "2001:db8::/32"}), {"2001:db8::/32"}},
      {"10.7.0.0/16", nets({"10.0.0.0/8", "10.7.1.0/24"}), {"10.7.0.0/16"}},
      {"10.8.0.0/16", nets({"10.7.0.0/16"}), {}},
      {"10.7.0.0/16", {}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(texts(qel::core::overlap_of(net(c.prefix), c.within)), c.want) << c.prefix;
}

TEST(RouteSet, LongestPrefixFirst) {
  RouteSet rs;
  EXPECT_TRUE(rs.empty());
  EXPECT_FALSE(rs.contains(ip("10.1.2.3")));
  EXPECT_FALSE(rs.contains(ip("::1")));

  rs.insert(net("10.0.0.0/8"));
  rs.insert(net("10.1.0.0/16"));
  EXPECT_EQ(rs.lookup(ip("10.1.2.3")), net("10.1.0.0/16"));
  EXPECT_EQ(rs.lookup(ip("10.2.0.1")), net("10.0.0.0/8"));
  EXPECT_FALSE(rs.contains(ip("11.0.0.1")));
  EXPECT_FALSE(rs.contains(ip("::ffff:10.1.2.3")));  // another family
}

TEST(RouteSet, DefaultRouteCoversOneFamily) {
  RouteSet rs;
  rs.insert(net("0.0.0.0/0"));
  for (auto a : {"0.0.0.0", "255.255.255.255", "10.1.2.3"}) EXPECT_TRUE(rs.contains(ip(a))) << a;
  for (auto a : {"::", "::1", "2001:db8::1"}) EXPECT_FALSE(rs.contains(ip(a))) << a;
  rs.insert(net("::/0"));
  EXPECT_TRUE(rs.contains(ip("2001:db8::1")));
}

TEST(RouteSet, HostBitsClearedAndLevelsOrdered) {
  RouteSet rs;
  for (auto n : {"10.1.2.3/8", "10.1.2.3/32", "10.1.2.3/24", "10.1.2.3/16", "10.200.0.0/24"}) rs.insert(net(n));
  // Lengths come out longest first whatever the insertion order, and 24 appears once although two
  // /24 networks were inserted.
  EXPECT_EQ(rs.lengths(qel::IpFamily::V4), (std::vector<std::uint8_t>{32, 24, 16, 8}));
  EXPECT_EQ(rs.lookup(ip("10.1.2.3")), net("10.1.2.3/32"));
  // Differs from the /32 in the last octet, so the search moves on to the /24. The last IPv4
  // lookup misses 32, 24 and 16 and ends at the /8.
  EXPECT_EQ(rs.lookup(ip("10.1.2.4")), net("10.1.2.0/24"));
  EXPECT_EQ(rs.lookup(ip("10.1.3.4")), net("10.1.0.0/16"));
  EXPECT_EQ(rs.lookup(ip("10.200.0.9")), net("10.200.0.0/24"));
  EXPECT_EQ(rs.lookup(ip("10.200.1.9")), net("10.0.0.0/8"));

  rs.insert(net("2001:db8:1::/48"));
  rs.insert(net("2001:db8::1/128"));
  EXPECT_EQ(rs.lengths(qel::IpFamily::V6), (std::vector<std::uint8_t>{128, 48}));
  EXPECT_TRUE(rs.contains(ip("2001:db8::1")));
  EXPECT_FALSE(rs.contains(ip("2001:db8::2")));
  EXPECT_TRUE(rs.contains(ip("2001:db8:1:ffff::2")));
  rs.clear();
  EXPECT_TRUE(rs.empty());
}

TEST(RouteSet, AgreesWithLongestMatchByScanning) {
  std::mt19937_64 rng(11);
  std::vector<IpNetwork> inserted;
  RouteSet rs;
  for (int i = 0; i < 600; ++i) {
    const bool v6 = i % 2 == 1;
    const auto len = static_cast<std::uint8_t>(rng() % (v6 ? 129 : 33));
    const IpAddr a = v6 ? IpAddr::v6((static_cast<unsigned __int128>(0x20010db8u) << 96) | (rng() & 0xFF))
                        : IpAddr::v4(0x0A000000u | static_cast<std::uint32_t>(rng() & 0xFF));
    const IpNetwork n = *IpNetwork::make(a, len);
    // The model stores the network form because lookup returns prefixes with their host bits
    // cleared.
    inserted.push_back(n.network());
    rs.insert(n);
  }
  for (int i = 0; i < 4000; ++i) {
    const bool v6 = i % 2 == 1;
    // Lookups vary one bit more than the inserted addresses. With that bit set, only prefixes up
    // to /119, or /23 for IPv4, can match, so the search has to pass over the longer levels.
    const IpAddr a = v6 ? IpAddr::v6((static_cast<unsigned __int128>(0x20010db8u) << 96) | (rng() & 0x1FF))
                        : IpAddr::v4(0x0A000000u | static_cast<std::uint32_t>(rng() & 0x1FF));
    std::optional<IpNetwork> want;
    // Ties need no rule: two prefixes of equal length that contain the same address are the same
    // network.
    for (const auto& n : inserted)
      if (n.contains(a) && (!want || n.prefix_len() > want->prefix_len())) want = n;
    EXPECT_EQ(rs.lookup(a), want) << a.to_string();
  }
}

// The uplink: its pure steps as tables, then the task itself between an
// in-memory adapter and a TLS tunnel to the test node on loopback.

#include "qel-platform/coro_warnings.hpp"

#include <gtest/gtest.h>

#include "ip_text.hpp"
#include "packet_tasks_fixture.hpp"
#include "qel-client/manager/uplink.hpp"

namespace qel::client {
namespace {

using namespace test;
using qel_test::filler;
using qel_test::ipv4;
using qel_test::ipv6;
using qel_test::plain_checksum;
using qel_test::tcp;
using qel_test::udp;

using qel::test::addr;
core::RouteSet routes(std::initializer_list<const char*> nets) {
  core::RouteSet set;
  for (auto n : nets) set.insert(net(n));
  return set;
}

// ---- path choice ----

TEST(UplinkPathChoice, WeightsFollowTheMixOfFlowAndConnection) {
  // Values worked out separately from the mixing steps.
  EXPECT_EQ(path_weight(0, 0x12345678), 0x99a584650fae6a61ull);
  EXPECT_EQ(path_weight(1, 0x12345678), 0xe943c0f26d3bcc5dull);
  EXPECT_EQ(path_weight(2, 0x12345678), 0x459dacd5906e3730ull);
  EXPECT_EQ(path_weight(7, 0xFFFFFFFF), 0x5fcf884d8561f1a6ull);

  auto entries = [](std::initializer_list<std::uint64_t> numbers) {
    std::vector<PathSet::Entry> out;
    for (auto n : numbers) out.push_back({n, nullptr});
    return out;
  };
  struct Case {
    std::vector<PathSet::Entry> entries;
    std::uint32_t hash;
    std::optional<std::size_t> want;
  };
  const Case cases[] = {
      {entries({}), 0x12345678, std::nullopt},
      {entries({9}), 0x12345678, 0},
      {entries({0, 1, 2}), 0x12345678, 1},
      {entries({2, 0, 1}), 0x12345678, 2},
      {entries({3, 3}), 0x12345678, 1},  // equal weights: the later entry
      {entries({1, 2, 1}), 0x12345678, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_entry(c.entries, c.hash), c.want);
}

TEST(UplinkPathChoice, AddingAConnectionMovesOnlyTheFlowsItWins) {
  const std::vector<PathSet::Entry> two = {{0, nullptr}, {1, nullptr}};
  const std::vector<PathSet::Entry> three = {{0, nullptr}, {1, nullptr}, {2, nullptr}};
  int moved = 0;
  for (std::uint32_t h = 0; h < 3000; ++h) {
    const auto before = *pick_entry(two, h * 2654435761u);
    const auto after = *pick_entry(three, h * 2654435761u);
    if (after != before) {
      EXPECT_EQ(after, 2u) << h;
      ++moved;
    }
  }
  // About a third of the flows go to the new connection.
  EXPECT_GT(moved, 800);
  EXPECT_LT(moved, 1200);
}

TEST(UplinkPathChoice, PathSetGivesTheWinnersTunnelOrNone) {
  PathSet paths;
  EXPECT_EQ(pick_path(paths, 5), nullptr);
}

// ---- stale sources ----

TEST(UplinkSourceCheck, StaleOnlyOutsideTheAddressesOfItsFamily) {
  const auto both = AddressSet::from({net("10.7.0.2/32"), net("fd00:7::2/128")});
  const auto v4_only = AddressSet::from({net("10.7.0.0/24")});
  struct Case {
    const AddressSet* set;
    const char* source;
    bool stale;
  };
  const Case cases[] = {
      {&both, "10.7.0.2", false},
      {&both, "10.7.0.3", true},
      {&both, "fd00:7::2", false},
      {&both, "fd00:7::3", true},
      {&both, "0.0.0.0", false},
      {&both, "255.255.255.255", false},
      {&both, "127.3.4.5", false},
      {&both, "169.254.9.9", false},
      {&both, "224.0.0.251", false},
      {&both, "239.1.1.1", false},
      {&both, "::", false},
      {&both, "::1", false},
      {&both, "ff02::fb", false},
      {&both, "fe80::1", false},
      {&both, "febf::1", false},
      {&both, "fec0::1", true},  // just past fe80::/10
      {&v4_only, "10.7.0.200", false},
      {&v4_only, "10.7.1.1", true},
      {&v4_only, "2001:db8::1", false},  // no IPv6 prefix: every IPv6 source passes
  };
  for (const auto& c : cases) EXPECT_EQ(source_is_stale(*c.set, addr(c.source)), c.stale) << c.source;
}

// ---- neighbour advertisements ----

constexpr V6 kSolicitor = {0xfd, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
constexpr V6 kBlockedTarget = {0xfd, 0, 0x0b, 0xad, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
constexpr V6 kSolicitedNode = {0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0, 0, 9};

Bytes solicitation(V6 source, V6 target, std::uint8_t type = 135) {
  Bytes icmp = {type, 0, 0, 0, 0, 0, 0, 0};
  icmp.insert(icmp.end(), target.begin(), target.end());
  return ipv6(58, source, kSolicitedNode, icmp);
}

TEST(UplinkNeighbourAdvertisement, AnswersASolicitationForABlockedTarget) {
  const auto blocked = routes({"fd00:bad::/32"});
  const auto advert = neighbour_advertisement(solicitation(kSolicitor, kBlockedTarget), blocked);
  ASSERT_TRUE(advert);
  const Bytes a(advert->begin(), advert->end());
  const Bytes head = {0x60, 0, 0, 0, 0, 24, 58, 255};
  EXPECT_EQ(qel_test::slice(a, 0, 8), head);
  EXPECT_EQ(qel_test::slice(a, 8, 16), Bytes(kBlockedTarget.begin(), kBlockedTarget.end()));
  EXPECT_EQ(qel_test::slice(a, 24, 16), Bytes(kSolicitor.begin(), kSolicitor.end()));
  EXPECT_EQ(a[40], 136);
  EXPECT_EQ(a[41], 0);
  EXPECT_EQ(qel_test::slice(a, 44, 4), (Bytes{0x60, 0, 0, 0}));
  EXPECT_EQ(qel_test::slice(a, 48, 16), Bytes(kBlockedTarget.begin(), kBlockedTarget.end()));
  // The checksum over the pseudo-header and the message comes out as zero.
  const Bytes pseudo = qel_test::concat(
      {qel_test::slice(a, 8, 32), Bytes{0, 0, 0, 24, 0, 0, 0, 58}, qel_test::slice(a, 40, 24)});
  EXPECT_EQ(plain_checksum(pseudo), 0);
}

TEST(UplinkNeighbourAdvertisement, LeavesOtherPacketsAlone) {
  const auto blocked = routes({"fd00:bad::/32"});
  core::RouteSet none;
  const V6 free_target = {0xfd, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  Bytes short_one = solicitation(kSolicitor, kBlockedTarget);
  short_one.resize(63);
  struct Case {
    const char* what;
    Bytes packet;
    const core::RouteSet* blocked;
  };
  const Case cases[] = {
      {"target outside the blocked networks", solicitation(kSolicitor, free_target), &blocked},
      {"unspecified source", solicitation(V6{}, kBlockedTarget), &blocked},
      {"an advertisement, not a solicitation", solicitation(kSolicitor, kBlockedTarget, 136), &blocked},
      {"63 bytes", short_one, &blocked},
      {"no blocked networks", solicitation(kSolicitor, kBlockedTarget), &none},
      {"not ICMPv6", ipv6(17, kSolicitor, kSolicitedNode, filler(24)), &blocked},
  };
  for (const auto& c : cases) EXPECT_FALSE(neighbour_advertisement(c.packet, *c.blocked)) << c.what;
}

// ---- FEC group ----

TEST(UplinkFecGroupState, ClosesOnReachingOrPassingTheSizeInForce) {
  const Bytes p = udp4(20);
  const auto t0 = core::Clock::SteadyTime{};
  struct Step {
    unsigned choice;
    std::uint8_t group, index;
    std::optional<std::uint8_t> completed_count;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"four of four", {{4, 0, 0, {}}, {4, 0, 1, {}}, {4, 0, 2, {}}, {4, 0, 3, 4}, {4, 1, 0, {}}}},
      // The size drops below the count already in the group: the next
      // packet ends it instead of the count running on.
      {"shrinks mid-group", {{8, 0, 0, {}}, {8, 0, 1, {}}, {8, 0, 2, {}}, {2, 0, 3, 4}, {2, 1, 0, {}}, {2, 1, 1, 2}}},
      {"grows mid-group", {{2, 0, 0, {}}, {3, 0, 1, {}}, {3, 0, 2, 3}}},
      {"one is a group of one", {{1, 0, 0, 1}, {1, 1, 0, 1}}},
  };
  for (const auto& c : cases) {
    UplinkFecGroup g;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      auto pos = g.add(p, s.choice, t0);
      EXPECT_EQ(pos.group, s.group) << c.what << " step " << i;
      EXPECT_EQ(pos.index, s.index) << c.what << " step " << i;
      ASSERT_EQ(pos.completed.has_value(), s.completed_count.has_value()) << c.what << " step " << i;
      if (pos.completed) {
        EXPECT_EQ(pos.completed->count, *s.completed_count) << c.what << " step " << i;
      }
    }
  }
}

TEST(UplinkFecGroupState, SizeAbove32IsUsedAs32) {
  UplinkFecGroup g;
  const Bytes p = udp4(20);
  for (int i = 0; i < 31; ++i) EXPECT_FALSE(g.add(p, 200, {}).completed);
  EXPECT_EQ(g.size_in_force(), 32);
  auto last = g.add(p, 200, {});
  ASSERT_TRUE(last.completed);
  EXPECT_EQ(last.completed->count, 32);
}

TEST(UplinkFecGroupState, AgesAfter25MsAndClosesWithParityFromTwoPackets) {
  using namespace std::chrono_literals;
  const auto t0 = core::Clock::SteadyTime{} + 1s;
  UplinkFecGroup g;
  EXPECT_FALSE(g.due(t0 + 1h));  // nothing open
  g.add(udp4(20), 4, t0);
  g.add(udp4(30), 4, t0 + 5ms);  // the start stays at the first packet
  EXPECT_EQ(g.started(), t0);
  EXPECT_FALSE(g.due(t0 + 24ms));
  EXPECT_TRUE(g.due(t0 + 25ms));
  auto done = g.close();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->group, 0);
  EXPECT_EQ(done->count, 2);
  EXPECT_FALSE(g.open());
  EXPECT_FALSE(g.started());
  // A group of one closes without parity and still uses up its number.
  g.add(udp4(20), 4, t0);
  EXPECT_FALSE(g.close());
  EXPECT_EQ(g.add(udp4(20), 4, t0).group, 2);
}

// ---- the task ----

class UplinkTask : public PacketTasks {
 protected:
  void start(bool padding = false) {
    session->padding_enabled = padding;
    up = core::spawn(loop.io(), uplink_task(session, tunnel, metrics));
  }
  // Sends a marker packet through and waits until the node has it: the
  // tunnel keeps order, so everything injected before it has arrived too.
  void flush() {
    const std::size_t want = ++flushes_;
    adapter->inject(udp4(1, kHost4, kPeer4, 65000));
    ASSERT_TRUE(node->recorder().wait_for_connection(0, [&](const testnode::ConnectionRecord& c) {
      return static_cast<std::size_t>(std::count_if(c.datagrams.begin(), c.datagrams.end(), is_marker)) == want;
    }));
  }
  // The node's datagrams without the flush markers.
  std::vector<Bytes> forwarded() const {
    std::vector<Bytes> out;
    for (auto& d : received())
      if (!is_marker(d)) out.push_back(d);
    return out;
  }
  static bool is_marker(const Bytes& d) { return d.size() == 1 + 29 && d[0] == 0 && d[21] == 0xFD && d[22] == 0xE8; }

 private:
  std::size_t flushes_ = 0;
};

TEST_F(UplinkTask, ForwardsPlainPacketsAndDropsBrokenOnes) {
  open();
  session->set_allowed_networks({net("10.7.0.0/16"), net("2001:db8::/32")});
  start();
  const Bytes a = udp4(100);
  Bytes mismatch = udp4(50);
  mismatch.push_back(0);  // one byte past the total length
  const Bytes b = ipv6(17, {0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                       {0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, udp(1, 2, filler(10)));
  adapter->inject(a);
  adapter->inject({});
  adapter->inject(mismatch);
  adapter->inject(Bytes{0x50, 0, 0, 0});  // version 5
  adapter->inject(b);
  flush();
  const auto got = forwarded();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], qel_test::concat({Bytes{0x00}, a}));
  EXPECT_EQ(got[1], qel_test::concat({Bytes{0x00}, b}));
  EXPECT_EQ(drops(DropReason::Invalid), 3u);
  EXPECT_EQ(metrics.tun_read_packets_total.get(), 6u);
  EXPECT_EQ(metrics.tunnel_tx_packets_total.get(), 3u);
  EXPECT_EQ(metrics.tunnel_tx_bytes_total.get(), a.size() + b.size() + 29);
  EXPECT_EQ(metrics.padding_bytes_total.get(), 0u);
}

TEST_F(UplinkTask, LongRunsOfPacketsAllGetThrough) {
  open();
  start();
  // More than one run between the reader's pauses for other tasks.
  constexpr std::size_t kCount = 2500;
  for (std::size_t i = 0; i < kCount; ++i) {
    adapter->inject(udp4(10, kHost4, kPeer4, static_cast<std::uint16_t>(1000 + i)));
    if (i % 32 == 31) {
      ASSERT_TRUE(eventually([&] { return metrics.tun_read_packets_total.get() == i + 1; }));
    }
  }
  ASSERT_TRUE(wait_received(kCount));
  const auto got = received();
  for (std::size_t i = 0; i < kCount; ++i) ASSERT_EQ(qel_test::read16(got[i], 21), 1000 + i) << i;
}

TEST_F(UplinkTask, RefusedPacketsGetTheirRepliesOnTheAdapter) {
  open();
  session->set_blocked_networks({net("fd00:bad::/32"), net("10.9.0.0/16")});
  start();
  const V6 blocked6 = {0xfd, 0, 0x0b, 0xad, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const V6 own6 = {0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  adapter->inject(ipv6(17, own6, blocked6, udp(1000, 53, filler(8))));           // no_route, unreachable
  adapter->inject(udp4(8, kHost4, {10, 9, 0, 1}));                                // no_route, no reply for IPv4
  adapter->inject(udp4(8, kHost4, {192, 0, 2, 99}));                              // no_route, not blocked
  adapter->inject(ipv4(6, {10, 8, 0, 5}, kPeer4, tcp(40000, 443, 1, 0, 0x02)));  // stale SYN: reset
  adapter->inject(udp4(8, {10, 8, 0, 5}));                                        // stale UDP: nothing
  adapter->inject(solicitation(kSolicitor, kBlockedTarget));                      // advertised
  adapter->inject(udp4(1300));                                                    // too big: DF, ICMP
  flush();
  EXPECT_TRUE(forwarded().empty());
  EXPECT_EQ(drops(DropReason::NoRoute), 3u);
  EXPECT_EQ(drops(DropReason::StaleSource), 2u);
  EXPECT_EQ(drops(DropReason::TooBig), 1u);

  const auto replies = adapter->written();
  ASSERT_EQ(replies.size(), 4u);
  // ICMPv6 destination unreachable, administratively prohibited.
  EXPECT_EQ(replies[0][0] >> 4, 6);
  EXPECT_EQ(replies[0][40], 1);
  EXPECT_EQ(replies[0][41], 1);
  // TCP reset back to the stale source.
  EXPECT_EQ(replies[1][9], 6);
  EXPECT_EQ(qel_test::slice(replies[1], 16, 4), (Bytes{10, 8, 0, 5}));
  EXPECT_TRUE(replies[1][33] & 0x04);
  // The advertisement, 64 bytes with hop limit 255.
  EXPECT_EQ(replies[2].size(), 64u);
  EXPECT_EQ(replies[2][7], 255);
  EXPECT_EQ(replies[2][40], 136);
  // Fragmentation needed with the tunnel MTU.
  EXPECT_EQ(replies[3][9], 1);
  EXPECT_EQ(replies[3][20], 3);
  EXPECT_EQ(replies[3][21], 4);
  EXPECT_EQ(qel_test::read16(replies[3], 26), 1280);
}

TEST_F(UplinkTask, NoPathWithoutATunnelOrWithMtuZero) {
  open();
  start();
  session->uplink_limits.set(0, 1361);
  adapter->inject(udp4(10));
  ASSERT_TRUE(eventually([&] { return drops(DropReason::NoPath) == 1; }));
  session->uplink_limits.set(1280, 1361);
  session->paths.remove(kMainConnection);
  adapter->inject(udp4(10));
  ASSERT_TRUE(eventually([&] { return drops(DropReason::NoPath) == 2; }));
  session->paths.insert(kMainConnection, tunnel);
  flush();
  EXPECT_TRUE(forwarded().empty());
}

TEST_F(UplinkTask, RepliesAreLimitedTo100PerSecondAndKind) {
  open();
  start();
  const Bytes stale_syn = ipv4(6, {10, 8, 0, 5}, kPeer4, tcp(40000, 443, 1, 0, 0x02));
  for (int i = 0; i < 101; ++i) {
    adapter->inject(stale_syn);
    // The adapter holds 64 packets at most.
    if (i % 32 == 31) {
      ASSERT_TRUE(eventually([&] { return drops(DropReason::StaleSource) == std::uint64_t(i) + 1; }));
    }
  }
  // ICMP replies count on their own window.
  adapter->inject(udp4(1300));
  flush();
  EXPECT_EQ(drops(DropReason::StaleSource), 101u);
  EXPECT_EQ(adapter->written().size(), 101u);  // 100 resets and the too-big reply

  clock.advance(999ms);
  adapter->inject(stale_syn);
  flush();
  EXPECT_EQ(adapter->written().size(), 101u);

  clock.advance(1ms);  // the window is a second old: it starts again
  adapter->inject(stale_syn);
  flush();
  EXPECT_EQ(adapter->written().size(), 102u);
}

TEST_F(UplinkTask, FecGroupOfFourThenParity) {
  open();
  session->fec_group_choice = 4;
  start();
  std::vector<Bytes> sent;
  for (std::size_t i = 0; i < 4; ++i) sent.push_back(udp4(20 + i));
  for (auto& p : sent) adapter->inject(p);
  ASSERT_TRUE(wait_received(5));
  const auto got = received();
  for (std::uint8_t i = 0; i < 4; ++i) EXPECT_EQ(got[i], qel_test::concat({Bytes{1, 0, i}, sent[i]}));
  // Parity: [2][group][count] then the XOR of the [u16 length][packet] symbols.
  Bytes parity;
  for (auto& p : sent) {
    Bytes symbol = {static_cast<std::uint8_t>(p.size() >> 8), static_cast<std::uint8_t>(p.size())};
    symbol.insert(symbol.end(), p.begin(), p.end());
    if (parity.size() < symbol.size()) parity.resize(symbol.size());
    for (std::size_t j = 0; j < symbol.size(); ++j) parity[j] ^= symbol[j];
  }
  EXPECT_EQ(got[4], qel_test::concat({Bytes{2, 0, 4}, parity}));
}

TEST_F(UplinkTask, ShrinkingGroupSizeStillClosesTheGroup) {
  open();
  session->fec_group_choice = 8;
  start();
  for (int i = 0; i < 3; ++i) adapter->inject(udp4(20));
  ASSERT_TRUE(wait_received(3));
  session->fec_group_choice = 2;
  adapter->inject(udp4(20));
  adapter->inject(udp4(20));
  ASSERT_TRUE(wait_received(6));
  const auto got = received();
  EXPECT_EQ(qel_test::slice(got[3], 0, 3), (Bytes{1, 0, 3}));
  EXPECT_EQ(qel_test::slice(got[4], 0, 3), (Bytes{2, 0, 4}));  // parity of all four
  EXPECT_EQ(qel_test::slice(got[5], 0, 3), (Bytes{1, 1, 0}));  // next group
}

TEST_F(UplinkTask, OpenGroupsAgeOutOnTheTickerWhichSleepsOnlyWhileAGroupIsOpen) {
  open();
  const auto t0 = clock.now();
  start();
  // Waits until the ticker sleeps for the tick at t0 + d.
  auto ticker_at = [&](std::chrono::milliseconds d) {
    return eventually([&] { return clock.next_deadline() == t0 + d; });
  };
  // A plain packet through: the task runs, and with no group open nothing
  // is armed, however long the tunnel stays idle.
  adapter->inject(udp4(20));
  ASSERT_TRUE(wait_received(1));
  EXPECT_EQ(clock.next_deadline(), std::nullopt);
  session->fec_group_choice = 4;

  // One packet, then silence: the group closes without parity.
  adapter->inject(udp4(20));
  ASSERT_TRUE(wait_received(2));
  ASSERT_TRUE(ticker_at(10ms));
  clock.advance(30ms);
  // Closed at the tick of 30 ms; the ticker parks again.
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 0; }));
  EXPECT_EQ(clock.next_deadline(), std::nullopt);
  // Two packets, then silence: parity at the first tick 25 ms or more on.
  adapter->inject(udp4(20));
  adapter->inject(udp4(21));
  ASSERT_TRUE(wait_received(4));
  ASSERT_TRUE(ticker_at(40ms));
  clock.advance(20ms);  // the tick at 50: 20 ms old
  ASSERT_TRUE(ticker_at(60ms));
  EXPECT_EQ(node->recorder().connection(0)->datagram_count, 4u);
  clock.advance(10ms);  // tick at 60: 30 ms old
  ASSERT_TRUE(wait_received(5));
  const auto got = received();
  EXPECT_EQ(qel_test::slice(got[2], 0, 3), (Bytes{1, 1, 0}));  // group 0 closed without parity
  EXPECT_EQ(qel_test::slice(got[3], 0, 3), (Bytes{1, 1, 1}));
  EXPECT_EQ(qel_test::slice(got[4], 0, 3), (Bytes{2, 1, 2}));
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 0; }));
}

TEST_F(UplinkTask, PacketTooLongForFecEndsTheGroupAndGoesPlain) {
  open();
  session->uplink_limits.set(1400, 1361);
  session->fec_group_choice = 4;
  start();
  adapter->inject(udp4(20));
  adapter->inject(udp4(20));
  // n + 5 is past the TLS limit of 1361, n + 1 is not.
  const Bytes big = udp4(1358 - 28);
  adapter->inject(big);
  ASSERT_TRUE(wait_received(4));
  const auto got = received();
  EXPECT_EQ(qel_test::slice(got[2], 0, 3), (Bytes{2, 0, 2}));
  EXPECT_EQ(got[3], qel_test::concat({Bytes{0}, big}));
  // Two tunnels in the path set: no FEC at all.
  session->paths.insert(5, tunnel);
  adapter->inject(udp4(20));
  ASSERT_TRUE(wait_received(5));
  EXPECT_EQ(received()[4][0], 0);
}

TEST_F(UplinkTask, OversizedReadsAreTooBigAndTheWindowFollowsTheMtu) {
  open();
  start();
  // 3000 bytes against a 2048-byte window: the read is cut.
  adapter->inject(udp4(3000 - 28));
  adapter->inject(udp4(10));
  ASSERT_TRUE(wait_received(1));
  EXPECT_EQ(drops(DropReason::TooBig), 1u);
  EXPECT_EQ(drops(DropReason::Invalid), 0u);
  // With an MTU of 3000 the window holds the whole packet; it is still
  // too big for the tunnel's datagrams, and gets its reply.
  session->uplink_limits.set(3000, 1361);
  flush();  // the read already waiting keeps its window
  adapter->inject(udp4(2500 - 28));
  flush();
  EXPECT_EQ(drops(DropReason::TooBig), 2u);
  EXPECT_EQ(drops(DropReason::Invalid), 0u);
  EXPECT_EQ(adapter->written().size(), 1u);
}

TEST_F(UplinkTask, PaddingFillsConnectionStartsAndIsOffAtZeroPercent) {
  open();
  session->padding_budget_percent = 50;
  start(true);
  const Bytes syn = ipv4(6, kHost4, kPeer4, tcp(40000, 443, 1, 0, 0x02));
  adapter->inject(syn);
  ASSERT_TRUE(wait_received(1));
  const Bytes frame = received()[0];
  EXPECT_EQ(frame[0], 0x80);
  EXPECT_EQ(qel_test::read16(frame, 1), syn.size());
  EXPECT_EQ(qel_test::slice(frame, 3, syn.size()), syn);
  // The frame lands in the top eighth of what the datagram limit carries.
  EXPECT_GE(frame.size(), 3 + 1358 - 1358 / 8);
  EXPECT_LE(frame.size(), 1361u);
  EXPECT_EQ(metrics.padding_bytes_total.get(), frame.size() - 3 - syn.size());

  // Past 1024 bytes there is no size bucket: no padding.
  session->uplink_limits.set(1400, 1361);
  const Bytes large = udp4(1300 - 28);
  adapter->inject(large);
  ASSERT_TRUE(wait_received(2));
  EXPECT_EQ(received()[1], qel_test::concat({Bytes{0}, large}));
}

// A run's random source whose every draw is 2^32 - 1.
class AllOnes final : public core::RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override { std::fill(out.begin(), out.end(), 0xff); }
};

// Padded lengths show on the wire: each one must be a fresh draw of the
// run's strong source, not the output of a generator an observer could
// work out from a few of them.
TEST_F(UplinkTask, EveryPaddingLengthIsADrawOfTheRunsRandomSource) {
  open();
  static AllOnes ones;  // outlives the task, which TearDown stops
  session->random = &ones;
  session->padding_budget_percent = 50;
  start(true);
  // 38-byte packets: bucket 64 leaves room for 26, and 2^32 - 1 mod 27 is 21.
  constexpr std::size_t kCount = 60;
  for (std::size_t i = 0; i < kCount; ++i) adapter->inject(udp4(10));
  ASSERT_TRUE(wait_received(kCount));
  std::size_t padded = 0;
  for (const auto& d : received()) {
    if (d[0] != 0x80) continue;
    ++padded;
    EXPECT_EQ(d.size(), 3 + 38 + 21u);
  }
  // The 50 % budget lets most of them through.
  EXPECT_GT(padded, kCount / 2);
  EXPECT_EQ(metrics.padding_bytes_total.get(), 21 * padded);
}

TEST_F(UplinkTask, ZeroBudgetTurnsPaddingOff) {
  open();
  session->padding_budget_percent = 0;
  start(true);
  adapter->inject(ipv4(6, kHost4, kPeer4, tcp(40000, 443, 1, 0, 0x02)));
  for (int i = 0; i < 20; ++i) adapter->inject(udp4(10));
  ASSERT_TRUE(wait_received(21));
  for (auto& d : received()) EXPECT_EQ(d[0], 0);
  EXPECT_EQ(metrics.padding_bytes_total.get(), 0u);
}

TEST_F(UplinkTask, FailedSendsAreCountedAndTheTaskGoesOn) {
  open();
  start();
  tunnel->close(core::CloseCode::Normal, "");
  loop.run([](std::shared_ptr<transport::Tunnel> t) -> asio::awaitable<int> {
    co_await t->closed();
    co_return 0;
  }(tunnel));
  adapter->inject(udp4(10));
  adapter->inject(udp4(10));
  ASSERT_TRUE(eventually([&] { return drops(DropReason::SendError) == 2; }));
  EXPECT_FALSE(up->is_finished());
}

TEST_F(UplinkTask, EndsWithTheAdapterReadError) {
  open();
  start();
  adapter->fail_reads();
  auto joined = loop.run(up->join());
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->display(), platform::kAdapterClosed);
}

}  // namespace
}  // namespace qel::client

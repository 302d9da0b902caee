// The downlink: frame decoding and FEC rebuilding as tables, then the task
// between a TLS tunnel from the test node on loopback and an in-memory
// adapter.

#include "qel-platform/coro_warnings.hpp"

#include <gtest/gtest.h>

#include "packet_tasks_fixture.hpp"
#include "qel-client/manager/downlink.hpp"
#include "qel-client/manager/path_drivers.hpp"

namespace qel::client {
namespace {

using namespace test;
using qel_test::concat;

// The first byte is the frame's kind: 0 for plain data, 1 for data that belongs to an FEC group, 2
// for parity.
Bytes data_frame(const Bytes& p) { return concat({Bytes{0}, p}); }
Bytes fec_data(std::uint8_t group, std::uint8_t index, const Bytes& p) { return concat({Bytes{1, group, index}, p}); }
// [2][group][count] and the XOR of the packets' [u16 length][packet] symbols.
Bytes fec_parity(std::uint8_t group, std::uint8_t count, std::initializer_list<Bytes> packets) {
  // Grows to the longest symbol, so shorter ones act as if filled up with zeros. The length is
  // XORed in with the packet, as 0x01 0x2C for 300 bytes, which lets the receiver cut a rebuilt
  // packet to its true size.
  Bytes parity;
  for (const auto& p : packets) {
    Bytes symbol = {static_cast<std::uint8_t>(p.size() >> 8), static_cast<std::uint8_t>(p.size())};
    symbol.insert(symbol.end(), p.begin(), p.end());
    if (parity.size() < symbol.size()) parity.resize(symbol.size());
    for (std::size_t j = 0; j < symbol.size(); ++j) parity[j] ^= symbol[j];
  }
  return concat({Bytes{2, group, count}, parity});
}

// What one datagram gave: "invalid", or the packets in order, "+" marking a
// rebuilt one.
struct Outcome {
  bool invalid = false;
  std::vector<Bytes> packets;
  bool recovered = false;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};
// Copies the packets into an Outcome that owns its bytes and can be compared as a whole. The
// recovered flag belongs to the datagram, not to one packet in it.
Outcome run(DownlinkDecoder& d, const Bytes& datagram) {
  auto got = d.decode(datagram);
  Outcome o{got.invalid, {}, got.recovered};
  for (const auto& p : got.list()) o.packets.emplace_back(p.packet.begin(), p.packet.end());
  return o;
}
const Outcome kInvalid{true, {}, false};
const Outcome kNothing{false, {}, false};
Outcome delivered(std::vector<Bytes> packets) { return {false, std::move(packets), false}; }
// The flag is set once even if the list also holds the packet that arrived; the rebuilt one comes
// first.
Outcome rebuilt_then(std::vector<Bytes> packets) { return {false, std::move(packets), true}; }

TEST(DownlinkFrames, DataFramesDecodeOrCountInvalid) {
  const Bytes p = udp4(40);
  Bytes trailing = p;
  trailing.insert(trailing.end(), {9, 9, 9});
  // The 0x80 bit announces a 16-bit length ahead of the packet. Its high byte is fixed at 0 here,
  // so p has to stay below 256 bytes.
  const Bytes padded = concat({Bytes{0x80, 0, static_cast<std::uint8_t>(p.size())}, p, Bytes(30, 0)});
  // Claims one byte more than follows, the smallest length that must be refused.
  const Bytes overlong = concat({Bytes{0x80, 0, static_cast<std::uint8_t>(p.size() + 1)}, p});
  struct Case {
    const char* what;
    Bytes datagram;
    Outcome want;
  };
  const Case cases[] = {
      {"plain", data_frame(p), delivered({p})},
      {"padded: padding left out", padded, delivered({p})},
      {"padded length past the bytes", overlong, kInvalid},
      {"trailing bytes cut to the total length", data_frame(trailing), delivered({p})},
      {"empty", {}, kInvalid},
      {"kind 3", concat({Bytes{3}, p}), kInvalid},
      {"kind 15", concat({Bytes{0x0F}, p}), kInvalid},
      {"not IP", data_frame(Bytes{0x50, 1, 2, 3}), kInvalid},
      {"FEC data too short", Bytes{1, 0}, kInvalid},
      {"FEC data with a bad packet", fec_data(0, 0, Bytes{0x45, 0, 0}), kInvalid},
      {"parity too short", Bytes{2, 0}, kInvalid},
  };
  for (const auto& c : cases) {
    // A new decoder for each case, so no group state leaks from one row to the next.
    DownlinkDecoder d;
    EXPECT_EQ(run(d, c.datagram), c.want) << c.what;
  }
}

TEST(DownlinkFrames, FecGroupsRebuildOneLostPacket) {
  // The sizes differ so that rebuilding has to get both the zero fill and the length right. The
  // last argument is the source port, which also tells the packets apart.
  const Bytes a = udp4(20), b = udp4(31, kHost4, kPeer4, 7), c = udp4(25, kHost4, kPeer4, 8);
  Bytes b_trailing = b;  // a rebuilt packet is cut to its stated length too
  struct Step {
    Bytes datagram;
    Outcome want;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"middle lost, parity last",
       {{fec_data(0, 0, a), delivered({a})},
        {fec_data(0, 2, c), delivered({c})},
        {fec_parity(0, 3, {a, b, c}), rebuilt_then({b})}}},
      {"nothing lost",
       {{fec_data(0, 0, a), delivered({a})},
        {fec_data(0, 1, b), delivered({b})},
        {fec_data(0, 2, c), delivered({c})},
        {fec_parity(0, 3, {a, b, c}), kNothing}}},
      {"parity first: the rebuilt packet comes before the one that completed it",
       {{fec_parity(4, 3, {a, b, c}), kNothing},
        {fec_data(4, 2, c), delivered({c})},
        {fec_data(4, 0, a), rebuilt_then({b, a})}}},
      {"two lost: nothing to rebuild",
       {{fec_data(0, 0, a), delivered({a})}, {fec_parity(0, 3, {a, b, c}), kNothing}}},
      // A data frame whose index is at or past the group's count is
      // delivered but never stands in for a missing packet.
      {"stray index does not count towards the rebuild",
       {{fec_data(0, 0, a), delivered({a})},
        {fec_data(0, 7, c), delivered({c})},
        {fec_parity(0, 3, {a, b, c}), kNothing}}},
      {"stray index beside a rebuildable group",
       {{fec_data(0, 0, a), delivered({a})},
        {fec_data(0, 5, c), delivered({c})},
        {fec_parity(0, 2, {a, b}), rebuilt_then({b})}}},
      {"stray index arriving after the parity",
       {{fec_parity(0, 2, {a, b}), kNothing},
        {fec_data(0, 2, c), delivered({c})},
        {fec_data(0, 1, b), rebuilt_then({a, b})}}},
      {"group numbers keep groups apart",
       {{fec_data(1, 0, a), delivered({a})},
        {fec_parity(2, 2, {a, b}), kNothing},
        {fec_data(2, 0, a), rebuilt_then({b, a})}}},
  };
  for (const auto& c : cases) {
    // One decoder lives through all steps of a case, because the groups it remembers from earlier
    // steps are what is tested.
    DownlinkDecoder d;
    for (std::size_t i = 0; i < c.steps.size(); ++i) EXPECT_EQ(run(d, c.steps[i].datagram), c.steps[i].want) << c.what << " step " << i;
  }
}

TEST(DownlinkFrames, RebuiltPacketWithABadHeaderIsDroppedUnseen) {
  const Bytes a = udp4(20);
  const Bytes junk = {0x45, 0, 0, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};  // total < header
  DownlinkDecoder d;
  EXPECT_EQ(run(d, fec_data(0, 0, a)), delivered({a}));
  // Only index 1 is missing, so the XOR does give back junk. Its stated total length of 10 is
  // below its 20-byte header, so it is dropped, and neither the invalid nor the recovered flag is
  // set.
  EXPECT_EQ(run(d, fec_parity(0, 2, {a, junk})), kNothing);
}

TEST(DownlinkFrames, LateFramesOfAnOldGroupStartAfresh) {
  const Bytes a = udp4(20), b = udp4(21), c = udp4(22);
  DownlinkDecoder d;
  EXPECT_EQ(run(d, fec_data(0, 0, a)), delivered({a}));
  // With group 0 these make 65 groups, enough to push the first one out. What they deliver does
  // not matter here.
  for (std::uint8_t g = 1; g <= 64; ++g) run(d, fec_data(g, 0, c));
  // Group 0 is gone: its late parity finds no packet to rebuild from,
  // where the old entry would have given back b.
  EXPECT_EQ(run(d, fec_parity(0, 2, {a, b})), kNothing);
}

// ---- the task ----

class DownlinkTask : public PacketTasks {
 protected:
  // The task is started separately from open(), so that a test can let datagrams pile up in the
  // tunnel first.
  void start() { down = core::spawn(loop.io(), downlink_task(session, tunnel, metrics)); }
  void from_node(Bytes datagram) { node->connection(0).send_datagram(std::move(datagram)); }
  bool written(std::size_t n) {
    return eventually([&] { return adapter->written().size() >= n; });
  }
  // The adapter holds a packet before the task counts its batch: wait for both.
  bool written_and_counted(std::size_t n) {
    return eventually(
        [&] { return adapter->written().size() >= n && metrics.tun_write_packets_total.get() >= n; });
  }
};

TEST_F(DownlinkTask, WritesPacketsInOrderAndCountsThem) {
  open();
  start();
  const Bytes a = udp4(40, kPeer4, kHost4), b = udp4(60, kPeer4, kHost4), c = udp4(10, kPeer4, kHost4);
  Bytes trailing = b;
  trailing.insert(trailing.end(), {1, 2, 3, 4});
  from_node(data_frame(a));
  // Kind 3 does not exist: it is counted as an invalid drop, and the frames behind it still get
  // through.
  from_node(Bytes{3, 1, 2});
  from_node(fec_data(0, 0, a));
  // Only index 0 of the three has arrived, so two packets are missing and nothing can be rebuilt
  // yet.
  from_node(fec_parity(0, 3, {a, b, c}));
  from_node(fec_data(0, 2, c));  // rebuilds b, written before c
  from_node(data_frame(trailing));
  ASSERT_TRUE(written_and_counted(5));
  EXPECT_EQ(adapter->written(), (std::vector<Bytes>{a, a, b, c, b}));
  EXPECT_EQ(metrics.tunnel_rx_packets_total.get(), 5u);
  // Counts the packets themselves: frame headers, the parity frame and the four trailing bytes are
  // left out, while the rebuilt b counts like one that arrived.
  EXPECT_EQ(metrics.tunnel_rx_bytes_total.get(), 2 * a.size() + 2 * b.size() + c.size());
  EXPECT_EQ(metrics.tun_write_packets_total.get(), 5u);
  EXPECT_EQ(metrics.fec_recovered_total.get(), 1u);
  EXPECT_EQ(drops(DropReason::Invalid), 1u);
}

TEST_F(DownlinkTask, DatagramsQueuedTogetherAreWrittenAsOneBatch) {
  open();
  constexpr std::size_t kCount = 40;
  for (std::size_t i = 0; i < kCount; ++i)
    from_node(data_frame(udp4(10, kPeer4, kHost4, static_cast<std::uint16_t>(1000 + i))));
  // All of them wait in the tunnel before the task takes the first.
  ASSERT_TRUE(eventually([&] { return tunnel->path_stats().datagrams_received == kCount; }));
  // Started only now, so that the batch size below does not depend on how fast the datagrams came
  // in.
  start();
  ASSERT_TRUE(written_and_counted(kCount));
  EXPECT_EQ(adapter->batches(), std::vector<std::size_t>{kCount});
  const auto got = adapter->written();
  // Offset 20 is just behind the 20-byte IP header and holds the source port, which numbers the
  // packets and so proves their order.
  for (std::size_t i = 0; i < kCount; ++i) ASSERT_EQ(qel_test::read16(got[i], 20), 1000 + i) << i;
  EXPECT_EQ(metrics.tun_write_packets_total.get(), kCount);
}

TEST_F(DownlinkTask, LongRunsOfDatagramsAllGetThrough) {
  open();
  start();
  // More than one run between the task's pauses for other tasks.
  constexpr std::size_t kCount = 2500;
  for (std::size_t i = 0; i < kCount; ++i) {
    from_node(data_frame(udp4(10, kPeer4, kHost4, static_cast<std::uint16_t>(1000 + i))));
    // The tunnel's incoming queue drops what does not fit.
    if (i % 200 == 199) {
      // Lets the task catch up after each 200: at i = 199 it waits for 200 packets. A drop in the
      // queue would leave this wait unfulfilled and fail the test here.
      ASSERT_TRUE(written(i + 1));
    }
  }
  ASSERT_TRUE(written(kCount));
  const auto got = adapter->written();
  for (std::size_t i = 0; i < kCount; ++i) ASSERT_EQ(qel_test::read16(got[i], 20), 1000 + i) << i;
}

TEST_F(DownlinkTask, SpoofedSourcesAndFailedWritesAreCounted) {
  open();
  start();
  const Bytes spoofed = udp4(10, {192, 0, 2, 1}, kHost4);
  const Bytes good = udp4(10, kPeer4, kHost4);
  from_node(data_frame(spoofed));
  from_node(data_frame(good));
  // The good packet was sent after the spoofed one, so once it is written the spoofed one has been
  // dealt with and its drop can be checked.
  ASSERT_TRUE(written(1));
  EXPECT_EQ(adapter->written(), std::vector<Bytes>{good});
  EXPECT_EQ(drops(DropReason::Spoofed), 1u);

  adapter->fail_sends(true);
  from_node(data_frame(good));
  // The failed write must be counted before sends are allowed again; otherwise the packet might
  // still be written and the totals below would be off.
  ASSERT_TRUE(eventually([&] { return drops(DropReason::TunError) == 1; }));
  adapter->fail_sends(false);
  from_node(data_frame(good));
  ASSERT_TRUE(written_and_counted(2));
  EXPECT_EQ(metrics.tun_write_packets_total.get(), 2u);
  // All three good packets count as received, including the one whose write failed; the spoofed
  // one does not. Only two count as written.
  EXPECT_EQ(metrics.tunnel_rx_packets_total.get(), 3u);
}

TEST_F(DownlinkTask, EndsWithTheTunnelsCloseReason) {
  open();
  start();
  node->connection(0).send_close_frame(core::CloseCode::Superseded.wire(), "elsewhere");
  // The task returns the tunnel's error as its result, so the join gives both the kind of the end
  // and the code the node sent.
  auto joined = loop.run(down->join());
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->kind, transport::TransportError::Kind::ClosedByPeer);
  EXPECT_EQ(joined->reason, core::CloseCode::Superseded);
}

TEST_F(DownlinkTask, StandardDriversCarryPacketsBothWays) {
  // The node sends packets back with their addresses exchanged, so what went out from the host
  // returns as valid traffic to it.
  open(testnode::EchoMode::SwapAddresses);
  const auto drivers = standard_path_drivers();
  ASSERT_TRUE(drivers.uplink && drivers.downlink && drivers.drive && drivers.bonding);
  up = core::spawn(loop.io(), drivers.uplink(session, tunnel));
  down = core::spawn(loop.io(), drivers.downlink(session, tunnel));
  // Out as data frames, back with the addresses swapped.
  const Bytes a = udp4(30), b = udp4(40);
  adapter->inject(a);
  adapter->inject(b);
  ASSERT_TRUE(written(2));
  auto swapped = [](Bytes p) {
    // Exchanges bytes 12 to 15, the IPv4 source, with bytes 16 to 19, the destination.
    std::swap_ranges(p.begin() + 12, p.begin() + 16, p.begin() + 16);
    return p;
  };
  const auto got = adapter->written();
  ASSERT_GE(got.size(), 2u);
  // Compares the eight address bytes only. The different sizes of a and b show that the order was
  // kept.
  EXPECT_EQ(qel_test::slice(got[0], 12, 8), qel_test::slice(swapped(a), 12, 8));
  EXPECT_EQ(got[0].size(), a.size());
  EXPECT_EQ(qel_test::slice(got[1], 12, 8), qel_test::slice(swapped(b), 12, 8));
}

}  // namespace
}  // namespace qel::client

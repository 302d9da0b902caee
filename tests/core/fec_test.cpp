/*
 * Tests forward erasure coding, where the XOR of a group of packets lets a receiver rebuild one
 * that was lost. On the sending side FecEncoder takes packets one at a time, numbers them and
 * hands out the parity when a group fills or is closed. The frame functions put a three-byte
 * header before data or parity, and the decoders read it back. FecWindow collects data and parity
 * by group, in either order, and returns the missing packet once just one is absent. Expected
 * parities come from parity_of, a plain second implementation that shares no code with the
 * encoder.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "core/packet_builders.hpp"
#include "qel-core/fec.hpp"

using namespace qel_test;
using namespace std::chrono_literals;
using qel::ByteView;
using qel::core::FecEncoder;
using qel::core::FecWindow;
using qel::core::FrameError;

namespace {

// XOR of the symbols [u16 length][packet], written out plainly.
Bytes parity_of(const std::vector<Bytes>& packets) {
  Bytes out;
  for (const auto& p : packets) {
    // The length goes in high byte first and is XORed like the data, so a rebuilt symbol also
    // tells how long the lost packet was.
    Bytes sym = {static_cast<std::uint8_t>(p.size() >> 8), static_cast<std::uint8_t>(p.size())};
    sym.insert(sym.end(), p.begin(), p.end());
    // Growing with zeros before the XOR makes a shorter symbol count as zero-padded and keeps the
    // loop below inside out, whichever packet is longest.
    if (out.size() < sym.size()) out.resize(sym.size(), 0);
    for (std::size_t i = 0; i < sym.size(); ++i) out[i] ^= sym[i];
  }
  return out;
}

// Copies the viewed bytes so that they can be compared by content with an expected Bytes.
Bytes to_bytes(ByteView v) { return Bytes(v.begin(), v.end()); }

// Packets of the given lengths with distinct contents.
std::vector<Bytes> packets(std::initializer_list<std::size_t> lens) {
  std::vector<Bytes> out;
  std::uint8_t seed = 3;
  // The seed moves on for each packet, giving 43, 83, 123 for three of them, so a packet rebuilt
  // in place of another does not pass unnoticed.
  for (auto n : lens) out.push_back(filler(n, seed += 40));
  return out;
}

}  // namespace

TEST(FecEncoder, GroupSizeIsClamped) {
  EXPECT_EQ(FecEncoder(0).group_size(), 1);
  EXPECT_EQ(FecEncoder(40).group_size(), 32);
  EXPECT_EQ(FecEncoder(32).group_size(), 32);
  FecEncoder e(5);
  // The free function applies the same limits of 1 and 32 as the constructor: 0 gives 1, 33 gives
  // 32, and 7 passes unchanged.
  EXPECT_EQ(qel::core::fec_group_size(e, 0), 1);
  EXPECT_EQ(qel::core::fec_group_size(e, 33), 32);
  EXPECT_EQ(qel::core::fec_group_size(e, 7), 7);

  // Size 1: every packet is its own group and completes at once.
  FecEncoder one(0);
  Bytes a = {0xAA, 0xBB};
  auto pos = qel::core::fec_accumulate(one, a);
  EXPECT_EQ(pos.group, 0);
  EXPECT_EQ(pos.index, 0);
  ASSERT_TRUE(pos.completed);
  EXPECT_EQ(pos.completed->group, 0);
  EXPECT_EQ(pos.completed->count, 1);
  // The parity of a single packet is its own symbol: length 2 as 00 02, then the two bytes.
  EXPECT_EQ(to_bytes(pos.completed->parity), (Bytes{0x00, 0x02, 0xAA, 0xBB}));
  auto pos2 = qel::core::fec_accumulate(one, a);
  EXPECT_EQ(pos2.group, 1);
  // The position names the group the packet went into, while group() names the one the next packet
  // will join. After two groups of one packet these are 1 and 2.
  EXPECT_EQ(one.group(), 2);
}

TEST(FecEncoder, ParityOfAGroup) {
  FecEncoder e(3);
  Bytes a = {0xAA, 0xBB}, b = {0x01};
  auto p0 = qel::core::fec_accumulate(e, a);
  EXPECT_FALSE(p0.completed);
  // The running parity can be read while the group is still open.
  EXPECT_EQ(to_bytes(e.parity()), (Bytes{0x00, 0x02, 0xAA, 0xBB}));
  auto p1 = qel::core::fec_accumulate(e, b);
  EXPECT_EQ(p1.index, 1);
  // 00 02 AA BB ^ 00 01 01 = 00 03 AB BB
  EXPECT_EQ(to_bytes(e.parity()), (Bytes{0x00, 0x03, 0xAB, 0xBB}));

  FecEncoder f(3);
  auto pk = packets({100, 60, 80});
  std::optional<qel::core::FecCompleted> done;
  for (std::size_t i = 0; i < pk.size(); ++i) {
    auto pos = qel::core::fec_accumulate(f, pk[i]);
    EXPECT_EQ(pos.group, 0);
    EXPECT_EQ(pos.index, i);
    if (pos.completed) done = pos.completed;
  }
  ASSERT_TRUE(done);
  // The longest packet sets the size: 100 bytes plus the two length bytes. The 60 and 80 byte
  // packets count as zero-padded.
  EXPECT_EQ(done->parity.size(), 102u);
  EXPECT_EQ(done->count, 3);
  EXPECT_EQ(to_bytes(done->parity), parity_of(pk));
  // Completing the group has already reset the encoder for group 1, yet the result kept in done
  // still holds the parity of group 0.
  EXPECT_EQ(f.group(), 1);
  EXPECT_EQ(f.index(), 0);
  EXPECT_TRUE(f.parity().empty());

  // Group numbers wrap from 255 to 0.
  FecEncoder w(1);
  for (int i = 0; i < 256; ++i) (void)qel::core::fec_accumulate(w, a);
  EXPECT_EQ(w.group(), 0);
}

TEST(FecEncoder, ClosingAPartialGroup) {
  FecEncoder e(10);
  EXPECT_FALSE(e.close_group());  // nothing open
  EXPECT_EQ(e.group(), 0);
  Bytes a = filler(30), b = filler(50, 9);
  (void)qel::core::fec_accumulate(e, a);
  EXPECT_FALSE(e.close_group());  // one packet: no parity, but the number advances
  EXPECT_EQ(e.group(), 1);
  EXPECT_EQ(e.index(), 0);
  (void)qel::core::fec_accumulate(e, a);
  (void)qel::core::fec_accumulate(e, b);
  auto done = e.close_group();
  ASSERT_TRUE(done);
  // The lone packet before used up number 0, so this pair is group 1, and closing it moves on to
  // 2.
  EXPECT_EQ(done->group, 1);
  EXPECT_EQ(done->count, 2);
  EXPECT_EQ(to_bytes(done->parity), parity_of({a, b}));
  EXPECT_EQ(e.group(), 2);
}

TEST(FecFrames, KindOneFrameOrTooBigReply) {
  Bytes pkt = ipv4(17, kA4, kB4, udp(1, 2, filler(72)));  // 100 bytes, DF set
  // The three bytes before the packet are room for the frame header. They start as 0xEE so that a
  // header byte left unwritten would show up in the comparison.
  Bytes buf = concat({{0xEE, 0xEE, 0xEE}, pkt});
  auto out = qel::core::frame_too_big_reply(buf, 1400, 1500, 7, 3);
  ASSERT_TRUE(std::holds_alternative<qel::core::FecFrameReady>(out));
  EXPECT_EQ(to_bytes(std::get<qel::core::FecFrameReady>(out).frame), concat({{0x01, 0x07, 0x03}, pkt}));

  // Here reply tells whether a refused packet should also yield a message for its sender. It does
  // not tell whether the packet is refused: the case without don't-fragment is refused with no
  // reply.
  struct Case {
    std::string name;
    Bytes packet;
    std::uint16_t mtu;
    std::size_t limit;
    bool reply;
  } cases[] = {
      {"above mtu", pkt, 99, 1500, true},
      {"frame above limit", pkt, 1400, 102, true},
      {"frame at limit", pkt, 100, 103, false},
      {"above mtu without don't-fragment", ipv4(17, kA4, kB4, udp(1, 2, filler(72)), {.flags_frag = 0}), 99, 1500,
       false},
  };
  for (const auto& c : cases) {
    Bytes b = concat({{0, 0, 0}, c.packet});
    auto r = qel::core::frame_too_big_reply(b, c.mtu, c.limit, 1, 1);
    // The frame is 3 + 100 = 103 bytes, so a limit of 103 just fits while 102 does not. The packet
    // also equals the mtu of 100, which is still allowed.
    if (c.name == "frame at limit") {
      EXPECT_TRUE(std::holds_alternative<qel::core::FecFrameReady>(r)) << c.name;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<qel::core::FecTooBig>(r)) << c.name;
    const auto& tb = std::get<qel::core::FecTooBig>(r);
    EXPECT_EQ(tb.reply.has_value(), c.reply) << c.name;
    if (tb.reply) {
      // The ICMP message follows the 20-byte IPv4 header. Type 3 with code 4 means that
      // fragmentation was needed but don't-fragment was set.
      EXPECT_EQ((*tb.reply)[20], 3) << c.name;
      EXPECT_EQ((*tb.reply)[21], 4) << c.name;
      // The next-hop MTU sits 6 bytes into the ICMP header and is never reported below 576: an mtu
      // of 99 is sent as 576, one of 1400 as it is.
      EXPECT_EQ(read16(*tb.reply, 26), std::max<std::uint16_t>(c.mtu, 576)) << c.name;
    }
  }

  Bytes parity = {0x01, 0x02, 0x03};
  EXPECT_EQ(qel::core::encode_fec_parity_frame(5, 3, parity), (Bytes{0x02, 0x05, 0x03, 0x01, 0x02, 0x03}));
  // Encoding into an existing buffer must replace its contents: of the 100 old bytes nothing may
  // remain behind the three-byte header, even with an empty parity.
  Bytes reused(100, 0xFF);
  qel::core::encode_fec_parity_frame(reused, 255, 0, {});
  EXPECT_EQ(reused, (Bytes{0x02, 0xFF, 0x00}));
}

TEST(FecFrames, DecodeDataFrame) {
  Bytes pkt = ipv4(17, kA4, kB4, udp(1, 2, filler(12)));
  // An empty err means the frame decodes to group 9, index 4 and pkt. The order of the checks
  // matters: two bytes of kind 0 are reported as truncated, not as a wrong kind. The kind is the
  // low nibble alone, so 0x82 is kind 2.
  struct Case {
    std::string name;
    Bytes frame;
    std::optional<FrameError> err;
  } cases[] = {
      {"ok", concat({{0x01, 0x09, 0x04}, pkt}), std::nullopt},
      {"high nibble ignored", concat({{0xF1, 0x09, 0x04}, pkt}), std::nullopt},
      {"trailing bytes cut", concat({{0x01, 0x09, 0x04}, pkt, {1, 2, 3}}), std::nullopt},
      {"two bytes", {0x01, 0x09}, FrameError::truncated()},
      {"two bytes of another kind", {0x00, 0x09}, FrameError::truncated()},
      {"no packet", {0x01, 0x09, 0x04}, FrameError::truncated()},
      {"kind 0", concat({{0x00, 0x09, 0x04}, pkt}), FrameError::wrong_kind(0)},
      {"kind 2", concat({{0x82, 0x09, 0x04}, pkt}), FrameError::wrong_kind(2)},
      {"ip length beyond bytes", concat({{0x01, 0x09, 0x04}, slice(pkt, 0, pkt.size() - 1)}),
       FrameError::length_mismatch()},
      {"not ip", {0x01, 0x09, 0x04, 0x35, 0, 0, 0}, FrameError::not_ip()},
  };
  for (const auto& c : cases) {
    auto r = qel::core::decode_fec_data_frame(c.frame);
    if (c.err) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->group, 9);
    EXPECT_EQ(r->index, 4);
    // The length in the IP header decides where the packet ends, so the three extra bytes of the
    // trailing case are cut off, while one byte too few is an error.
    EXPECT_EQ(to_bytes(r->packet.packet), pkt) << c.name;
  }
}

TEST(FecFrames, DecodeParityFrame) {
  // Unlike a data frame, a parity frame may end right after its header; the decoder then returns
  // an empty parity.
  Bytes empty_parity = {0x02, 0x10, 0x05};
  auto r = qel::core::decode_fec_parity_frame(empty_parity);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->group, 0x10);
  EXPECT_EQ(r->count, 5);
  EXPECT_TRUE(r->parity.empty());
  Bytes two = {0x72, 0x01, 0x02, 0xAA, 0xBB};  // high nibble ignored
  auto s = qel::core::decode_fec_parity_frame(two);
  ASSERT_TRUE(s);
  EXPECT_EQ(to_bytes(s->parity), (Bytes{0xAA, 0xBB}));
  EXPECT_EQ(qel::core::decode_fec_parity_frame(Bytes{0x02, 0x10}).error(), FrameError::truncated());
  EXPECT_EQ(qel::core::decode_fec_parity_frame(Bytes{}).error(), FrameError::truncated());
  EXPECT_EQ(qel::core::decode_fec_parity_frame(Bytes{0x01, 0x10, 0x05}).error(), FrameError::wrong_kind(1));
}

TEST(FecWindow, RebuildsTheOneMissingPacket) {
  auto pk = packets({100, 60, 80});
  Bytes parity = parity_of(pk);
  ASSERT_EQ(parity.size(), 102u);

  {  // parity last
    FecWindow w;
    EXPECT_FALSE(w.on_data(4, 0, pk[0]));
    EXPECT_FALSE(w.on_data(4, 2, pk[2]));
    // XORing the parity with symbols 0 and 2 leaves symbol 1: length 60, its 60 bytes, then 40
    // zero bytes of padding. The length is what cuts the padding off.
    auto r = w.on_parity(4, 3, parity);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->group, 4);
    EXPECT_EQ(r->index, 1);
    EXPECT_EQ(to_bytes(r->packet), pk[1]);  // length included
    EXPECT_FALSE(w.on_data(4, 1, pk[1]));  // done: ignored
  }
  {  // parity first: rebuilds when the last but one packet arrives
    FecWindow w;
    EXPECT_FALSE(w.on_parity(4, 3, parity));
    EXPECT_FALSE(w.on_data(4, 1, pk[1]));
    auto r = w.on_data(4, 2, pk[2]);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->index, 0);
    EXPECT_EQ(to_bytes(r->packet), pk[0]);
  }
  {  // all packets first: nothing is missing
    FecWindow w;
    for (std::uint8_t i = 0; i < 3; ++i) EXPECT_FALSE(w.on_data(4, i, pk[i]));
    EXPECT_FALSE(w.on_parity(4, 3, parity));
  }
  {  // two missing: nothing, the entry stays
    FecWindow w;
    EXPECT_FALSE(w.on_data(4, 0, pk[0]));
    EXPECT_FALSE(w.on_parity(4, 3, parity));
    // The group must stay listed, as one more packet would still make a rebuild possible.
    EXPECT_EQ(w.groups(), (std::vector<std::uint8_t>{4}));
  }
  {  // a duplicate does not count twice
    FecWindow w;
    EXPECT_FALSE(w.on_parity(4, 3, parity));
    EXPECT_FALSE(w.on_data(4, 0, pk[0]));
    // Counting this again would make two of three present and start a rebuild while packets 1 and
    // 2 are both missing.
    EXPECT_FALSE(w.on_data(4, 0, pk[0]));
    auto r = w.on_data(4, 2, pk[2]);
    ASSERT_TRUE(r);
    EXPECT_EQ(to_bytes(r->packet), pk[1]);
  }
  {  // a later parity replaces the first
    FecWindow w;
    // A wrong parity of the right size. Were it kept, or mixed with the next one, the packet
    // rebuilt at the end would differ from pk[2].
    EXPECT_FALSE(w.on_parity(4, 3, Bytes(102, 0x55)));
    EXPECT_FALSE(w.on_data(4, 0, pk[0]));
    auto r = w.on_parity(4, 3, parity);
    EXPECT_FALSE(r);  // still two missing
    r = w.on_data(4, 1, pk[1]);
    ASSERT_TRUE(r);
    EXPECT_EQ(to_bytes(r->packet), pk[2]);
  }
}

TEST(FecWindow, GivesUpWhenTheLengthDoesNotFit) {
  FecWindow w;
  Bytes a = filler(10);
  Bytes bad = parity_of({a});
  bad[1] ^= 0x40;  // the rebuilt length now claims 64 + ... bytes
  EXPECT_FALSE(w.on_data(1, 0, a));
  // The parity covers a alone, so taking a out leaves zeros but for the flipped bit: a length of
  // 0x40 = 64 with only 10 bytes behind it. The window returns nothing rather than a packet of the
  // wrong size.
  EXPECT_FALSE(w.on_parity(1, 2, bad));
  EXPECT_FALSE(w.on_data(1, 1, a));  // done: ignored
  // With a count of 1 the parity is itself the rebuilt symbol, and one byte cannot hold the
  // two-byte length.
  EXPECT_FALSE(w.on_parity(2, 1, Bytes{0x00}));  // a 1-byte result
  EXPECT_FALSE(w.on_parity(3, 0, Bytes{}));       // count 0 never rebuilds
  // One packet groups: the parity alone rebuilds it.
  auto r = w.on_parity(5, 1, parity_of({a}));
  ASSERT_TRUE(r);
  EXPECT_EQ(to_bytes(r->packet), a);
}

TEST(FecWindow, RingOfSixtyFourGroups) {
  FecWindow w;
  Bytes a = filler(20);
  // Group 0 is exactly 64 behind group 64, a distance that is still kept when there is room. It is
  // the limit of 64 entries that pushes it out.
  for (int g = 0; g <= 64; ++g) (void)w.on_data(static_cast<std::uint8_t>(g), 0, a);
  EXPECT_EQ(w.size(), 64u);
  auto groups = w.groups();
  EXPECT_EQ(groups.front(), 1);  // the 65th new group number dropped group 0
  EXPECT_EQ(groups.back(), 64);
}

TEST(FecWindow, OnlySlotsBelowTheCountAreCounted) {
  auto pk = packets({40, 50, 60});
  Bytes parity = parity_of(pk);
  {
    FecWindow w;
    EXPECT_FALSE(w.on_data(9, 0, pk[0]));
    // No parity has arrived yet, so the window cannot know that the group has only 3 packets and
    // that index 5 lies outside it.
    EXPECT_FALSE(w.on_data(9, 5, filler(33)));  // outside the group
    // Two of three missing: counting index 5 would "rebuild" garbage here.
    EXPECT_FALSE(w.on_parity(9, 3, parity));
    auto r = w.on_data(9, 1, pk[1]);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->index, 2);
    EXPECT_EQ(to_bytes(r->packet), pk[2]);
  }
  {
    FecWindow w;
    EXPECT_FALSE(w.on_parity(9, 3, parity));
    EXPECT_FALSE(w.on_data(9, 0, pk[0]));
    // Here the count of 3 is already known. Neither stray index may complete the group, which has
    // just packet 0 so far.
    EXPECT_FALSE(w.on_data(9, 200, filler(33)));
    EXPECT_FALSE(w.on_data(9, 255, filler(33)));
    auto r = w.on_data(9, 2, pk[2]);
    ASSERT_TRUE(r);
    EXPECT_EQ(to_bytes(r->packet), pk[1]);
  }
}

TEST(FecWindow, WrappedGroupNumberStartsFresh) {
  Bytes old_packet = filler(90, 77);
  auto fresh = packets({40, 44});
  FecWindow w;
  // Group 7's first packet arrives, then the rest of it and every group
  // up to the wrap are lost except a few far apart.
  EXPECT_FALSE(w.on_data(7, 0, old_packet));
  // Each step is below 128, so it counts as forward: 7 to 100 is 93, 100 to 200 is 100, and 200 to
  // the next 7 is 63. At group 100 the old group 7 is already more than 64 behind and is dropped.
  EXPECT_FALSE(w.on_data(100, 0, filler(20)));
  EXPECT_FALSE(w.on_data(200, 0, filler(20)));
  // Group 7 again, 256 groups later: only its parity gets through. Meeting
  // the old copy at index 0 would turn the parity into a corrupted packet.
  EXPECT_FALSE(w.on_parity(7, 2, parity_of(fresh)));
  auto r = w.on_data(7, 0, fresh[0]);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->index, 1);
  EXPECT_EQ(to_bytes(r->packet), fresh[1]);
}

TEST(FecWindow, FarBehindEntriesAreDroppedAndTheirInputIgnored) {
  FecWindow w;
  Bytes a = filler(20);
  (void)w.on_data(10, 0, a);
  (void)w.on_data(50, 0, a);
  (void)w.on_data(74, 0, a);  // 10 is 64 behind: kept
  EXPECT_EQ(w.groups(), (std::vector<std::uint8_t>{10, 50, 74}));
  (void)w.on_data(75, 0, a);  // now 65 behind: dropped
  EXPECT_EQ(w.groups(), (std::vector<std::uint8_t>{50, 74, 75}));
  (void)w.on_data(10, 1, a);  // input for a group that far behind is ignored
  EXPECT_EQ(w.groups(), (std::vector<std::uint8_t>{50, 74, 75}));
  (void)w.on_data(20, 0, a);  // 55 behind: a late group is still taken
  // Groups are listed in the order they were first taken in, not by number, so the late group 20
  // comes last.
  EXPECT_EQ(w.groups(), (std::vector<std::uint8_t>{50, 74, 75, 20}));
  (void)w.on_data(75 + 128, 0, a);  // 128 ahead counts as 128 behind: ignored
  EXPECT_EQ(w.size(), 4u);
  (void)w.on_data(75 + 127, 0, a);  // 127 ahead: the newest; everything else is far behind
  EXPECT_EQ(w.groups(), (std::vector<std::uint8_t>{202}));
  // Across the wrap: 250 .. 255, 0 .. 5 stay together.
  FecWindow v;
  // The cast turns 256 to 261 into 0 to 5. Distances are taken modulo 256, so group 5 is only 11
  // ahead of 250 and nothing is dropped.
  for (int g = 250; g < 262; ++g) (void)v.on_data(static_cast<std::uint8_t>(g), 0, a);
  EXPECT_EQ(v.size(), 12u);
}

TEST(FecWindow, LargestIndexAndCountStayBounded) {
  FecWindow w;
  std::vector<Bytes> pk;
  // Lengths run from 20 to 26, so the rebuilt length has to be right too: packet 123 has 24 bytes,
  // while the longest symbols have 28.
  for (int i = 0; i < 255; ++i) pk.push_back(filler(20 + (i % 7), static_cast<std::uint8_t>(i)));
  Bytes parity = parity_of(pk);
  EXPECT_FALSE(w.on_parity(1, 255, parity));
  for (int i = 0; i < 255; ++i) {
    if (i == 123) continue;
    auto r = w.on_data(1, static_cast<std::uint8_t>(i), pk[static_cast<std::size_t>(i)]);
    // Only at index 254 are 254 of the 255 packets present; each earlier call still leaves at
    // least two missing.
    if (i == 254) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->index, 123);
      EXPECT_EQ(to_bytes(r->packet), pk[123]);
    } else {
      EXPECT_FALSE(r) << i;
    }
  }
  // Index 255 on a fresh group before any parity.
  EXPECT_FALSE(w.on_data(2, 255, pk[0]));
  EXPECT_FALSE(w.on_parity(2, 255, Bytes(3000, 0)));
}

TEST(FecGroupForLoss, SizeFromTheMeasuredLoss) {
  // An empty out means no group size is proposed. In the table this happens for 19 packets sent,
  // where 20 are enough, for loss of 0 or 0.5 percent, for 11 percent, when lowest is zero, and
  // when current is 130 against 100, though 125 still passes. In between, higher loss gives
  // smaller groups: 16 at 1 and 2 percent, 10 at 3 and 5, 6 from 7 to 10.
  struct Case {
    std::uint64_t sent, lost;
    std::chrono::milliseconds current, lowest;
    std::optional<std::uint8_t> out;
  } cases[] = {
      {100, 2, 100ms, 100ms, 16},   {100, 5, 100ms, 100ms, 10},   {100, 8, 100ms, 100ms, 6},
      {100, 11, 100ms, 100ms, {}},  {19, 1, 100ms, 100ms, {}},    {100, 2, 130ms, 100ms, {}},
      {100, 2, 125ms, 100ms, 16},   {100, 0, 100ms, 100ms, {}},   {100, 2, 100ms, 0ms, {}},
      {100, 1, 100ms, 100ms, 16},   {200, 1, 100ms, 100ms, {}},   {100, 3, 100ms, 100ms, 10},
      {100, 7, 100ms, 100ms, 6},    {100, 10, 100ms, 100ms, 6},   {20, 2, 100ms, 100ms, 6},
      {10, 20, 100ms, 100ms, {}},   {~0ull, ~0ull / 10, 1ms, 1ms, 6},
  };
  // The last row has close to 10 percent loss with counts so large that lost * 100 would wrap in
  // 64 bits. It must still give 6.
  for (const auto& c : cases)
    EXPECT_EQ(qel::core::fec_group_for_loss(c.sent, c.lost, c.current, c.lowest), c.out)
        << c.sent << " " << c.lost << " " << c.current.count();
}

TEST(XorInto, AllLengthsAndAlignments) {
  // Lengths from 0 to 99 at three offsets cover short tails and unaligned starts, which matter to
  // an XOR that works on several bytes at once.
  for (std::size_t n = 0; n < 100; ++n) {
    for (std::size_t off = 0; off < 3; ++off) {
      Bytes a = filler(n + off, 5), b = filler(n + off, 200);
      Bytes want = a;
      // The bytes before off stay as they were in a, so the comparison of the whole buffer also
      // catches a write ahead of the start.
      for (std::size_t i = off; i < n + off; ++i) want[i] ^= b[i];
      qel::core::xor_into(a.data() + off, b.data() + off, n);
      ASSERT_EQ(a, want) << n << " " << off;
    }
  }
}

/*
 * Tests both directions of TUN segmentation on packets built in memory: cutting one large read
 * into packets, and joining packets of a flow into one write. make_packet builds the input,
 * read_of puts the vnet header in front, plan_segments checks the read and counts the pieces, and
 * write_segment produces them one at a time. For joining, plan_coalesce sorts packets into runs
 * linked by next, and resplit sends a joined run back through the splitter, so one half checks the
 * other.
 */
#include "qel-platform/tun_offload.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "qel-core/packet.hpp"

namespace qel::platform {
namespace {

void put_u32(std::uint8_t* p, std::uint32_t v) {
  put_u16(p, static_cast<std::uint16_t>(v >> 16));
  put_u16(p + 2, static_cast<std::uint16_t>(v));
}

constexpr std::uint8_t kFin = 0x01, kPsh = 0x08, kAck = 0x10, kSyn = 0x02, kCwr = 0x80;

// A TCP or UDP packet as the kernel would hand it over for segmentation:
// lengths for the whole payload, checksums left to whoever cuts it.
struct PacketSpec {
  bool ipv6 = false;
  bool udp = false;
  std::size_t options = 0;  // TCP option bytes (a multiple of 4)
  std::size_t payload = 0;
  // Used for TCP only, as are flags and options; id goes into IPv4 headers only.
  std::uint32_t seq = 1000;
  std::uint8_t flags = kAck;
  std::uint16_t id = 0x4000;
};

std::size_t l4_of(const PacketSpec& s) { return s.ipv6 ? 40 : 20; }
// Where the payload starts. IPv6 TCP with 12 option bytes gives 40 + 20 + 12 = 72; UDP has a fixed
// 8-byte header and ignores options.
std::size_t headers_of(const PacketSpec& s) { return l4_of(s) + (s.udp ? 8 : 20 + s.options); }

// i * 7 repeats every 256 bytes, so i >> 8 shifts each block by one: byte 0 is 0 and byte 256 is
// 1. A block out of place then shows up. salt sets packets apart.
Bytes payload_bytes(std::size_t n, std::uint8_t salt = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + salt + (i >> 8));
  return b;
}

// The payload comes from the argument; s.payload is not read here. The TCP or UDP checksum stays
// zero, while the IPv4 header checksum is filled in.
Bytes make_packet(const PacketSpec& s, ByteView payload) {
  const std::size_t l4 = l4_of(s), headers = headers_of(s);
  Bytes p(headers + payload.size());
  const std::uint8_t proto = s.udp ? 17 : 6;
  if (s.ipv6) {
    p[0] = 0x60;
    put_u16(p.data() + 4, static_cast<std::uint16_t>(p.size() - 40));
    p[6] = proto;
    p[7] = 64;
    p[8] = 0x20, p[9] = 0x01, p[10] = 0x0d, p[11] = 0xb8, p[23] = 1;
    p[24] = 0x20, p[25] = 0x01, p[26] = 0x0d, p[27] = 0xb8, p[39] = 2;
  } else {
    p[0] = 0x45;
    put_u16(p.data() + 2, static_cast<std::uint16_t>(p.size()));
    put_u16(p.data() + 4, s.id);
    p[6] = 0x40;  // DF
    p[8] = 64;
    p[9] = proto;
    const std::uint8_t src[4] = {192, 0, 2, 1}, dst[4] = {198, 51, 100, 2};
    std::memcpy(p.data() + 12, src, 4);
    std::memcpy(p.data() + 16, dst, 4);
    // Last of the IPv4 fields, since the sum covers all of them and its own field must still be
    // zero.
    put_u16(p.data() + 10, core::internet_checksum({ByteView(p.data(), 20)}));
  }
  put_u16(p.data() + l4, 40000);
  put_u16(p.data() + l4 + 2, 5201);
  if (s.udp) {
    put_u16(p.data() + l4 + 4, static_cast<std::uint16_t>(p.size() - l4));
  } else {
    put_u32(p.data() + l4 + 4, s.seq);
    put_u32(p.data() + l4 + 8, 777);
    // Header length in 32-bit words, in the high four bits: 20 + 12 option bytes are 8 words, so
    // 0x80.
    p[l4 + 12] = static_cast<std::uint8_t>(((20 + s.options) / 4) << 4);
    p[l4 + 13] = s.flags;
    put_u16(p.data() + l4 + 14, 502);
    // Timestamps as the options: NOP NOP kind 8 len 10, then NOPs.
    for (std::size_t i = 0; i < s.options; ++i) p[l4 + 20 + i] = 1;
    // Kind 8 with length 10 spans option bytes 2 to 11. The fill value 1 reads as NOP before it
    // and as plain timestamp bytes inside it, with 9 ending the first timestamp.
    if (s.options >= 12) p[l4 + 22] = 8, p[l4 + 23] = 10, p[l4 + 27] = 9;
  }
  if (!payload.empty()) std::memcpy(p.data() + headers, payload.data(), payload.size());
  return p;
}

// Valid IP, TCP and UDP checksums, checked with the core's own routine.
void expect_checksums(ByteView p, bool ipv6, bool udp) {
  // TCP and UDP checksums also cover a pseudo-header of addresses, length and protocol. A sum
  // taken with the right checksum in place comes out as 0.
  const std::size_t l4 = ipv6 ? 40 : 20;
  Bytes pseudo;
  if (ipv6) {
    pseudo.assign(p.begin() + 8, p.begin() + 40);
    // The IPv6 pseudo-header has a 32-bit length, three zero bytes and the protocol; the IPv4 one
    // has a zero, the protocol and a 16-bit length.
    const std::uint32_t len = static_cast<std::uint32_t>(p.size() - l4);
    pseudo.insert(pseudo.end(), {std::uint8_t(len >> 24), std::uint8_t(len >> 16), std::uint8_t(len >> 8),
                                 std::uint8_t(len), 0, 0, 0, std::uint8_t(udp ? 17 : 6)});
  } else {
    EXPECT_EQ(core::internet_checksum({p.subspan(0, 20)}), 0) << "IPv4 header checksum";
    pseudo.assign(p.begin() + 12, p.begin() + 20);
    const std::size_t len = p.size() - l4;
    pseudo.insert(pseudo.end(), {0, std::uint8_t(udp ? 17 : 6), std::uint8_t(len >> 8), std::uint8_t(len)});
  }
  EXPECT_EQ(core::internet_checksum({ByteView(pseudo), p.subspan(l4)}), 0) << (udp ? "UDP" : "TCP") << " checksum";
}

Bytes read_of(const VnetHeader& h, ByteView packet) {
  Bytes r(kVnetHeaderSize);
  write_vnet_header(r.data(), h);
  r.insert(r.end(), packet.begin(), packet.end());
  return r;
}

struct SplitCase {
  std::string name;
  PacketSpec spec;
  // Payload bytes per segment; only the last may be shorter. 3 * 1368 + 17 bytes at 1368 make 4
  // segments, the last with 17.
  std::uint16_t gso_size;
  std::size_t expect_count;
};

TEST(TunOffloadSplit, SegmentsCarryTheirHeadersChecksumsAndPayload) {
  const SplitCase cases[] = {
      {"tcp4 no options, even", {.payload = 4 * 1000}, 1000, 4},
      {"tcp4 timestamps, uneven", {.options = 12, .payload = 3 * 1368 + 17}, 1368, 4},
      {"tcp4 PSH and FIN on last", {.payload = 2500, .flags = kAck | kPsh | kFin}, 1000, 3},
      {"tcp4 CWR on first only", {.payload = 3000, .flags = kAck | kCwr}, 1000, 3},
      {"tcp6 timestamps", {.ipv6 = true, .options = 12, .payload = 5 * 1348}, 1348, 5},
      {"tcp6 shorter than one segment", {.ipv6 = true, .payload = 300, .flags = kAck | kPsh}, 1348, 1},
      {"tcp4 seq wraps", {.payload = 3000, .seq = 0xFFFFFC00u}, 1000, 3},
      {"udp4 uso", {.udp = true, .payload = 3 * 1200 + 5}, 1200, 4},
      {"udp6 uso", {.ipv6 = true, .udp = true, .payload = 2 * 1200}, 1200, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes payload = payload_bytes(c.spec.payload);
    const Bytes packet = make_packet(c.spec, payload);
    // checksum_start is the offset of the transport header, and checksum_offset counts from there:
    // 6 for UDP, 16 for TCP.
    VnetHeader h{.flags = kVnetNeedsChecksum,
                 .gso_type = c.spec.udp ? kGsoUdpL4 : c.spec.ipv6 ? kGsoTcp6 : kGsoTcp4,
                 .header_length = static_cast<std::uint16_t>(headers_of(c.spec)),
                 .gso_size = c.gso_size,
                 .checksum_start = static_cast<std::uint16_t>(l4_of(c.spec)),
                 .checksum_offset = static_cast<std::uint16_t>(c.spec.udp ? 6 : 16)};
    const Bytes read = read_of(h, packet);
    auto plan = plan_segments(read);
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->count, c.expect_count);
    Bytes joined;
    const std::size_t l4 = l4_of(c.spec);
    for (std::size_t i = 0; i < plan->count; ++i) {
      SCOPED_TRACE(i);
      Bytes out(segment_length(*plan, i));
      ASSERT_EQ(write_segment(*plan, i, out), out.size());
      ASSERT_LE(out.size(), headers_of(c.spec) + c.gso_size);
      auto info = core::check_ip_packet(out);
      ASSERT_TRUE(info);
      EXPECT_EQ(info->length, out.size());
      expect_checksums(out, c.spec.ipv6, c.spec.udp);
      if (!c.spec.ipv6) {
        // The id goes up by one per piece: 0x4000, 0x4001 and so on.
        EXPECT_EQ(get_u16(out.data() + 4), c.spec.id + i) << "IPv4 id";
      }
      if (c.spec.udp) {
        EXPECT_EQ(get_u16(out.data() + l4 + 4), out.size() - l4);
      } else {
        // The cast wraps modulo 2^32: from 0xFFFFFC00 in steps of 1000 the segments start at
        // 0xFFFFFC00, 0xFFFFFFE8 and 976.
        EXPECT_EQ(get_u32(out.data() + l4 + 4), static_cast<std::uint32_t>(c.spec.seq + i * c.gso_size));
        const bool last = i + 1 == plan->count;
        // PSH and FIN belong after the last byte of the whole payload, so only the last segment
        // keeps them; CWR is a one-time signal and stays on the first. A single segment is both
        // and keeps all.
        std::uint8_t want = c.spec.flags;
        if (!last) want &= static_cast<std::uint8_t>(~(kPsh | kFin));
        if (i != 0) want &= static_cast<std::uint8_t>(~kCwr);
        EXPECT_EQ(out[l4 + 13], want) << "flags";
        EXPECT_TRUE(std::equal(out.begin() + l4 + 20, out.begin() + headers_of(c.spec),
                               packet.begin() + l4 + 20))
            << "options";
      }
      joined.insert(joined.end(), out.begin() + headers_of(c.spec), out.end());
    }
    EXPECT_EQ(joined, payload);
  }
}

TEST(TunOffloadSplit, PlainReadsPassAndPartialChecksumsAreCompleted) {
  const PacketSpec spec{.payload = 100};
  Bytes packet = make_packet(spec, payload_bytes(100));
  // The kernel leaves the pseudo-header sum in the field.
  Bytes pseudo(packet.begin() + 12, packet.begin() + 20);
  // Zero, protocol 6 and the TCP length: 20 header bytes + 100 of payload = 120.
  pseudo.insert(pseudo.end(), {0, 6, 0, 120});
  // internet_checksum returns the complement, so ~ brings back the raw sum. Byte 36 is 20 + 16,
  // the TCP checksum field.
  put_u16(packet.data() + 36, static_cast<std::uint16_t>(~core::internet_checksum({ByteView(pseudo)})));
  const Bytes read = read_of({.flags = kVnetNeedsChecksum, .checksum_start = 20, .checksum_offset = 16}, packet);
  auto plan = plan_segments(read);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->count, 1u);
  Bytes out(segment_length(*plan, 0));
  write_segment(*plan, 0, out);
  expect_checksums(out, false, false);

  // This packet's TCP checksum is zero, yet with an empty vnet header it has to come through byte
  // for byte: nothing is filled in unless the flag asks.
  const Bytes untouched = make_packet(spec, payload_bytes(100));
  const Bytes plain_read = read_of({}, untouched);
  auto as_is = plan_segments(plain_read);
  ASSERT_TRUE(as_is);
  Bytes copy(segment_length(*as_is, 0));
  write_segment(*as_is, 0, copy);
  EXPECT_EQ(copy, untouched);
}

TEST(TunOffloadSplit, BadReadsAreRefused) {
  const Bytes tcp4 = make_packet({.payload = 3000}, payload_bytes(3000));
  const Bytes tcp6 = make_packet({.ipv6 = true, .payload = 3000}, payload_bytes(3000));
  const VnetHeader gso4{.flags = 1, .gso_type = kGsoTcp4, .header_length = 40, .gso_size = 1000, .checksum_start = 20,
                        .checksum_offset = 16};
  auto with = [](Bytes p, auto edit) {
    edit(p);
    return p;
  };
  struct Case {
    std::string name;
    Bytes read;
    SplitError want;
  };
  VnetHeader zero_size = gso4;
  zero_size.gso_size = 0;
  VnetHeader ufo = gso4;
  ufo.gso_type = 3;
  VnetHeader as_v6 = gso4;
  as_v6.gso_type = kGsoTcp6;
  // The packet has 40 + 3000 = 3040 bytes, and 3030 + 16 lies beyond them.
  VnetHeader far_checksum{.flags = kVnetNeedsChecksum, .checksum_start = 3030, .checksum_offset = 16};
  // Truncated is for reads without any packet bytes; an IPv6 packet cut to 30 bytes, less than its
  // 40-byte header, is BadHeader. Byte 32 holds the TCP data offset in words: 0x20 means 8 bytes
  // and 0x40 means 16, both under the 20-byte minimum.
  const Case cases[] = {
      {"empty", {}, SplitError::Truncated},
      {"header only", read_of(gso4, {}), SplitError::Truncated},
      {"gso size zero", read_of(zero_size, tcp4), SplitError::BadHeader},
      {"ufo", read_of(ufo, tcp4), SplitError::Unsupported},
      {"family mismatch", read_of(as_v6, tcp4), SplitError::BadHeader},
      {"ipv4 length lies", read_of(gso4, with(tcp4, [](Bytes& p) { put_u16(p.data() + 2, 900); })),
       SplitError::BadHeader},
      {"ipv4 fragment", read_of(gso4, with(tcp4, [](Bytes& p) { p[6] = 0x20; })), SplitError::BadHeader},
      {"tcp data offset past end", read_of(gso4, with(tcp4, [](Bytes& p) { p[32] = 0x20; })),
       SplitError::BadHeader},
      {"tcp data offset short", read_of(gso4, with(tcp4, [](Bytes& p) { p[32] = 0x40; })), SplitError::BadHeader},
      {"not tcp", read_of(gso4, with(tcp4, [](Bytes& p) { p[9] = 17; })), SplitError::BadHeader},
      {"ipv6 extension header", read_of(as_v6, with(tcp6, [](Bytes& p) { p[6] = 0; })), SplitError::BadHeader},
      {"truncated ipv6", read_of(as_v6, ByteView(tcp6).first(30)), SplitError::BadHeader},
      {"checksum past end", read_of(far_checksum, tcp4), SplitError::BadHeader},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = plan_segments(c.read);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), c.want);
  }
}

// Cuts a joined write back as the kernel would, with the splitter.
std::vector<Bytes> resplit(ByteView header, std::span<const ByteView> packets, const CoalescePlan& plan,
                           const CoalescePlan::Run& run) {
  // The run's header stands in for the headers of all members, so only payloads follow, in the
  // order of the next links up to kEnd.
  Bytes write(header.begin(), header.end());
  for (std::uint16_t k = run.first; k != CoalescePlan::kEnd; k = plan.next[k])
    write.insert(write.end(), packets[k].begin() + run.headers, packets[k].end());
  auto split = plan_segments(write);
  EXPECT_TRUE(split);
  // An empty result makes the caller's size check fail instead of reading a missing plan.
  if (!split) return {};
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < split->count; ++i) {
    Bytes p(segment_length(*split, i));
    write_segment(*split, i, p);
    out.push_back(std::move(p));
  }
  return out;
}

TEST(TunOffloadCoalesce, RunsOfOneFlowJoinAndSplitBackExactly) {
  // Two interleaved flows of 1000-byte segments, v4 with timestamps and v6,
  // the v4 one ending short with PSH; a UDP packet and a SYN in between.
  std::vector<Bytes> owned;
  std::uint32_t seq4 = 5000, seq6 = 9000;
  for (int i = 0; i < 4; ++i) {
    const bool last = i == 3;
    const std::size_t n4 = last ? 400 : 1000;
    owned.push_back(make_packet({.options = 12, .payload = n4, .seq = seq4, .flags = std::uint8_t(kAck | (last ? kPsh : 0))},
                                payload_bytes(n4, std::uint8_t(i))));
    seq4 += static_cast<std::uint32_t>(n4);
    owned.push_back(make_packet({.ipv6 = true, .payload = 1000, .seq = seq6}, payload_bytes(1000, std::uint8_t(i + 9))));
    seq6 += 1000;
    if (i == 1) owned.push_back(make_packet({.udp = true, .payload = 50}, payload_bytes(50)));
    if (i == 2) {
      owned.push_back(make_packet({.payload = 0, .flags = kSyn}, {}));
      // Without the new source port, this SYN would belong to the v4 flow and end its run before
      // the last segment.
      put_u16(owned.back().data() + 20, 40001);  // another flow's SYN
    }
  }
  std::vector<ByteView> packets(owned.begin(), owned.end());
  CoalescePlan plan;
  plan_coalesce(packets, {}, plan);
  // Runs come in the order of their first packets. The v4 run links packets 0, 2, 5 and 8, the v6
  // run 1, 3, 6 and 9; UDP is 4 and the SYN 7.
  ASSERT_EQ(plan.runs.size(), 4u);  // v4 run, v6 run, UDP, SYN
  EXPECT_EQ(plan.runs[0].count, 4u);
  EXPECT_EQ(plan.runs[1].count, 4u);
  EXPECT_EQ(plan.runs[2].count, 1u);
  EXPECT_EQ(plan.runs[3].count, 1u);
  for (std::size_t r = 0; r < 2; ++r) {
    SCOPED_TRACE(r);
    const auto& run = plan.runs[r];
    Bytes header(kMaxRunHeader);
    header.resize(write_run_header(run, packets, header));
    const auto back = resplit(header, packets, plan, run);
    std::vector<std::uint16_t> members;
    for (std::uint16_t k = run.first; k != CoalescePlan::kEnd; k = plan.next[k]) members.push_back(k);
    ASSERT_EQ(back.size(), members.size());
    for (std::size_t i = 0; i < back.size(); ++i) {
      const ByteView want = packets[members[i]];
      // Byte-exact but for the IPv4 id and checksums, which the kernel redoes.
      Bytes got = back[i];
      Bytes expect(want.begin(), want.end());
      if (!(want[0] >> 4 == 6)) {
        // The ids are bound to differ: make_packet gives each packet 0x4000, while the splitter
        // counts up from the first.
        std::fill_n(got.begin() + 4, 2, 0), std::fill_n(expect.begin() + 4, 2, 0);
        std::fill_n(got.begin() + 10, 2, 0), std::fill_n(expect.begin() + 10, 2, 0);
      }
      const std::size_t l4 = (want[0] >> 4) == 6 ? 40 : 20;
      std::fill_n(got.begin() + l4 + 16, 2, 0), std::fill_n(expect.begin() + l4 + 16, 2, 0);
      EXPECT_EQ(got, expect) << "packet " << i;
    }
  }
}

TEST(TunOffloadCoalesce, WhatMustStayAlone) {
  const Bytes a = make_packet({.payload = 1000, .seq = 100}, payload_bytes(1000));
  struct Case {
    std::string name;
    Bytes second;
    CoalesceFamilies families{};
    std::size_t runs;
  };
  // Builds the packet that would follow a in order, seq 100 + 1000 = 1100, with one thing changed.
  // Two runs then come from that change alone.
  auto edit = [&](auto f) {
    Bytes p = make_packet({.payload = 1000, .seq = 1100}, payload_bytes(1000));
    f(p);
    return p;
  };
  // A longer second packet stays alone because all segments but the last must have the first one's
  // size; the cut would otherwise fall elsewhere.
  const Case cases[] = {
      {"in order joins", edit([](Bytes&) {}), {}, 1},
      {"gap in sequence", make_packet({.payload = 1000, .seq = 2100}, payload_bytes(1000)), {}, 2},
      {"longer than the first", make_packet({.payload = 1001, .seq = 1100}, payload_bytes(1001)), {}, 2},
      {"other ack", edit([](Bytes& p) { put_u32(p.data() + 28, 778); }), {}, 2},
      {"other window", edit([](Bytes& p) { put_u16(p.data() + 34, 1); }), {}, 2},
      {"other ttl", edit([](Bytes& p) { p[8] = 63; }), {}, 2},
      {"other port", edit([](Bytes& p) { put_u16(p.data() + 20, 40001); }), {}, 2},
      {"FIN", edit([](Bytes& p) { p[33] |= kFin; }), {}, 2},
      {"IPv4 not taken", edit([](Bytes&) {}), {.ipv4 = false}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ByteView> packets{a, c.second};
    CoalescePlan plan;
    plan_coalesce(packets, c.families, plan);
    EXPECT_EQ(plan.runs.size(), c.runs);
  }
  // A packet of the flow that cannot join ends the run: no data overtakes it.
  const Bytes ack_only = make_packet({.payload = 0, .seq = 1100}, {});
  // third follows a in sequence and would join it, had ack_only not closed the run; hence three
  // runs and not two.
  const Bytes third = make_packet({.payload = 1000, .seq = 1100}, payload_bytes(1000));
  std::vector<ByteView> packets{a, ack_only, third};
  CoalescePlan plan;
  plan_coalesce(packets, {}, plan);
  EXPECT_EQ(plan.runs.size(), 3u);
}

TEST(TunOffloadCoalesce, ARunStopsShortOfTheIpLengthLimit) {
  std::vector<Bytes> owned;
  for (std::uint32_t i = 0; i < 80; ++i)
    owned.push_back(make_packet({.payload = 1400, .seq = 1400 * i}, payload_bytes(1400)));
  std::vector<ByteView> packets(owned.begin(), owned.end());
  CoalescePlan plan;
  plan_coalesce(packets, {}, plan);
  std::size_t total = 0;
  for (const auto& run : plan.runs) {
    EXPECT_LE(run.headers + run.payload, 65535u);
    total += run.count;
  }
  EXPECT_EQ(total, 80u);
  // 40 + 46 * 1400 = 64440 fits in the 16-bit IP length; one more packet makes 65840 and does not,
  // so the 47th starts a new run.
  EXPECT_EQ(plan.runs[0].count, 46u);
}

}  // namespace
}  // namespace qel::platform

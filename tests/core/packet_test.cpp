/*
 * Packets built by hand go through header validation, flow lookup, hashing and the builders of
 * ICMP and TCP reset replies, followed by a rate limiter and the MTU choice. Expected results come
 * from separate plain code, such as the FNV and pseudo-header helpers below, so an error in the
 * tested routine is not copied into the expectation. Replies are checked at fixed byte offsets,
 * and their checksums by summing the covered bytes together with the stored checksum, which must
 * give zero.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/packet_builders.hpp"
#include "qel-core/packet.hpp"

using namespace qel_test;
using qel::ByteView;
using qel::IpAddr;
using qel::core::FrameError;

namespace {

// FNV-1a written out again for the expected values.
std::uint32_t fnv(const Bytes& data) {
  // This start value is also the hash of empty input, which the last flow hash check relies on.
  // The byte is mixed in before the multiplication, and the product wraps at 32 bits.
  std::uint32_t h = 0x811C9DC5u;
  for (auto b : data) {
    h ^= b;
    h *= 16777619u;
  }
  return h;
}

// The part of the IP header that a TCP checksum covers: both addresses (bytes 12 to 19), a zero,
// the protocol and the segment length without the IP header.
Bytes v4_pseudo(const Bytes& ip, std::uint8_t proto, std::uint16_t len) {
  Bytes p = slice(ip, 12, 8);
  p.push_back(0);
  p.push_back(proto);
  push16(p, len);
  return p;
}
// The IPv6 form takes both addresses from bytes 8 to 39, then a 32-bit length and three zero bytes
// before the next header value. ICMPv6 is summed with it too.
Bytes v6_pseudo(const Bytes& ip, std::uint8_t next, std::uint32_t len) {
  Bytes p = slice(ip, 8, 32);
  push32(p, len);
  p.insert(p.end(), {0, 0, 0, next});
  return p;
}

}  // namespace

TEST(CheckIpPacket, HeaderChecksInOrder) {
  Bytes v4ok = ipv4(17, kA4, kB4, udp(1, 2, filler(12)));
  Bytes v6ok = ipv6(17, kA6, kB6, udp(1, 2, filler(12)));
  // An empty err means the packet must pass and length is then compared. Size comes before
  // version, so no bytes at all is truncated rather than not IP. A header that contradicts itself
  // is bad_header, while one that promises more than was received is length_mismatch: a total of
  // 41 over 40 bytes. Extra bytes at the end are accepted, and the reported length leaves them
  // out.
  struct Case {
    std::string name;
    Bytes in;
    std::optional<FrameError> err;
    std::size_t length = 0;
  } cases[] = {
      {"empty", {}, FrameError::truncated()},
      {"v6 short", slice(v6ok, 0, 39), FrameError::truncated()},
      {"v6 payload beyond bytes", slice(v6ok, 0, v6ok.size() - 1), FrameError::length_mismatch()},
      {"v6 with trailing bytes", concat({v6ok, {9, 9, 9}}), std::nullopt, v6ok.size()},
      {"v4 short", slice(v4ok, 0, 19), FrameError::truncated()},
      {"v4 ihl 4", ipv4(17, kA4, kB4, filler(20), {.ihl = 4}), FrameError::bad_header()},
      {"v4 total below header", ipv4(17, kA4, kB4, filler(20), {.total_override = 19}), FrameError::bad_header()},
      {"v4 total below options", ipv4(17, kA4, kB4, filler(20), {.ihl = 6, .total_override = 20}),
       FrameError::bad_header()},
      {"v4 total beyond bytes", ipv4(17, kA4, kB4, filler(20), {.total_override = 41}),
       FrameError::length_mismatch()},
      {"v4 with trailing garbage", concat({v4ok, filler(30)}), std::nullopt, v4ok.size()},
      {"version 5", concat({{0x55}, slice(v4ok, 1, v4ok.size() - 1)}), FrameError::not_ip()},
      {"version 0", Bytes(40, 0), FrameError::not_ip()},
  };
  for (const auto& c : cases) {
    auto r = qel::core::check_ip_packet(c.in);
    if (c.err) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.err) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << qel::core::to_string(r.error());
      EXPECT_EQ(r->length, c.length) << c.name;
    }
  }
  // The table compares only lengths and errors, so family and addresses are checked here.
  auto v4 = qel::core::check_ip_packet(v4ok);
  EXPECT_FALSE(v4->is_ipv6);
  EXPECT_EQ(v4->source, IpAddr(kA4));
  EXPECT_EQ(v4->destination, IpAddr(kB4));
  auto v6 = qel::core::check_ip_packet(v6ok);
  EXPECT_TRUE(v6->is_ipv6);
  EXPECT_EQ(v6->source, IpAddr(kA6));
  EXPECT_EQ(v6->destination, IpAddr(kB6));
}

TEST(InspectIpHeader, PortsAndConnectionStart) {
  // Builds the first 25 bytes of a QUIC packet: the first byte, the 32-bit version and filler. The
  // two bits under mask 0x30 give the packet type, and their meaning depends on the version.
  auto quic = [](std::uint8_t first, std::uint32_t version) {
    Bytes p = {first};
    push32(p, version);
    return concat({p, filler(20)});
  };
  // A TCP packet starts a flow when SYN is set, with or without ACK. A QUIC packet does so when it
  // is an Initial and either port is 443. Type bits 01 (0xD0) mean Initial in version 2 but 0-RTT
  // in version 1, so the same first byte gives different answers. Too few bytes for the QUIC
  // version still yields the ports, whereas a TCP header cut at 13 bytes is refused because the
  // flags are the 14th.
  struct Case {
    std::string name;
    Bytes in;
    bool parses;
    bool start = false;
    std::uint16_t sport = 0, dport = 0;
  } cases[] = {
      {"tcp syn", ipv4(6, kA4, kB4, tcp(40000, 80, 1, 0, 0x02)), true, true, 40000, 80},
      {"tcp ack", ipv4(6, kA4, kB4, tcp(40000, 80, 1, 0, 0x10)), true, false, 40000, 80},
      {"tcp syn v6", ipv6(6, kA6, kB6, tcp(5000, 22, 1, 0, 0x12)), true, true, 5000, 22},
      {"tcp syn after options", ipv4(6, kA4, kB4, tcp(1, 2, 3, 0, 0x02), {.ihl = 6}), true, true, 1, 2},
      {"tcp header of 13 bytes", slice(ipv4(6, kA4, kB4, tcp(1, 2, 3, 0, 0x02)), 0, 33), false},
      {"quic v1 initial to 443", ipv4(17, kA4, kB4, udp(50000, 443, quic(0xC3, 1))), true, true, 50000, 443},
      {"quic v1 initial from 443", ipv6(17, kA6, kB6, udp(443, 50000, quic(0xC0, 1))), true, true, 443, 50000},
      {"quic v2 initial", ipv4(17, kA4, kB4, udp(50000, 443, quic(0xD0, 0x6B3343CF))), true, true, 50000, 443},
      {"quic v1 0-rtt", ipv4(17, kA4, kB4, udp(50000, 443, quic(0xD0, 1))), true, false, 50000, 443},
      {"quic v2 with v1 initial bits", ipv4(17, kA4, kB4, udp(50000, 443, quic(0xC0, 0x6B3343CF))), true, false,
       50000, 443},
      {"quic short header", ipv4(17, kA4, kB4, udp(50000, 443, quic(0x40, 1))), true, false, 50000, 443},
      {"initial on another port", ipv4(17, kA4, kB4, udp(50000, 444, quic(0xC0, 1))), true, false, 50000, 444},
      {"only 12 bytes after the ip header", ipv4(17, kA4, kB4, udp(50000, 443, {0xC0, 0, 0, 0})), true, false,
       50000, 443},
      {"udp header of 7 bytes", slice(ipv4(17, kA4, kB4, udp(1, 2, {})), 0, 27), false},
      {"icmp", ipv4(1, kA4, kB4, {8, 0, 0, 0, 0, 1, 0, 1}), false},
      {"later fragment", ipv4(6, kA4, kB4, tcp(1, 2, 3, 0, 0x02), {.flags_frag = 0x0010}), false},
      {"ipv4 under its header length", slice(ipv4(6, kA4, kB4, {}, {.ihl = 8}), 0, 28), false},
      {"ipv6 short", Bytes(39, 0x60), false},
      {"empty", {}, false},
      {"version 7", Bytes(60, 0x70), false},
  };
  for (const auto& c : cases) {
    auto f = qel::core::inspect_ip_header(c.in);
    ASSERT_EQ(f.has_value(), c.parses) << c.name;
    // The assertion above has already matched the outcome, so a refused packet has nothing more to
    // compare.
    if (!f) continue;
    EXPECT_EQ(f->flow_start, c.start) << c.name;
    EXPECT_EQ(f->source_port, c.sport) << c.name;
    EXPECT_EQ(f->destination_port, c.dport) << c.name;
  }
  auto f = qel::core::inspect_ip_header(ipv6(6, kA6, kB6, tcp(5000, 22, 1, 0, 0x02)));
  EXPECT_TRUE(f->is_ipv6);
  EXPECT_EQ(f->protocol, 6);
  EXPECT_EQ(f->source, IpAddr(kA6));
  EXPECT_EQ(f->destination, IpAddr(kB6));
}

TEST(InternetChecksum, KnownVectors) {
  using qel::core::internet_checksum;
  // RFC 1071 section 3: the words sum to 0xddf2.
  Bytes rfc = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  // The complement of 0xddf2 is 0x220d.
  EXPECT_EQ(internet_checksum({ByteView(rfc)}), 0x220d);
  // An IPv4 header carrying its correct checksum (0xb861) sums to zero.
  Bytes hdr = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
               0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  EXPECT_EQ(internet_checksum({ByteView(hdr)}), 0);
  EXPECT_EQ(internet_checksum(std::initializer_list<ByteView>{}), 0xFFFF);
  // Each odd slice pads its own last byte: {01} {02} is 0x0100 + 0x0200.
  Bytes one = {0x01}, two = {0x02};
  // 0x0100 + 0x0200 = 0x0300, whose complement is 0xFCFF. Joined into one slice, the bytes would
  // form the word 0x0102 and give 0xFEFD, so where a caller splits odd data matters.
  EXPECT_EQ(internet_checksum({ByteView(one), ByteView(two)}), 0xFCFF);
  // Carries fold back in.
  Bytes ff(64, 0xFF);
  // 32 words of 0xFFFF fold back to 0xFFFF, and the complement is 0.
  EXPECT_EQ(internet_checksum({ByteView(ff)}), 0x0000);
  // A split at an even offset leaves the words intact, so the result equals that of the whole
  // buffer.
  Bytes split_a = slice(rfc, 0, 4), split_b = slice(rfc, 4, 4);
  EXPECT_EQ(internet_checksum({ByteView(split_a), ByteView(split_b)}), 0x220d);
}

TEST(FlowHash, CoversAddressesProtocolAndPorts) {
  using qel::core::flow_hash;
  Bytes a = ipv4(6, kA4, kB4, tcp(40000, 443, 100, 0, 0x02));
  // Same addresses, protocol and ports as the packet before, but different sequence numbers, flags
  // and payload. The hash must not change within a connection.
  Bytes b = ipv4(6, kA4, kB4, tcp(40000, 443, 9999, 77, 0x10, 300));
  EXPECT_EQ(flow_hash(a), flow_hash(b));
  EXPECT_NE(flow_hash(a), flow_hash(ipv4(6, kA4, kB4, tcp(40001, 443, 100, 0, 0x02))));

  // The hash input follows this order: source, destination, protocol, then both ports as they
  // stand in the packet. 40000 is 0x9c40 and 443 is 0x01bb.
  Bytes v4_expect = concat({Bytes(kA4.begin(), kA4.end()), Bytes(kB4.begin(), kB4.end()), {6}, {0x9c, 0x40, 0x01, 0xbb}});
  EXPECT_EQ(flow_hash(a), fnv(v4_expect));

  // A later fragment of a UDP datagram: addresses and protocol only.
  Bytes frag = ipv4(17, kA4, kB4, filler(40), {.flags_frag = 0x00B9});
  // Offset 0xB9 is 185 units of 8, or 1480 bytes into the datagram. What follows the IP header is
  // payload there, and reading it as ports would give fragments unrelated hashes.
  EXPECT_EQ(flow_hash(frag), fnv(concat({Bytes(kA4.begin(), kA4.end()), Bytes(kB4.begin(), kB4.end()), {17}})));
  // ICMP has no ports.
  Bytes icmp = ipv4(1, kA4, kB4, {8, 0, 0, 0, 0, 1, 0, 1});
  EXPECT_EQ(flow_hash(icmp), fnv(concat({Bytes(kA4.begin(), kA4.end()), Bytes(kB4.begin(), kB4.end()), {1}})));
  // SCTP (132) takes its ports; an IPv6 header alone does not.
  Bytes v6 = ipv6(132, kA6, kB6, {0x13, 0x88, 0x00, 0x16, 1, 2, 3, 4});
  EXPECT_EQ(flow_hash(v6), fnv(concat({Bytes(kA6.begin(), kA6.end()), Bytes(kB6.begin(), kB6.end()), {132},
                                       {0x13, 0x88, 0x00, 0x16}})));
  Bytes v6_bare = ipv6(17, kA6, kB6, {});
  // No bytes follow the header, so the ports are left out of the hash although the protocol is
  // UDP.
  EXPECT_EQ(flow_hash(v6_bare), fnv(concat({Bytes(kA6.begin(), kA6.end()), Bytes(kB6.begin(), kB6.end()), {17}})));
  // Anything else: the first 40 bytes at most.
  Bytes junk = filler(100);
  // The filler starts with byte 1, whose version bits are 0, so this is not taken for an IP
  // packet.
  EXPECT_EQ(flow_hash(junk), fnv(slice(junk, 0, 40)));
  EXPECT_EQ(flow_hash(slice(junk, 0, 3)), fnv(slice(junk, 0, 3)));
  EXPECT_EQ(flow_hash({}), 0x811C9DC5u);
}

TEST(IcmpTooBig, Ipv4ReplyLayout) {
  Bytes pkt = ipv4(6, kA4, kB4, tcp(40000, 80, 1, 0, 0x10, 1400));
  auto r = qel::core::icmp_too_big(pkt, 500);
  ASSERT_TRUE(r);
  const Bytes& o = *r;
  // 20 bytes of IP header and 8 of ICMP, then the quoted 20-byte header with 8 bytes of its
  // payload: 56 in all.
  ASSERT_EQ(o.size(), 28u + 28u);  // header + 8 bytes quoted
  EXPECT_EQ(o[0], 0x45);
  EXPECT_EQ(o[1], 0);
  EXPECT_EQ(read16(o, 2), 56);
  EXPECT_EQ(read32(o, 4), 0u);
  EXPECT_EQ(o[8], 64);
  EXPECT_EQ(o[9], 1);
  // The reply goes back to the sender, so source and destination trade places.
  EXPECT_EQ(slice(o, 12, 4), Bytes(kB4.begin(), kB4.end()));
  EXPECT_EQ(slice(o, 16, 4), Bytes(kA4.begin(), kA4.end()));
  EXPECT_EQ(plain_checksum(slice(o, 0, 20)), 0);
  // Type 3 with code 4 says that fragmentation was needed but forbidden.
  EXPECT_EQ(o[20], 3);
  EXPECT_EQ(o[21], 4);
  EXPECT_EQ(read16(o, 24), 0);
  EXPECT_EQ(read16(o, 26), 576);  // raised to the IPv4 minimum
  // The ICMPv4 checksum covers the ICMP header and the quote, without a pseudo-header.
  EXPECT_EQ(plain_checksum(slice(o, 20, o.size() - 20)), 0);
  EXPECT_EQ(slice(o, 28, 28), slice(pkt, 0, 28));

  auto r2 = qel::core::icmp_too_big(pkt, 1400);
  ASSERT_TRUE(r2);
  EXPECT_EQ(read16(*r2, 26), 1400);
  // Options are quoted too: header length + 8.
  Bytes opt = ipv4(17, kA4, kB4, udp(1, 2, filler(100)), {.ihl = 7});
  auto r3 = qel::core::icmp_too_big(opt, 1400);
  ASSERT_TRUE(r3);
  // With ihl 7 the header is 28 bytes, so 28 + 8 = 36 bytes are quoted.
  EXPECT_EQ(r3->size(), 28u + 36u);
}

TEST(IcmpTooBig, Ipv4PacketsLeftUnanswered) {
  Bytes seg = tcp(1, 2, 3, 0, 0x10, 100);
  // An answer needs the don't-fragment bit and a fragment offset of zero. ICMP errors get no
  // reply, so that errors cannot trigger more errors, and an ICMP packet without a type byte
  // cannot be told apart from one. The total of 200 is too large because the packet has only 20 +
  // 120 = 140 bytes.
  struct Case {
    std::string name;
    Bytes in;
    bool answered;
  } cases[] = {
      {"no don't-fragment", ipv4(6, kA4, kB4, seg, {.flags_frag = 0}), false},
      // The mask 0x5F leaves the more-fragments bit out of the test.
      {"don't-fragment with more fragments", ipv4(6, kA4, kB4, seg, {.flags_frag = 0x6000}), true},
      {"later fragment", ipv4(6, kA4, kB4, seg, {.flags_frag = 0x4001}), false},
      {"reserved bit is ignored", ipv4(6, kA4, kB4, seg, {.flags_frag = 0xC000}), true},
      {"echo request", ipv4(1, kA4, kB4, {8, 0, 0, 0, 0, 1, 0, 1, 5, 5}), true},
      {"echo reply", ipv4(1, kA4, kB4, {0, 0, 0, 0, 0, 1, 0, 1}), true},
      {"icmp error", ipv4(1, kA4, kB4, {3, 4, 0, 0, 0, 0, 5, 0xdc}), false},
      {"icmp without a type byte", ipv4(1, kA4, kB4, {}), false},
      {"total beyond bytes", ipv4(6, kA4, kB4, seg, {.total_override = 200}), false},
      {"header length 4", ipv4(6, kA4, kB4, seg, {.ihl = 4}), false},
      {"short", Bytes(19, 0x45), false},
  };
  for (const auto& c : cases) EXPECT_EQ(qel::core::icmp_too_big(c.in, 1280).has_value(), c.answered) << c.name;
}

TEST(IcmpTooBig, Ipv6ReplyIsAtMost1280Bytes) {
  Bytes pkt = ipv6(17, kA6, kB6, udp(1000, 2000, filler(1452)));
  ASSERT_EQ(pkt.size(), 1500u);
  auto r = qel::core::icmp_too_big(pkt, 1200);
  ASSERT_TRUE(r);
  const Bytes& o = *r;
  // The quote is cut to fit: 1280 - 40 - 8 leaves 1232 bytes of the 1500-byte packet. The payload
  // length field then reads 8 + 1232 = 1240.
  ASSERT_EQ(o.size(), 1280u);
  EXPECT_EQ(read32(o, 0), 0x60000000u);
  EXPECT_EQ(read16(o, 4), 1240);
  EXPECT_EQ(o[6], 58);
  EXPECT_EQ(o[7], 64);
  EXPECT_EQ(slice(o, 8, 16), Bytes(kB6.begin(), kB6.end()));
  EXPECT_EQ(slice(o, 24, 16), Bytes(kA6.begin(), kA6.end()));
  EXPECT_EQ(o[40], 2);
  EXPECT_EQ(o[41], 0);
  // The requested 1200 is raised to 1280, the smallest MTU IPv6 allows.
  EXPECT_EQ(read32(o, 44), 1280u);
  EXPECT_EQ(slice(o, 48, 1232), slice(pkt, 0, 1232));
  // The pseudo-header uses the addresses of the reply itself, so the checksum has to be computed
  // after the swap.
  EXPECT_EQ(plain_checksum(concat({v6_pseudo(o, 58, 1240), slice(o, 40, 1240)})), 0);

  auto small = qel::core::icmp_too_big(ipv6(17, kA6, kB6, udp(1, 2, filler(3))), 1400);
  ASSERT_TRUE(small);
  // A packet that fits is quoted whole: 40 + 8 + 3 = 51 bytes.
  EXPECT_EQ(small->size(), 40u + 8u + 51u);
  EXPECT_EQ(read32(*small, 44), 1400u);
  EXPECT_EQ(plain_checksum(concat({v6_pseudo(*small, 58, 59), slice(*small, 40, 59)})), 0);
}

TEST(Icmpv6Error, NeverAnswersErrorsOrMulticast) {
  IpAddr a(kA6), b(kB6), mc(kAllNodes6), zero = IpAddr::unspecified(qel::IpFamily::V6);
  // dst is where the error would be sent, independent of the addresses in the packet. ICMPv6 types
  // below 128 are errors and get no answer; 127 and 128 test both sides of that border. An ICMPv6
  // packet without a type byte is refused as well.
  struct Case {
    std::string name;
    Bytes in;
    IpAddr dst;
    bool answered;
  } cases[] = {
      {"icmpv6 error type 1", ipv6(58, kA6, kB6, {1, 4, 0, 0, 0, 0, 0, 0}), a, false},
      {"icmpv6 error type 127", ipv6(58, kA6, kB6, {127, 0, 0, 0}), a, false},
      {"icmpv6 echo request", ipv6(58, kA6, kB6, {128, 0, 0, 0, 0, 1, 0, 1}), a, true},
      {"icmpv6 header only", ipv6(58, kA6, kB6, {}), a, false},
      {"udp", ipv6(17, kA6, kB6, udp(1, 2, {})), a, true},
      {"to multicast", ipv6(17, kA6, kB6, udp(1, 2, {})), mc, false},
      {"to unspecified", ipv6(17, kA6, kB6, udp(1, 2, {})), zero, false},
      {"not ipv6", ipv4(17, kA4, kB4, udp(1, 2, filler(30))), a, false},
  };
  for (const auto& c : cases) {
    auto r = qel::core::icmpv6_error(c.in, b, c.dst, 1, 1, 0);
    EXPECT_EQ(r.has_value(), c.answered) << c.name;
  }
  // Type, code and the 32-bit field all differ here, so arguments passed in the wrong order would
  // show up in the bytes below.
  auto r = qel::core::icmpv6_error(ipv6(17, kA6, kB6, udp(1, 2, {})), b, a, 4, 2, 0xDEADBEEF);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[40], 4);
  EXPECT_EQ((*r)[41], 2);
  EXPECT_EQ(read32(*r, 44), 0xDEADBEEFu);
  EXPECT_EQ(slice(*r, 8, 16), Bytes(kB6.begin(), kB6.end()));
  EXPECT_EQ(slice(*r, 24, 16), Bytes(kA6.begin(), kA6.end()));
}

TEST(IcmpUnreachable, OnlyUnicastIpv6) {
  EXPECT_FALSE(qel::core::icmp_unreachable(ipv4(17, kA4, kB4, udp(1, 2, {}))));
  EXPECT_FALSE(qel::core::icmp_unreachable(ipv6(17, kA6, kAllNodes6, udp(1, 2, {}))));
  Bytes truncated = ipv6(17, kA6, kB6, udp(1, 2, {}));
  // The length field still says 8 bytes of payload while 7 are left.
  truncated.pop_back();
  EXPECT_FALSE(qel::core::icmp_unreachable(truncated));
  Bytes pkt = ipv6(6, kA6, kB6, tcp(1, 2, 3, 4, 0x02));
  auto r = qel::core::icmp_unreachable(pkt);
  ASSERT_TRUE(r);
  const Bytes& o = *r;
  // All 60 bytes of the packet are quoted, which gives a reply of 108.
  EXPECT_EQ(o.size(), 40u + 8u + pkt.size());
  EXPECT_EQ(o[40], 1);
  EXPECT_EQ(o[41], 1);
  EXPECT_EQ(read32(o, 44), 0u);
  EXPECT_EQ(slice(o, 8, 16), Bytes(kB6.begin(), kB6.end()));
  EXPECT_EQ(slice(o, 24, 16), Bytes(kA6.begin(), kA6.end()));
  auto icmp_len = static_cast<std::uint16_t>(o.size() - 40);
  EXPECT_EQ(plain_checksum(concat({v6_pseudo(o, 58, icmp_len), slice(o, 40, icmp_len)})), 0);
}

TEST(TcpResetReply, SequenceAndAcknowledgment) {
  // The reset takes its sequence number from the incoming acknowledgment if ACK is set, else 0. It
  // acknowledges the incoming sequence plus payload, with SYN and FIN counting one each: 200 + 10
  // = 210, and 0xFFFFFFFF + 2 wraps to 1. In the last row the offset of 8 makes a 32-byte header,
  // so only 4 bytes are payload: 50 + 4 + 1 = 55.
  struct Case {
    std::string name;
    Bytes segment;
    std::uint32_t seq, ack;
  } cases[] = {
      {"syn", tcp(40000, 80, 1000, 0, 0x02), 0, 1001},
      {"ack with payload", tcp(40000, 80, 200, 5000, 0x10, 10), 5000, 210},
      {"fin ack", tcp(40000, 80, 300, 7, 0x11), 7, 301},
      {"syn fin", tcp(40000, 80, 0xFFFFFFFF, 0, 0x03), 0, 1},  // wraps
      {"options are not payload", tcp(40000, 80, 50, 0, 0x02, 4, 8), 0, 55},
  };
  for (const auto& c : cases) {
    Bytes pkt = ipv4(6, kA4, kB4, c.segment);
    auto r = qel::core::tcp_reset_reply(pkt);
    ASSERT_TRUE(r) << c.name;
    const Bytes& o = *r;
    // Two headers of 20 bytes; the reset carries no options and no payload.
    ASSERT_EQ(o.size(), 40u) << c.name;
    EXPECT_EQ(o[0], 0x45);
    EXPECT_EQ(read16(o, 2), 40);
    EXPECT_EQ(read16(o, 4), 0);
    EXPECT_EQ(read16(o, 6), 0x4000);
    EXPECT_EQ(o[8], 64);
    EXPECT_EQ(o[9], 6);
    EXPECT_EQ(plain_checksum(slice(o, 0, 20)), 0) << c.name;
    EXPECT_EQ(slice(o, 12, 4), Bytes(kB4.begin(), kB4.end()));
    EXPECT_EQ(slice(o, 16, 4), Bytes(kA4.begin(), kA4.end()));
    EXPECT_EQ(read16(o, 20), 80);
    EXPECT_EQ(read16(o, 22), 40000);
    EXPECT_EQ(read32(o, 24), c.seq) << c.name;
    EXPECT_EQ(read32(o, 28), c.ack) << c.name;
    EXPECT_EQ(o[32], 0x50);
    // 0x14 is RST together with ACK.
    EXPECT_EQ(o[33], 0x14);
    EXPECT_EQ(read16(o, 34), 0);
    EXPECT_EQ(read16(o, 38), 0);
    EXPECT_EQ(plain_checksum(concat({v4_pseudo(o, 6, 20), slice(o, 20, 20)})), 0) << c.name;
  }
}

TEST(TcpResetReply, Ipv6Reply) {
  Bytes pkt = ipv6(6, kA6, kB6, tcp(5000, 22, 1000, 0, 0x02));
  auto r = qel::core::tcp_reset_reply(pkt);
  ASSERT_TRUE(r);
  const Bytes& o = *r;
  ASSERT_EQ(o.size(), 60u);
  EXPECT_EQ(read32(o, 0), 0x60000000u);
  EXPECT_EQ(read16(o, 4), 20);
  EXPECT_EQ(o[6], 6);
  EXPECT_EQ(o[7], 64);
  EXPECT_EQ(slice(o, 8, 16), Bytes(kB6.begin(), kB6.end()));
  EXPECT_EQ(slice(o, 24, 16), Bytes(kA6.begin(), kA6.end()));
  EXPECT_EQ(read16(o, 40), 22);
  EXPECT_EQ(read16(o, 42), 5000);
  // The SYN had no ACK flag, so the sequence is 0 and the acknowledgment is 1000 + 1.
  EXPECT_EQ(read32(o, 44), 0u);
  EXPECT_EQ(read32(o, 48), 1001u);
  EXPECT_EQ(o[53], 0x14);
  EXPECT_EQ(plain_checksum(concat({v6_pseudo(o, 6, 20), slice(o, 40, 20)})), 0);
}

TEST(TcpResetReply, RefusedSegments) {
  Bytes seg = tcp(1, 2, 3, 4, 0x10);
  V4 mc = {224, 0, 0, 1}, bcast = {255, 255, 255, 255}, zero4 = {0, 0, 0, 0}, mc_top = {239, 1, 1, 1};
  V6 zero6 = {};
  // Each row spoils one property of a segment that would otherwise be answered; the last check of
  // this test shows that the plain one is. A reset never gets a reset, which would let two hosts
  // answer each other without end. An offset of 15 claims 60 header bytes where 40 remain. Behind
  // an IPv6 extension header the TCP segment is not searched for.
  struct Case {
    std::string name;
    Bytes in;
  } cases[] = {
      {"rst", ipv4(6, kA4, kB4, tcp(1, 2, 3, 4, 0x04))},
      {"udp", ipv4(17, kA4, kB4, udp(1, 2, filler(20)))},
      {"to multicast", ipv4(6, kA4, mc, seg)},
      {"to 239/8", ipv4(6, kA4, mc_top, seg)},
      {"from broadcast", ipv4(6, bcast, kB4, seg)},
      {"from 0.0.0.0", ipv4(6, zero4, kB4, seg)},
      {"more fragments", ipv4(6, kA4, kB4, seg, {.flags_frag = 0x2000})},
      {"later fragment", ipv4(6, kA4, kB4, seg, {.flags_frag = 0x0002})},
      {"data offset 4", ipv4(6, kA4, kB4, tcp(1, 2, 3, 4, 0x10, 8, 4))},
      {"data offset past segment", ipv4(6, kA4, kB4, slice(tcp(1, 2, 3, 4, 0x10, 0, 15), 0, 40))},
      {"segment under 20 bytes", ipv4(6, kA4, kB4, slice(seg, 0, 19))},
      {"v4 total beyond bytes", ipv4(6, kA4, kB4, seg, {.total_override = 60})},
      {"v6 to multicast", ipv6(6, kA6, kAllNodes6, seg)},
      {"v6 from unspecified", ipv6(6, zero6, kB6, seg)},
      {"v6 extension header first", ipv6(0, kA6, kB6, concat({{6, 0, 1, 4, 0, 0, 0, 0}, seg}))},
      {"empty", {}},
  };
  for (const auto& c : cases) EXPECT_FALSE(qel::core::tcp_reset_reply(c.in)) << c.name;
  // The fragment rule ignores the don't-fragment bit.
  EXPECT_TRUE(qel::core::tcp_reset_reply(ipv4(6, kA4, kB4, seg, {.flags_frag = 0x4000})));
}

TEST(ReplyLimiter, HundredPerSecondWindow) {
  using namespace std::chrono_literals;
  // Times are passed in by hand, so the test needs no sleeping and does not depend on the speed of
  // the machine.
  auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  qel::core::ReplyLimiter lim(t0);
  EXPECT_EQ(lim.limit(), 100u);
  // The last of the 100 calls comes at 99 * 9 = 891 ms, still inside the first second.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(lim.allow(t0 + std::chrono::milliseconds(i * 9))) << i;
  EXPECT_FALSE(lim.allow(t0 + 999ms));
  EXPECT_TRUE(lim.allow(t0 + 1s));  // a new window starts
  EXPECT_EQ(lim.count(), 1u);
  EXPECT_EQ(lim.window_start(), t0 + 1s);
  // With the call that opened the window these 99 make 100, so the next one is refused.
  for (int i = 0; i < 99; ++i) ASSERT_TRUE(lim.allow(t0 + 1500ms));
  EXPECT_FALSE(lim.allow(t0 + 1999ms));
}

TEST(EffectiveMtu, LowestOfWhatIsGiven) {
  using qel::core::MtuInputs;
  // The result is the smallest value present, but base is required: without it there is no MTU
  // even if the other two are given.
  struct Case {
    MtuInputs in;
    std::optional<std::uint16_t> out;
  } cases[] = {
      {{.ceiling = 1400, .base = 1420, .pushed = 1380}, 1380},
      {{.ceiling = 1400, .base = 1420, .pushed = std::nullopt}, 1400},
      {{.ceiling = std::nullopt, .base = 1420, .pushed = 1500}, 1420},
      {{.ceiling = 1500, .base = 1280, .pushed = 1300}, 1280},
      {{.ceiling = std::nullopt, .base = 1420, .pushed = std::nullopt}, 1420},
      {{.ceiling = 1400, .base = std::nullopt, .pushed = 1380}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(qel::core::effective_mtu(c.in), c.out);

  qel::core::MtuLimits lim(1380, 1452);
  EXPECT_EQ(lim.mtu(), 1380);
  EXPECT_EQ(lim.max_datagram(), 1452u);
  // 2^40 does not fit in 32 bits and is capped at the largest value that does, not cut to its low
  // bits, which would give 0.
  EXPECT_EQ(qel::core::MtuLimits(1280, std::uint64_t{1} << 40).max_datagram(), 4294967295u);
}

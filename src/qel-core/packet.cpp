/*
 * Reads raw IPv4 and IPv6 packets: it checks their lengths, extracts and hashes their flows, and
 * builds ICMP errors and TCP resets in answer to them. The reply builders check the packet's
 * declared length first, refuse packets that must not be answered, and then swap source and
 * destination. Replies are written into zeroed buffers, so a field that is not set is zero, and
 * each checksum is computed after the bytes it covers are in place. A refusal is nullopt, never a
 * partial packet. The reply limiter and the MTU choice at the end work on their own inputs alone.
 */
#include "qel-core/packet.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace qel::core {
namespace {

constexpr std::uint8_t kProtoIcmp = 1;
constexpr std::uint8_t kProtoTcp = 6;
constexpr std::uint8_t kProtoUdp = 17;
constexpr std::uint8_t kProtoDccp = 33;
constexpr std::uint8_t kProtoIcmpv6 = 58;
constexpr std::uint8_t kProtoSctp = 132;
constexpr std::uint8_t kProtoUdpLite = 136;

constexpr std::size_t kIpv6HeaderLen = 40;
constexpr std::size_t kIpv4MinHeaderLen = 20;
// Largest ICMPv6 quote that keeps the reply within the IPv6 minimum MTU.
constexpr std::size_t kIcmpv6MaxQuote = 1232;

// These readers check no bounds; callers must have made sure that the whole address lies within
// the packet.
IpAddr v4_at(const std::uint8_t* p) { return IpAddr(IpAddr::V4Bytes{p[0], p[1], p[2], p[3]}); }
IpAddr v6_at(const std::uint8_t* p) {
  IpAddr::V6Bytes b;
  std::memcpy(b.data(), p, 16);
  return IpAddr(b);
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

bool v6_multicast_or_zero(const std::uint8_t* a) {
  if (a[0] == 0xFF) return true;
  return std::all_of(a, a + 16, [](std::uint8_t b) { return b == 0; });
}

bool v4_multicast_zero_or_broadcast(const std::uint8_t* a) {
  std::uint32_t v = get_u32(a);
  return (a[0] & 0xF0) == 0xE0 || v == 0 || v == 0xFFFFFFFFu;
}

// An IPv6 packet whose declared payload lies within the bytes: returns the
// packet cut to 40 + payload length.
std::optional<ByteView> ipv6_within(ByteView p) {
  if (p.size() < kIpv6HeaderLen || (p[0] >> 4) != 6) return std::nullopt;
  // The IPv6 length field leaves out the fixed 40-byte header, unlike the IPv4 total length, which
  // includes its header.
  std::size_t len = kIpv6HeaderLen + get_u16(p.data() + 4);
  if (len > p.size()) return std::nullopt;
  return p.first(len);
}

// An IPv4 packet whose total length lies within the bytes and whose header
// length (at least 20) lies within the total length.
struct Ipv4View {
  ByteView packet;  // cut to the total length
  std::size_t header_len;
};
std::optional<Ipv4View> ipv4_within(ByteView p) {
  if (p.size() < kIpv4MinHeaderLen || (p[0] >> 4) != 4) return std::nullopt;
  std::size_t total = get_u16(p.data() + 2);
  // The low nibble counts 32-bit words: 5 means 20 bytes, and the largest value, 15, means 60.
  std::size_t hl = std::size_t{p[0] & 0x0Fu} * 4;
  if (total > p.size() || hl < kIpv4MinHeaderLen || hl > total) return std::nullopt;
  return Ipv4View{p.first(total), hl};
}

// These protocols all begin with source and destination port, so four bytes after the IP header
// are enough for the hash.
bool flow_hash_ports(std::uint8_t proto) {
  return proto == kProtoTcp || proto == kProtoUdp || proto == kProtoDccp || proto == kProtoSctp ||
         proto == kProtoUdpLite;
}

constexpr std::uint32_t kFnvBasis = 0x811C9DC5u;
constexpr std::uint32_t kFnvPrime = 16777619u;
// The running hash is passed in and returned, so separate fields can be chained as if they were
// one byte string.
std::uint32_t fnv1a(std::uint32_t h, const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= kFnvPrime;
  }
  return h;
}

}  // namespace

std::string to_string(const FrameError& e) {
  switch (e.kind) {
    case FrameError::Kind::Truncated: return "truncated frame";
    case FrameError::Kind::NotIp: return "not an IP packet";
    case FrameError::Kind::BadHeader: return "bad IP header";
    case FrameError::Kind::LengthMismatch: return "length mismatch";
    case FrameError::Kind::WrongKind: return fmt::format("wrong frame kind {}", e.found_kind);
  }
  return "frame error";
}

// Bytes after the declared length are accepted; the returned length tells the caller where the
// packet ends.
std::expected<IpPacketInfo, FrameError> check_ip_packet(ByteView p) {
  if (p.empty()) return std::unexpected(FrameError::truncated());
  switch (p[0] >> 4) {
    case 6: {
      if (p.size() < kIpv6HeaderLen) return std::unexpected(FrameError::truncated());
      std::size_t len = kIpv6HeaderLen + get_u16(p.data() + 4);
      if (len > p.size()) return std::unexpected(FrameError::length_mismatch());
      return IpPacketInfo{len, true, v6_at(p.data() + 8), v6_at(p.data() + 24)};
    }
    case 4: {
      if (p.size() < kIpv4MinHeaderLen) return std::unexpected(FrameError::truncated());
      std::size_t ihl = p[0] & 0x0Fu;
      std::size_t total = get_u16(p.data() + 2);
      // A header that contradicts itself is reported before a short buffer: with 5 words, a total
      // of 19 is BadHeader, while a total of 100 in 60 bytes is LengthMismatch.
      if (ihl < 5 || total < 4 * ihl) return std::unexpected(FrameError::bad_header());
      if (total > p.size()) return std::unexpected(FrameError::length_mismatch());
      return IpPacketInfo{total, false, v4_at(p.data() + 12), v4_at(p.data() + 16)};
    }
    default: return std::unexpected(FrameError::not_ip());
  }
}

// The declared lengths are not compared with the buffer here; only the bytes that are read must be
// present. IPv6 extension headers are not walked, so a packet with one in front of its transport
// header gives nullopt.
std::optional<FlowInfo> inspect_ip_header(ByteView p) {
  if (p.empty()) return std::nullopt;
  FlowInfo f;
  std::size_t th;
  switch (p[0] >> 4) {
    case 6:
      if (p.size() < kIpv6HeaderLen) return std::nullopt;
      f.is_ipv6 = true;
      f.protocol = p[6];
      f.source = v6_at(p.data() + 8);
      f.destination = v6_at(p.data() + 24);
      th = kIpv6HeaderLen;
      break;
    case 4:
      if (p.size() < kIpv4MinHeaderLen) return std::nullopt;
      th = std::size_t{p[0] & 0x0Fu} * 4;
      // A header length below 5 words would put the ports inside the header.
      if (th < kIpv4MinHeaderLen || p.size() < th) return std::nullopt;
      // A later fragment has no transport header, so its bytes must not be read as ports. The mask
      // leaves the flag bits out, and a first fragment passes.
      if ((get_u16(p.data() + 6) & 0x1FFF) != 0) return std::nullopt;
      f.protocol = p[9];
      f.source = v4_at(p.data() + 12);
      f.destination = v4_at(p.data() + 16);
      break;
    default: return std::nullopt;
  }
  const std::uint8_t* t = p.data() + th;
  std::size_t tlen = p.size() - th;
  if (f.protocol == kProtoUdp) {
    if (tlen < 8) return std::nullopt;
    f.source_port = get_u16(t);
    f.destination_port = get_u16(t + 2);
    // The 13 bytes are 8 of UDP header, one first byte and four of version. A shorter payload
    // still yields the ports, just without the flow_start test.
    if ((f.source_port == 443 || f.destination_port == 443) && tlen >= 13) {
      std::uint8_t first = t[8];
      std::uint32_t version = get_u32(t + 9);
      // The packet type bits of a QUIC long header are numbered differently per version, so each
      // version is paired with its own value.
      std::uint8_t type = first & 0x30;
      f.flow_start = (first & 0x80) != 0 &&
                     ((version == 0x00000001u && type == 0x00) || (version == 0x6B3343CFu && type == 0x10));
    }
    return f;
  }
  if (f.protocol == kProtoTcp) {
    // The flags are in byte 13, so 14 bytes are enough and the full TCP header is not required.
    if (tlen < 14) return std::nullopt;
    f.source_port = get_u16(t);
    f.destination_port = get_u16(t + 2);
    // This is the SYN bit alone, so a SYN-ACK counts as a start too.
    f.flow_start = (t[13] & 0x02) != 0;
    return f;
  }
  return std::nullopt;
}

// Each slice is padded to an even length on its own, so only the last one may be odd; an odd slice
// earlier would shift the pairing of the bytes after it.
std::uint16_t internet_checksum(std::span<const ByteView> slices) {
  std::uint64_t sum = 0;
  for (ByteView s : slices) {
    const std::uint8_t* p = s.data();
    std::size_t n = s.size();
    std::size_t i = 0;
    for (; i + 1 < n; i += 2) sum += (std::uint32_t{p[i]} << 8) | p[i + 1];
    // A last single byte is the high half of a word whose low half is zero.
    if (i < n) sum += std::uint32_t{p[i]} << 8;
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // The carries are folded back in first: a sum of 0x1FFFE becomes 0xFFFF, and its complement is
  // 0.
  return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

std::uint16_t internet_checksum(std::initializer_list<ByteView> slices) {
  return internet_checksum(std::span<const ByteView>(slices.begin(), slices.size()));
}

// Source goes in before destination, so the two directions of a connection are hashed as different
// input.
std::uint32_t flow_hash(ByteView p) {
  std::uint32_t h = kFnvBasis;
  const std::uint8_t* d = p.data();
  if (p.size() >= kIpv4MinHeaderLen && (d[0] >> 4) == 4) {
    h = fnv1a(h, d + 12, 8);
    std::uint8_t proto = d[9];
    h = fnv1a(h, &proto, 1);
    std::size_t hl = std::size_t{d[0] & 0x0Fu} * 4;
    // In a later fragment the bytes after the header are payload, so only addresses and protocol
    // are hashed.
    bool first_fragment = (get_u16(d + 6) & 0x1FFF) == 0;
    if (flow_hash_ports(proto) && first_fragment && hl >= kIpv4MinHeaderLen && p.size() >= hl + 4)
      h = fnv1a(h, d + hl, 4);
    return h;
  }
  if (p.size() >= kIpv6HeaderLen && (d[0] >> 4) == 6) {
    h = fnv1a(h, d + 8, 32);
    std::uint8_t proto = d[6];
    h = fnv1a(h, &proto, 1);
    if (flow_hash_ports(proto) && p.size() >= kIpv6HeaderLen + 4) h = fnv1a(h, d + kIpv6HeaderLen, 4);
    return h;
  }
  // Other or too short input is hashed by its first 40 bytes at most; an empty packet gives the
  // basis itself.
  return fnv1a(h, d, std::min<std::size_t>(p.size(), 40));
}

std::optional<Bytes> icmpv6_error(ByteView answered, const IpAddr& reply_source, const IpAddr& reply_destination,
                                  std::uint8_t type, std::uint8_t code, std::uint32_t field) {
  // Only IPv6 packets are answered this way; anything shorter than a header
  // cannot be read safely.
  if (answered.size() < kIpv6HeaderLen || (answered[0] >> 4) != 6) return std::nullopt;
  if (!reply_source.is_v6() || !reply_destination.is_v6()) return std::nullopt;
  // Never answer an ICMPv6 error with another.
  if (answered[6] == kProtoIcmpv6 && (answered.size() <= kIpv6HeaderLen || answered[40] < 128)) return std::nullopt;
  const std::uint8_t* dst = reply_destination.octets().data();
  // An error must go to one real host, not to a group or the unspecified address.
  if (v6_multicast_or_zero(dst)) return std::nullopt;

  // With 40 bytes of IPv6 header and 8 of ICMPv6, a full quote of 1232 makes exactly 1280.
  std::size_t quote = std::min(answered.size(), kIcmpv6MaxQuote);
  std::size_t icmp_len = 8 + quote;
  Bytes out(kIpv6HeaderLen + icmp_len, 0);
  std::uint8_t* o = out.data();
  put_u32(o, 0x60000000u);
  put_u16(o + 4, static_cast<std::uint16_t>(icmp_len));
  o[6] = kProtoIcmpv6;
  o[7] = 64;
  std::memcpy(o + 8, reply_source.octets().data(), 16);
  std::memcpy(o + 24, dst, 16);
  std::uint8_t* m = o + kIpv6HeaderLen;
  m[0] = type;
  m[1] = code;
  put_u32(m + 4, field);
  std::memcpy(m + 8, answered.data(), quote);

  // The checksum also covers a pseudo-header that is not sent: both addresses, the length at byte
  // 32 and the protocol in byte 39. The checksum field itself is still zero when the sum is taken.
  std::array<std::uint8_t, 40> pseudo{};
  std::memcpy(pseudo.data(), o + 8, 32);
  put_u32(pseudo.data() + 32, static_cast<std::uint32_t>(icmp_len));
  pseudo[39] = kProtoIcmpv6;
  put_u16(m + 2, internet_checksum({ByteView(pseudo), ByteView(m, icmp_len)}));
  return out;
}

std::optional<Bytes> icmp_too_big(ByteView p, std::uint16_t mtu) {
  if (auto v6 = ipv6_within(p)) {
    // The answer seems to come from the packet's destination and goes to its source. The reported
    // MTU is never below the IPv6 minimum, so 1000 is sent as 1280.
    return icmpv6_error(*v6, v6_at(p.data() + 24), v6_at(p.data() + 8), 2, 0,
                        std::max<std::uint32_t>(mtu, 1280));
  }
  auto v4 = ipv4_within(p);
  if (!v4) return std::nullopt;
  ByteView pkt = v4->packet;
  const std::uint8_t* d = pkt.data();
  // Don't-fragment set, more-fragments clear, fragment offset zero.
  if (d[7] != 0 || (d[6] & 0x5F) != 0x40) return std::nullopt;
  if (d[9] == kProtoIcmp) {
    // The ICMP type is the first byte after the header, so at least one must be there.
    if (pkt.size() <= v4->header_len) return std::nullopt;
    std::uint8_t icmp_type = d[v4->header_len];
    // Only echo requests (8) and replies (0) are answered, which keeps an ICMP error from being
    // met with another.
    if (icmp_type != 8 && icmp_type != 0) return std::nullopt;
  }
  // The quote is the IP header and the 8 bytes after it: for a plain 20-byte header 28 bytes, and
  // 56 for the whole reply.
  std::size_t quote = std::min(v4->header_len + 8, pkt.size());
  Bytes out(28 + quote, 0);
  std::uint8_t* o = out.data();
  o[0] = 0x45;
  put_u16(o + 2, static_cast<std::uint16_t>(28 + quote));
  o[8] = 64;
  o[9] = kProtoIcmp;
  std::memcpy(o + 12, d + 16, 4);
  std::memcpy(o + 16, d + 12, 4);
  put_u16(o + 10, internet_checksum({ByteView(o, 20)}));
  o[20] = 3;
  o[21] = 4;
  // The next-hop MTU is in the last two bytes of the 8-byte ICMP header, and values below 576 are
  // raised to it.
  put_u16(o + 26, std::max<std::uint16_t>(mtu, 576));
  std::memcpy(o + 28, d, quote);
  // ICMP for IPv4 has no pseudo-header; the sum runs over its header and the quote, so the quote
  // must be copied first.
  put_u16(o + 22, internet_checksum({ByteView(o + 20, 8 + quote)}));
  return out;
}

std::optional<Bytes> icmp_unreachable(ByteView p) {
  auto v6 = ipv6_within(p);
  // IPv4 packets get no answer here, nor do packets to a multicast destination, whose first byte
  // is at offset 24.
  if (!v6 || p[24] == 0xFF) return std::nullopt;
  return icmpv6_error(*v6, v6_at(p.data() + 24), v6_at(p.data() + 8), 1, 1, 0);
}

std::optional<Bytes> tcp_reset_reply(ByteView p) {
  ByteView segment;
  bool v6 = false;
  if (auto pkt = ipv6_within(p)) {
    const std::uint8_t* d = pkt->data();
    // Both addresses are tested because each takes the other's place in the reply.
    if (d[6] != kProtoTcp || v6_multicast_or_zero(d + 8) || v6_multicast_or_zero(d + 24)) return std::nullopt;
    segment = pkt->subspan(kIpv6HeaderLen);
    v6 = true;
  } else if (auto v4 = ipv4_within(p)) {
    const std::uint8_t* d = v4->packet.data();
    // The mask covers the more-fragments bit and the offset, so any fragment is refused while
    // don't-fragment is allowed.
    if ((get_u16(d + 6) & 0x3FFF) != 0 || d[9] != kProtoTcp) return std::nullopt;
    if (v4_multicast_zero_or_broadcast(d + 12) || v4_multicast_zero_or_broadcast(d + 16)) return std::nullopt;
    segment = v4->packet.subspan(v4->header_len);
  } else {
    return std::nullopt;
  }

  if (segment.size() < 20) return std::nullopt;
  const std::uint8_t* t = segment.data();
  std::size_t data_offset = (std::size_t{t[12]} >> 4) * 4;
  std::uint8_t flags = t[13];
  // A reset is never answered with a reset, or two ends could keep answering each other. The
  // offset must also leave a full header within the segment.
  if (data_offset < 20 || data_offset > segment.size() || (flags & 0x04) != 0) return std::nullopt;
  auto payload = static_cast<std::uint32_t>(segment.size() - data_offset);
  // If the segment acknowledges something, the reset takes that number as its sequence, which is
  // where the peer expects it; otherwise it is 0.
  std::uint32_t seq = (flags & 0x10) ? get_u32(t + 8) : 0;
  // SYN and FIN each use up one sequence number, as a payload byte does: a bare SYN with sequence
  // 1000 is acknowledged with 1001. The sum wraps at 32 bits, as TCP numbers do.
  std::uint32_t ack = get_u32(t + 4) + payload + ((flags & 0x02) ? 1u : 0u) + ((flags & 0x01) ? 1u : 0u);

  std::size_t ip_len = v6 ? kIpv6HeaderLen : kIpv4MinHeaderLen;
  Bytes out(ip_len + 20, 0);
  std::uint8_t* o = out.data();
  const std::uint8_t* d = p.data();
  std::array<std::uint8_t, 40> pseudo{};
  std::size_t pseudo_len;
  if (v6) {
    put_u32(o, 0x60000000u);
    put_u16(o + 4, 20);
    o[6] = kProtoTcp;
    o[7] = 64;
    std::memcpy(o + 8, d + 24, 16);
    std::memcpy(o + 24, d + 8, 16);
    std::memcpy(pseudo.data(), o + 8, 32);
    put_u32(pseudo.data() + 32, 20);
    pseudo[39] = kProtoTcp;
    pseudo_len = 40;
  } else {
    o[0] = 0x45;
    put_u16(o + 2, 40);
    put_u16(o + 6, 0x4000);
    o[8] = 64;
    o[9] = kProtoTcp;
    std::memcpy(o + 12, d + 16, 4);
    std::memcpy(o + 16, d + 12, 4);
    put_u16(o + 10, internet_checksum({ByteView(o, 20)}));
    // The IPv4 pseudo-header is 12 bytes: two addresses, a zero byte, the protocol and the TCP
    // length of 20.
    std::memcpy(pseudo.data(), o + 12, 8);
    pseudo[9] = kProtoTcp;
    put_u16(pseudo.data() + 10, 20);
    pseudo_len = 12;
  }
  std::uint8_t* r = o + ip_len;
  // The ports trade places like the addresses, so the peer finds the connection the reset belongs
  // to.
  std::memcpy(r, t + 2, 2);
  std::memcpy(r + 2, t, 2);
  put_u32(r + 4, seq);
  put_u32(r + 8, ack);
  r[12] = 5 << 4;
  // RST and ACK are both set, so the acknowledgement number above counts.
  r[13] = 0x14;
  put_u16(r + 16, internet_checksum({ByteView(pseudo.data(), pseudo_len), ByteView(r, 20)}));
  return out;
}

// The window starts with the first call made a second or more after the last start, not on whole
// seconds. A refused call uses up nothing, and a limit of 0 refuses all.
bool ReplyLimiter::allow(Clock::time_point now) {
  if (now - window_start_ >= std::chrono::seconds(1)) {
    window_start_ = now;
    count_ = 0;
  }
  if (count_ < limit_) {
    ++count_;
    return true;
  }
  return false;
}

// Without a base there is no result, even if the other inputs are set. Those can only lower it:
// base 1420, pushed 1400 and ceiling 1500 give 1400.
std::optional<std::uint16_t> effective_mtu(const MtuInputs& in) {
  if (!in.base) return std::nullopt;
  std::uint16_t mtu = *in.base;
  if (in.pushed && *in.pushed < mtu) mtu = *in.pushed;
  if (in.ceiling && *in.ceiling < mtu) mtu = *in.ceiling;
  return mtu;
}

}  // namespace qel::core

/*
 * Cuts large TCP or UDP packets read from a TUN device into small ones, and joins small TCP
 * packets for writing. On reading, plan_segments checks the headers and fixes the offsets, which
 * segment_length and write_segment then use without checking again. On writing, plan_coalesce
 * links packet indexes into runs, and write_run_header makes the one header that a joined run
 * needs. Plans hold views or indexes rather than copies, so the packet bytes must stay in place
 * until the output is written.
 */
#include "qel-platform/tun_offload.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

namespace qel::platform {
namespace {

constexpr std::uint8_t kProtoTcp = 6;
constexpr std::uint8_t kProtoUdp = 17;
constexpr std::size_t kIpv4Header = 20;
constexpr std::size_t kIpv6Header = 40;
constexpr std::size_t kTcpHeader = 20;
constexpr std::size_t kUdpHeader = 8;
constexpr std::size_t kMaxIpLength = 65535;

constexpr std::uint8_t kFin = 0x01;
constexpr std::uint8_t kSyn = 0x02;
constexpr std::uint8_t kRst = 0x04;
constexpr std::uint8_t kPsh = 0x08;
constexpr std::uint8_t kAck = 0x10;
constexpr std::uint8_t kUrg = 0x20;
constexpr std::uint8_t kCwr = 0x80;

// The copy allows an unaligned address and keeps the host's byte order, which the virtio-net
// header uses; packet fields go through get_u16 and put_u16 instead.
std::uint16_t host16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
void put_host16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, 2); }
void put_u32(std::uint8_t* p, std::uint32_t v) {
  put_u16(p, static_cast<std::uint16_t>(v >> 16));
  put_u16(p + 2, static_cast<std::uint16_t>(v));
}

// The pseudo-header sum of a TCP or UDP header at `l4` of length `l4_length`.
std::uint32_t pseudo_sum(const std::uint8_t* ip, bool ipv6, std::uint8_t proto, std::size_t l4_length) {
  // The 32 bytes from offset 8 are both IPv6 addresses. The length is added as two 16-bit halves,
  // as the IPv6 pudo-header has a 32-bit length field.
  if (ipv6) {
    std::uint32_t sum = checksum_add(0, ByteView(ip + 8, 32));
    return sum + static_cast<std::uint32_t>(l4_length >> 16) + static_cast<std::uint32_t>(l4_length & 0xFFFF) + proto;
  }
  return checksum_add(0, ByteView(ip + 12, 8)) + proto + static_cast<std::uint32_t>(l4_length);
}

void set_ipv4_checksum(std::uint8_t* ip, std::size_t header) {
  // The checksum field is part of the summed header, so it must be zero first, and other header
  // changes must come before this call.
  put_u16(ip + 10, 0);
  put_u16(ip + 10, checksum_fold(checksum_add(0, ByteView(ip, header))));
}

// Where the TCP or UDP header starts and the protocol, for an IPv4 packet
// that is not a fragment or an IPv6 packet without extension headers, whose
// stated length is its size; nothing otherwise.
struct Transport {
  bool ipv6 = false;
  std::size_t l4 = 0;
  std::uint8_t proto = 0;
};

std::optional<Transport> transport_of(ByteView p) {
  if (p.size() < kIpv4Header) return std::nullopt;
  const std::uint8_t* d = p.data();
  switch (d[0] >> 4) {
    case 4: {
      // The header length field counts 32-bit words: 5 means 20 bytes, the smallest valid header.
      const std::size_t ihl = std::size_t{d[0] & 0x0Fu} * 4;
      if (ihl < kIpv4Header || ihl > p.size() || get_u16(d + 2) != p.size()) return std::nullopt;
      // The mask leaves out the don't-fragment bit, so packets carrying it still pass.
      if ((get_u16(d + 6) & 0x3FFF) != 0) return std::nullopt;  // MF or an offset
      return Transport{false, ihl, d[9]};
    }
    case 6:
      // The IPv6 length field does not count the fixed 40-byte header, unlike the IPv4 total
      // length.
      if (p.size() < kIpv6Header || get_u16(d + 4) != p.size() - kIpv6Header) return std::nullopt;
      // An extension header shows up here as the protocol number, and the callers then turn the
      // packet down as neither TCP nor UDP.
      return Transport{true, kIpv6Header, d[6]};
    default:
      return std::nullopt;
  }
}

}  // namespace

// Calls can be chained through the running sum, but a piece of odd length must come last, because
// its final byte is padded with a zero.
std::uint32_t checksum_add(std::uint32_t sum, ByteView bytes) {
  // Native-order words, carries folded back in; the one's complement sum is
  // the same in either byte order up to a swap of its two bytes.
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  std::uint64_t acc = 0;
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    acc += w;
    // A wrapped addition has lost a carry, and one's complement arithmetic adds that carry back at
    // the low end.
    if (acc < w) ++acc;
    p += 8;
    n -= 8;
  }
  std::uint64_t tail = 0;
  if (n >= 4) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    tail += w;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    tail += host16(p);
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    std::uint8_t last[2] = {*p, 0};
    tail += host16(last);
  }
  acc += tail;
  if (acc < tail) ++acc;
  // Each width is folded twice because the first fold can carry again: 0x1FFFF gives 0x10000, and
  // the second fold gives 1.
  acc = (acc & 0xFFFFFFFF) + (acc >> 32);
  acc = (acc & 0xFFFFFFFF) + (acc >> 32);
  acc = (acc & 0xFFFF) + (acc >> 16);
  acc = (acc & 0xFFFF) + (acc >> 16);
  auto folded = static_cast<std::uint16_t>(acc);
  // On a little-endian host the bytes 12 34 were read as 0x3412; the swap gives 0x1234, which
  // matches the values that callers add to the sum.
  if constexpr (std::endian::native == std::endian::little) folded = std::byteswap(folded);
  return sum + folded;
}

// Folds the carries in, then complements: 0x1FFFE folds to 0xFFFF and gives 0.
std::uint16_t checksum_fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

VnetHeader read_vnet_header(const std::uint8_t* p) {
  return VnetHeader{p[0], p[1], host16(p + 2), host16(p + 4), host16(p + 6), host16(p + 8)};
}

void write_vnet_header(std::uint8_t* p, const VnetHeader& h) {
  p[0] = h.flags;
  p[1] = h.gso_type;
  put_host16(p + 2, h.header_length);
  put_host16(p + 4, h.gso_size);
  put_host16(p + 6, h.checksum_start);
  put_host16(p + 8, h.checksum_offset);
}

std::expected<SegmentPlan, SplitError> plan_segments(ByteView read) {
  // A header with no packet behind it also counts as truncated.
  if (read.size() <= kVnetHeaderSize) return std::unexpected(SplitError::Truncated);
  SegmentPlan plan;
  plan.vnet = read_vnet_header(read.data());
  plan.packet = read.subspan(kVnetHeaderSize);
  const std::size_t size = plan.packet.size();
  // The ECN bit can accompany a TCP type, so it is removed before the types are compared.
  const std::uint8_t gso = plan.vnet.gso_type & static_cast<std::uint8_t>(~kGsoEcn);
  // Without segmentation the packet is not parsed and stays Whole; only the two checksum bytes
  // must lie inside it, since write_segment writes them unchecked.
  if (gso == kGsoNone) {
    if (plan.vnet.flags & kVnetNeedsChecksum) {
      if (std::size_t{plan.vnet.checksum_start} + plan.vnet.checksum_offset + 2 > size)
        return std::unexpected(SplitError::BadHeader);
    }
    return plan;
  }
  if (gso != kGsoTcp4 && gso != kGsoTcp6 && gso != kGsoUdpL4) return std::unexpected(SplitError::Unsupported);
  auto t = transport_of(plan.packet);
  if (!t) return std::unexpected(SplitError::BadHeader);
  plan.ipv6 = t->ipv6;
  plan.ip_header = t->l4;
  const bool tcp = gso != kGsoUdpL4;
  // The TCP types name an IP version that must match the packet, while the UDP type serves both.
  if ((gso == kGsoTcp4 && t->ipv6) || (gso == kGsoTcp6 && !t->ipv6)) return std::unexpected(SplitError::BadHeader);
  if (t->proto != (tcp ? kProtoTcp : kProtoUdp)) return std::unexpected(SplitError::BadHeader);
  if (tcp) {
    if (size < t->l4 + kTcpHeader) return std::unexpected(SplitError::Truncated);
    // The data offset is the upper half of this byte, in 32-bit words: 0x50 / 16 * 4 is 20. Header
    // sizes come from the packet itself, not from the virtio-net header_length.
    const std::size_t doff = std::size_t{plan.packet[t->l4 + 12]} / 16 * 4;
    if (doff < kTcpHeader || t->l4 + doff > size) return std::unexpected(SplitError::BadHeader);
    plan.kind = SegmentPlan::Kind::Tcp;
    plan.headers = t->l4 + doff;
  } else {
    if (size < t->l4 + kUdpHeader) return std::unexpected(SplitError::Truncated);
    plan.kind = SegmentPlan::Kind::Udp;
    plan.headers = t->l4 + kUdpHeader;
  }
  plan.segment = plan.vnet.gso_size;
  // A zero size would divide by zero below, and a full packet must fit the 16-bit IP length field.
  if (plan.segment == 0 || plan.headers + plan.segment > kMaxIpLength) return std::unexpected(SplitError::BadHeader);
  const std::size_t payload = size - plan.headers;
  // Rounds up: 3000 payload bytes with a segment of 1400 give 3 packets, the last with 200. A read
  // with headers only still becomes one packet.
  plan.count = std::max<std::size_t>(1, (payload + plan.segment - 1) / plan.segment);
  return plan;
}

std::size_t segment_length(const SegmentPlan& plan, std::size_t index) {
  if (plan.kind == SegmentPlan::Kind::Whole) return plan.packet.size();
  const std::size_t payload = plan.packet.size() - plan.headers;
  const std::size_t start = index * plan.segment;
  // In a 3000-byte payload cut by 1400, index 2 starts at 2800 and gets 200 bytes. The start is
  // compared first so that the unsigned subtraction cannot wrap.
  return plan.headers + (start >= payload ? 0 : std::min(plan.segment, payload - start));
}

// The index must be below plan.count. Each packet is built from the original read alone, so
// packets can be written in any order.
std::size_t write_segment(const SegmentPlan& plan, std::size_t index, std::span<std::uint8_t> out) {
  const std::size_t length = segment_length(plan, index);
  std::uint8_t* d = out.data();
  if (plan.kind == SegmentPlan::Kind::Whole) {
    std::memcpy(d, plan.packet.data(), length);
    if (plan.vnet.flags & kVnetNeedsChecksum) {
      // The field holds the pseudo-header sum; the sum runs from the start.
      const std::size_t start = plan.vnet.checksum_start;
      const std::size_t field = start + plan.vnet.checksum_offset;
      std::uint16_t sum = checksum_fold(checksum_add(0, ByteView(d + start, length - start)));
      if (sum == 0 && plan.vnet.checksum_offset == 6) sum = 0xFFFF;  // UDP: zero means none
      put_u16(d + field, sum);
    }
    return length;
  }
  const std::size_t start = index * plan.segment;
  const std::size_t body = length - plan.headers;
  // Every packet starts with a copy of the original headers; the lines below then patch the fields
  // that differ.
  std::memcpy(d, plan.packet.data(), plan.headers);
  std::memcpy(d + plan.headers, plan.packet.data() + plan.headers + start, body);
  const std::size_t l4 = plan.ip_header;
  if (plan.ipv6) {
    put_u16(d + 4, static_cast<std::uint16_t>(length - kIpv6Header));
  } else {
    put_u16(d + 2, static_cast<std::uint16_t>(length));
    // Each IPv4 packet gets its own id, counted up from the original: 100 becomes 102 for index 2.
    // This comes before the header checksum, which covers it.
    put_u16(d + 4, static_cast<std::uint16_t>(get_u16(d + 4) + index));
    set_ipv4_checksum(d, l4);
  }
  const std::size_t l4_length = length - l4;
  if (plan.kind == SegmentPlan::Kind::Tcp) {
    // The sequence number moves on by the payload bytes in earlier packets and wraps at 32 bits as
    // TCP expects.
    put_u32(d + l4 + 4, static_cast<std::uint32_t>(get_u32(d + l4 + 4) + start));
    // FIN and PSH apply to the end of the data, so only the last packet keeps them; CWR stays on
    // the first packet alone.
    if (index + 1 != plan.count) d[l4 + 13] &= static_cast<std::uint8_t>(~(kFin | kPsh));
    if (index != 0) d[l4 + 13] &= static_cast<std::uint8_t>(~kCwr);
    // The old checksum must be cleared, as the sum below runs over the whole TCP header.
    put_u16(d + l4 + 16, 0);
    const std::uint32_t sum = checksum_add(pseudo_sum(d, plan.ipv6, kProtoTcp, l4_length), ByteView(d + l4, l4_length));
    put_u16(d + l4 + 16, checksum_fold(sum));
  } else {
    put_u16(d + l4 + 4, static_cast<std::uint16_t>(l4_length));
    put_u16(d + l4 + 6, 0);
    std::uint16_t sum = checksum_fold(
        checksum_add(pseudo_sum(d, plan.ipv6, kProtoUdp, l4_length), ByteView(d + l4, l4_length)));
    // In UDP a zero field means that no checksum was sent, so a computed zero goes out as its
    // equal, 0xFFFF.
    put_u16(d + l4 + 6, sum == 0 ? 0xFFFF : sum);
  }
  return length;
}

namespace {

// A TCP packet as the coalescer sees it.
struct Segment {
  bool tcp = false;      // a TCP packet with a header that parses
  bool joinable = false;  // data of an established flow that may be joined
  bool ipv6 = false;
  std::size_t l4 = 0;
  std::size_t headers = 0;
  std::size_t payload = 0;
  std::uint32_t seq = 0;
  std::uint8_t flags = 0;
};

// A TCP packet that may not be joined still comes back with tcp set, so that plan_coalesce can end
// the open run of its flow.
Segment segment_of(ByteView p, CoalesceFamilies families) {
  Segment s;
  auto t = transport_of(p);
  if (!t || t->proto != kProtoTcp || p.size() < t->l4 + kTcpHeader) return s;
  const std::size_t doff = std::size_t{p[t->l4 + 12]} / 16 * 4;
  if (doff < kTcpHeader || t->l4 + doff > p.size()) return s;
  s.tcp = true;
  s.ipv6 = t->ipv6;
  s.l4 = t->l4;
  s.headers = t->l4 + doff;
  s.payload = p.size() - s.headers;
  s.seq = get_u32(p.data() + t->l4 + 4);
  s.flags = p[t->l4 + 13];
  const bool family = t->ipv6 ? families.ipv6 : families.ipv4;
  // IPv4 options would have to match too: such packets go alone.
  const bool plain_ip = t->ipv6 || t->l4 == kIpv4Header;
  // Packets without payload or with connection-control flags travel alone. PSH is allowed here,
  // because it only marks where a run ends.
  s.joinable = family && plain_ip && s.payload > 0 && (s.flags & kAck) &&
               !(s.flags & (kSyn | kFin | kRst | kUrg | kCwr));
  return s;
}

bool same_flow(ByteView a, ByteView b, const Segment& sa, const Segment& sb) {
  if (sa.ipv6 != sb.ipv6 || sa.l4 != sb.l4) return false;
  const std::uint8_t* x = a.data();
  const std::uint8_t* y = b.data();
  const bool addresses = sa.ipv6 ? std::memcmp(x + 8, y + 8, 32) == 0 : std::memcmp(x + 12, y + 12, 8) == 0;
  // The first four bytes of the TCP header are the two ports.
  return addresses && std::memcmp(x + sa.l4, y + sb.l4, 4) == 0;
}

// Everything but lengths, sequence number, checksums, IPv4 id and PSH must
// be equal for the kernel to cut the joined write back into these packets.
bool same_headers(ByteView a, ByteView b, const Segment& sa, const Segment& sb) {
  if (sa.headers != sb.headers) return false;
  const std::uint8_t* x = a.data();
  const std::uint8_t* y = b.data();
  if (sa.ipv6) {
    // Compares version, traffic class and flow label, then next header and hop limit, stepping
    // over the payload length in bytes 4 and 5.
    if (std::memcmp(x, y, 4) != 0 || std::memcmp(x + 6, y + 6, 2) != 0) return false;
  } else {
    // These bytes are the type of service, the fragment flags and the time to live.
    if (x[1] != y[1] || x[6] != y[6] || x[8] != y[8]) return false;
  }
  const std::size_t l4 = sa.l4;
  // The five bytes are the acknowledgement number and data offset. After the flags come the window
  // and, past the checksum, the urgent pointer and options.
  return std::memcmp(x + l4 + 8, y + l4 + 8, 5) == 0 && (x[l4 + 13] | kPsh) == (y[l4 + 13] | kPsh) &&
         std::memcmp(x + l4 + 14, y + l4 + 14, 2) == 0 &&
         std::memcmp(x + l4 + 18, y + l4 + 18, sa.headers - l4 - 18) == 0;
}

// How far back a packet looks for the run it continues.
constexpr std::size_t kOpenRunScan = 16;

}  // namespace

// Takes packets in arrival order; each one either extends an open run of its flow or starts a new
// run.
void plan_coalesce(std::span<const ByteView> packets, CoalesceFamilies families, CoalescePlan& plan) {
  plan.runs.clear();
  plan.next.assign(packets.size(), CoalescePlan::kEnd);
  // kEnd marks the end of a chain, so it cannot also be a packet index.
  const std::size_t n = std::min<std::size_t>(packets.size(), CoalescePlan::kEnd);
  for (std::size_t i = 0; i < n; ++i) {
    const ByteView p = packets[i];
    const Segment s = segment_of(p, families);
    bool joined = false;
    if (s.tcp) {
      const std::size_t scan = std::min(plan.runs.size(), kOpenRunScan);
      // Searches from the newest run backwards. A flow whose run lies further back than the limit
      // simply starts a new one, which bounds the work per packet.
      for (std::size_t k = plan.runs.size(); k > plan.runs.size() - scan; --k) {
        auto& run = plan.runs[k - 1];
        if (!run.open) continue;
        const ByteView first = packets[run.first];
        const Segment f = segment_of(first, families);
        if (!same_flow(first, p, f, s)) continue;
        const Segment l = segment_of(packets[run.last], families);
        // The packet must start where the last one ended: after sequence 1000 with 1400 bytes,
        // only 2400 fits. It may not exceed the run's segment size, because the kernel cuts the
        // joined payload at that fixed step.
        const bool fits = s.joinable && same_headers(first, p, f, s) && s.seq == l.seq + l.payload &&
                          s.payload <= run.segment && run.headers + run.payload + s.payload <= kMaxIpLength &&
                          run.count < CoalescePlan::kMaxRun;
        if (!fits) {
          // Anything of the flow that cannot join ends its run: the flow's
          // packets keep their order.
          run.open = false;
          break;
        }
        plan.next[run.last] = static_cast<std::uint16_t>(i);
        run.last = static_cast<std::uint16_t>(i);
        ++run.count;
        run.payload += static_cast<std::uint32_t>(s.payload);
        // A short packet must be the last of its run, or later cuts would fall in the wrong
        // places. PSH also ends the run, so no earlier packet loses that flag.
        if (s.payload < run.segment || (s.flags & kPsh)) run.open = false;
        joined = true;
        break;
      }
    }
    if (joined) continue;
    CoalescePlan::Run run;
    run.first = run.last = static_cast<std::uint16_t>(i);
    // For other packets the sizes stay zero and the run stays closed, so it holds just this one.
    if (s.joinable) {
      run.headers = static_cast<std::uint16_t>(s.headers);
      run.segment = static_cast<std::uint16_t>(s.payload);
      run.payload = static_cast<std::uint32_t>(s.payload);
      run.open = !(s.flags & kPsh);
    }
    plan.runs.push_back(run);
  }
  for (std::size_t i = n; i < packets.size(); ++i) plan.runs.push_back({static_cast<std::uint16_t>(i)});
}

// Needs a run whose header size was filled in, as it is for joinable packets; the first packet
// supplies the header to copy.
std::size_t write_run_header(const CoalescePlan::Run& run, std::span<const ByteView> packets,
                             std::span<std::uint8_t> out) {
  const ByteView first = packets[run.first];
  const Segment f = segment_of(first, {});
  std::uint8_t* d = out.data() + kVnetHeaderSize;
  std::memcpy(d, first.data(), run.headers);
  const std::size_t length = run.headers + run.payload;
  if (f.ipv6) {
    put_u16(d + 4, static_cast<std::uint16_t>(length - kIpv6Header));
  } else {
    put_u16(d + 2, static_cast<std::uint16_t>(length));
    // The total length has changed, so the IPv4 checksum is made anew; the id stays that of the
    // first packet.
    set_ipv4_checksum(d, f.l4);
  }
  // Only the last packet of a joined run can carry PSH, and the flag must reach the shared header
  // to survive.
  if (packets[run.last][f.l4 + 13] & kPsh) d[f.l4 + 13] |= kPsh;
  // The kernel completes the checksum from the pseudo-header sum.
  put_u16(d + f.l4 + 16, static_cast<std::uint16_t>(
                             ~checksum_fold(pseudo_sum(d, f.ipv6, kProtoTcp, length - f.l4)) & 0xFFFF));
  VnetHeader h;
  h.flags = kVnetNeedsChecksum;
  h.gso_type = f.ipv6 ? kGsoTcp6 : kGsoTcp4;
  h.header_length = run.headers;
  // The kernel cuts the payload at this size, which is the payload of the run's first packet.
  h.gso_size = run.segment;
  h.checksum_start = static_cast<std::uint16_t>(f.l4);
  // The TCP checksum lies 16 bytes into the TCP header, counted from checksum_start.
  h.checksum_offset = 16;
  write_vnet_header(out.data(), h);
  return kVnetHeaderSize + run.headers;
}

}  // namespace qel::platform

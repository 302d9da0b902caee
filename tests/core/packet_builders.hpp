/*
 * Packets are nested from the inside out: a TCP or UDP builder returns a segment as plain bytes,
 * and an IP builder puts its header in front of it. Multi-byte fields are written high byte first
 * through the push helpers and read back by the matching read helpers, whatever the byte order of
 * the host. Only the IPv4 header checksum is filled in; transport checksums stay zero. Lengths and
 * offsets from the caller are not validated, which lets tests build broken headers on purpose.
 */
#pragma once
// Hand-built IP packets for the packet, frame, padding and FEC tests. The
// layouts follow RFC 791 / 8200 / 793 / 768 field by field; the checksum
// routine here is deliberately the plain textbook one, independent of the
// code under test.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace qel_test {

using Bytes = std::vector<std::uint8_t>;
using V4 = std::array<std::uint8_t, 4>;
using V6 = std::array<std::uint8_t, 16>;

inline void push16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
inline void push32(Bytes& b, std::uint32_t v) {
  push16(b, static_cast<std::uint16_t>(v >> 16));
  push16(b, static_cast<std::uint16_t>(v));
}
// at() throws on an offset past the end, so a reply that is too short fails the test instead of
// reading stray memory.
inline std::uint16_t read16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>((b.at(at) << 8) | b.at(at + 1));
}
inline std::uint32_t read32(const Bytes& b, std::size_t at) {
  // The high half is widened to unsigned 32 bits before the shift; as a promoted int, a value from
  // 0x8000 up would not fit after shifting by 16.
  return (std::uint32_t{read16(b, at)} << 16) | read16(b, at + 2);
}

// One's-complement sum of one contiguous buffer (odd tail padded with a
// zero byte), complemented.
inline std::uint16_t plain_checksum(const Bytes& data) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < data.size(); i += 2) {
    std::uint32_t hi = data[i];
    std::uint32_t lo = i + 1 < data.size() ? data[i + 1] : 0;
    sum += (hi << 8) | lo;
    // Folding after each word keeps the sum within 16 bits. The worst case is 0xFFFF + 0xFFFF =
    // 0x1FFFE, which folds to 0xFFFE + 1 = 0xFFFF, so no second fold is needed.
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  // Data that already contains its correct checksum gives 0 here, which is how the tests verify
  // replies. Empty data gives 0xFFFF.
  return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The caller must keep from + len within the buffer; the iterators are not checked.
inline Bytes slice(const Bytes& b, std::size_t from, std::size_t len) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + len));
}

struct V4Opts {
  // The top three bits are flags and the low 13 are the fragment offset in units of 8 bytes.
  std::uint16_t flags_frag = 0x4000;  // DF
  // Header length in 32-bit words. It must fit in four bits, or it would spill into the version.
  std::uint8_t ihl = 5;
  std::uint8_t ttl = 64;
  // A negative value means the total length is computed; 0 to 65535 is written as given, even if
  // it contradicts the real size.
  std::int32_t total_override = -1;
};

// IPv4 header (with options of zeros when ihl > 5) followed by payload.
inline Bytes ipv4(std::uint8_t proto, V4 src, V4 dst, const Bytes& payload, V4Opts o = {}) {
  Bytes b;
  std::size_t hl = std::size_t{o.ihl} * 4;
  std::uint16_t total =
      o.total_override >= 0 ? static_cast<std::uint16_t>(o.total_override) : static_cast<std::uint16_t>(hl + payload.size());
  b.push_back(static_cast<std::uint8_t>(0x40 | o.ihl));
  b.push_back(0);
  push16(b, total);
  push16(b, 0x1234);  // identification
  push16(b, o.flags_frag);
  b.push_back(o.ttl);
  b.push_back(proto);
  // The checksum field has to be zero while the sum is taken; the result is patched in below.
  push16(b, 0);
  b.insert(b.end(), src.begin(), src.end());
  b.insert(b.end(), dst.begin(), dst.end());
  while (b.size() < hl) b.push_back(0);
  // With ihl below 5 the 20 fixed bytes are still written, but the header claims fewer and its
  // checksum stays zero.
  if (hl >= 20) {
    std::uint16_t c = plain_checksum(Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(hl)));
    b[10] = static_cast<std::uint8_t>(c >> 8);
    b[11] = static_cast<std::uint8_t>(c);
  }
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

inline Bytes ipv6(std::uint8_t next_header, V6 src, V6 dst, const Bytes& payload) {
  Bytes b = {0x60, 0x00, 0x00, 0x00};
  // The IPv6 length field leaves out the 40-byte header, unlike the IPv4 total.
  push16(b, static_cast<std::uint16_t>(payload.size()));
  b.push_back(next_header);
  b.push_back(64);
  b.insert(b.end(), src.begin(), src.end());
  b.insert(b.end(), dst.begin(), dst.end());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// TCP header of 4 * data_offset bytes (options zero) and payload.
inline Bytes tcp(std::uint16_t sport, std::uint16_t dport, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                 std::size_t payload_len = 0, std::uint8_t data_offset = 5) {
  Bytes b;
  push16(b, sport);
  push16(b, dport);
  push32(b, seq);
  push32(b, ack);
  // The offset sits in the upper four bits and counts 32-bit words: 5 becomes 0x50, a header of 20
  // bytes. With 4 the field claims 16 bytes while 20 are written.
  b.push_back(static_cast<std::uint8_t>(data_offset << 4));
  b.push_back(flags);
  push16(b, 65535);  // window
  push16(b, 0);      // checksum (not checked by the code under test)
  push16(b, 0);      // urgent
  while (b.size() < std::size_t{data_offset} * 4) b.push_back(0);
  for (std::size_t i = 0; i < payload_len; ++i) b.push_back(static_cast<std::uint8_t>(0xA0 + i));
  return b;
}

inline Bytes udp(std::uint16_t sport, std::uint16_t dport, const Bytes& payload) {
  Bytes b;
  push16(b, sport);
  push16(b, dport);
  push16(b, static_cast<std::uint16_t>(8 + payload.size()));
  push16(b, 0);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

inline Bytes filler(std::size_t n, std::uint8_t seed = 1) {
  Bytes b(n);
  // Steps of 7 make neighbouring bytes differ (1, 8, 15 with the default seed), so shifted or
  // swapped data shows up in comparisons.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

inline constexpr V4 kA4 = {192, 0, 2, 1};
inline constexpr V4 kB4 = {198, 51, 100, 7};
inline constexpr V6 kA6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
inline constexpr V6 kB6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
inline constexpr V6 kAllNodes6 = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

}  // namespace qel_test

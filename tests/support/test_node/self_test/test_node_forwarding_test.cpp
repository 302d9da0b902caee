// The node's forwarding decoder against frames written by hand: what the
// client's uplink sends (plain, padded, FEC data and parity) must come out
// as the IP packets it carried, a lost FEC packet included.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_node/forwarding.hpp"

using namespace qel::testnode;
using qel::Bytes;

namespace {

// IPv4/UDP 10.0.0.1:1000 -> 10.0.0.2:2000 with a payload of `tail` bytes of
// value `fill`; the header sum matches the 30-byte form and changes with
// the length, which the node does not check.
Bytes packet(std::uint8_t fill, std::size_t tail) {
  const std::uint16_t total = static_cast<std::uint16_t>(28 + tail);
  const std::uint8_t head[28] = {0x45, 0x00, static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total), 0x00, 0x01, 0x00,
             0x00, 0x40, 0x11, 0x00, 0x00, 0x0a, 0x00, 0x00, 0x01, 0x0a, 0x00, 0x00, 0x02, 0x03, 0xe8,
             0x07, 0xd0, static_cast<std::uint8_t>((8 + tail) >> 8), static_cast<std::uint8_t>(8 + tail), 0x00, 0x00};
  Bytes p(28 + tail, fill);
  std::copy(std::begin(head), std::end(head), p.begin());
  // IPv4 header sum over the 20 header bytes.
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < 20; i += 2) sum += (p[i] << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = static_cast<std::uint8_t>(~sum >> 8);
  p[11] = static_cast<std::uint8_t>(~sum);
  return p;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The parity of a group: XOR of [u16 length][packet], zero-extended.
Bytes parity_of(const std::vector<Bytes>& packets) {
  Bytes acc;
  for (const auto& p : packets) {
    Bytes symbol = cat({{static_cast<std::uint8_t>(p.size() >> 8), static_cast<std::uint8_t>(p.size())}, p});
    if (acc.size() < symbol.size()) acc.resize(symbol.size(), 0);
    for (std::size_t i = 0; i < symbol.size(); ++i) acc[i] ^= symbol[i];
  }
  return acc;
}

}  // namespace

TEST(TestNodeForwarding, DecodesEveryDataFrameKind) {
  const Bytes a = packet('a', 2), b = packet('b', 9), c = packet('c', 4);
  struct Row {
    std::string what;
    std::vector<Bytes> datagrams;
    std::vector<Bytes> packets;  // in order of delivery
    DatagramDecoder::Counts counts;
  };
  const std::vector<Row> rows{
      {"plain", {cat({{0x00}, a})}, {a}, {.plain = 1}},
      {"padded: length, packet, zeros", {cat({{0x80, 0x00, static_cast<std::uint8_t>(a.size())}, a, Bytes(7, 0)})},
       {a}, {.plain = 1, .padded = 1}},
      {"FEC group of three, all arrive",
       {cat({{0x01, 5, 0}, a}), cat({{0x01, 5, 1}, b}), cat({{0x01, 5, 2}, c}), cat({{0x02, 5, 3}, parity_of({a, b, c})})},
       {a, b, c},
       {.fec_data = 3, .parity = 1}},
      {"FEC: the middle packet lost, rebuilt from the parity",
       {cat({{0x01, 9, 0}, a}), cat({{0x01, 9, 2}, c}), cat({{0x02, 9, 3}, parity_of({a, b, c})})},
       {a, c, b},
       {.fec_data = 2, .parity = 1, .rebuilt = 1}},
      {"FEC: the parity first, the last data packet rebuilds the missing one",
       {cat({{0x02, 1, 2}, parity_of({a, b})}), cat({{0x01, 1, 1}, b})},
       {b, a},
       {.fec_data = 1, .parity = 1, .rebuilt = 1}},
      {"empty, unknown kind, a truncated packet", {{}, {0x07, 0x45}, cat({{0x00}, Bytes(a.begin(), a.begin() + 10)})},
       {}, {.invalid = 3}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    DatagramDecoder decoder;
    std::vector<Bytes> out;
    for (const auto& d : row.datagrams)
      for (auto& p : decoder.decode(d)) out.push_back(std::move(p));
    EXPECT_EQ(out, row.packets);
    EXPECT_EQ(decoder.counts(), row.counts);
  }
}

TEST(TestNodeForwarding, PacketsFromTheDeviceGoBackAsPlainFrames) {
  const Bytes a = packet('z', 3);
  EXPECT_EQ(plain_data_frame(a), cat({{0x00}, a}));
  DatagramDecoder decoder;
  EXPECT_EQ(decoder.decode(plain_data_frame(a)), std::vector<Bytes>{a});
}

/*
 * Checks both directions of the data frame format: decoding a frame into the IP packet it carries,
 * and completing a frame around a packet that already sits in a buffer. A frame is either one byte
 * and the packet, or a marked byte, a two-byte big-endian length, the packet and zero padding. The
 * decoding table covers good frames and the exact error for bad ones, and the encoding test also
 * compares pointers to prove that the packet is not moved.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/packet_builders.hpp"
#include "qel-core/frame.hpp"

using namespace qel_test;
using qel::ByteView;
using qel::IpAddr;
using qel::core::FrameError;

namespace {

// A 20-byte IPv4 header with total length 20, 192.0.2.1 -> 198.51.100.7.
const Bytes kV4Header = {0x45, 0x00, 0x00, 0x14, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                         0x00, 0x00, 0xc0, 0x00, 0x02, 0x01, 0xc6, 0x33, 0x64, 0x07};

}  // namespace

// The low four bits of the first byte are the kind, so 0x7f reports kind 15 while 0x70 is still
// kind 0. In the padded form the declared length rules: a packet claiming 30 bytes inside a
// declared 20 is refused although 30 bytes are present. Short headers are tested one byte below
// the minimum, 19 for IPv4 and 39 for IPv6.
TEST(DecodeDataFrame, FramesFromTheLayoutTables) {
  Bytes v6 = ipv6(17, kA6, kB6, udp(1, 2, {1, 2, 3}));
  struct Case {
    std::string name;
    Bytes frame;
    // An empty optional marks a frame that must decode; packet is then compared, and otherwise
    // ignored.
    std::optional<FrameError> err;
    Bytes packet = {};
  } cases[] = {
      {"padded, zeros dropped", concat({{0x80, 0x00, 0x14}, kV4Header, Bytes(10, 0)}), std::nullopt, kV4Header},
      {"padded, no padding", concat({{0x80, 0x00, 0x14}, kV4Header}), std::nullopt, kV4Header},
      {"unpadded", concat({{0x00}, kV4Header}), std::nullopt, kV4Header},
      {"unpadded, trailing garbage", concat({{0x00}, kV4Header, {0xde, 0xad}}), std::nullopt, kV4Header},
      {"bits 4-6 ignored", concat({{0x70}, kV4Header}), std::nullopt, kV4Header},
      {"unpadded ipv6", concat({{0x00}, v6}), std::nullopt, v6},
      {"padded length beyond bytes", concat({{0x80, 0x05, 0xdc}, Bytes(1000, 0x45)}), FrameError::length_mismatch()},
      {"inner packet longer than the padded length",
       concat({{0x80, 0x00, 0x14}, {0x45, 0x00, 0x00, 0x1e}, slice(kV4Header, 4, 16), Bytes(10, 0)}),
       FrameError::length_mismatch()},
      {"kind 1", concat({{0x81}, kV4Header}), FrameError::wrong_kind(1)},
      {"kind 2", {0x02}, FrameError::wrong_kind(2)},
      {"kind 15 with bits set", {0x7f, 0x00}, FrameError::wrong_kind(15)},
      {"empty", {}, FrameError::truncated()},
      {"padded mark only", {0x80}, FrameError::truncated()},
      {"padded, one length byte", {0x80, 0x00}, FrameError::truncated()},
      {"padded, zero length", {0x80, 0x00, 0x00, 0x45}, FrameError::truncated()},
      {"header byte only", {0x00}, FrameError::truncated()},
      {"short ipv4", concat({{0x00}, slice(kV4Header, 0, 19)}), FrameError::truncated()},
      {"short ipv6", concat({{0x00}, slice(v6, 0, 39)}), FrameError::truncated()},
      {"ipv4 header length 4", concat({{0x00, 0x44}, slice(kV4Header, 1, 19)}), FrameError::bad_header()},
      {"version 5", concat({{0x00, 0x55}, slice(kV4Header, 1, 19)}), FrameError::not_ip()},
  };
  for (const auto& c : cases) {
    auto r = qel::core::decode_data_frame(c.frame);
    if (c.err) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.err) << c.name << ": got " << qel::core::to_string(r.error());
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << qel::core::to_string(r.error());
    EXPECT_EQ(Bytes(r->packet.begin(), r->packet.end()), c.packet) << c.name;
    EXPECT_EQ(r->length, c.packet.size()) << c.name;
  }
  auto r = qel::core::decode_data_frame(concat({{0x80, 0x00, 0x14}, kV4Header, Bytes(10, 0)}));
  EXPECT_FALSE(r->is_ipv6);
  EXPECT_EQ(r->source, IpAddr::v4(192, 0, 2, 1));
  EXPECT_EQ(r->destination, IpAddr::v4(198, 51, 100, 7));
  auto r6 = qel::core::decode_data_frame(concat({{0x00}, v6}));
  EXPECT_TRUE(r6->is_ipv6);
  EXPECT_EQ(r6->source, IpAddr(kA6));
  EXPECT_EQ(r6->destination, IpAddr(kB6));
}

TEST(EncodeDataFrame, CompletesTheHeaderInPlace) {
  // Head bytes hold junk: the encoder must set what it uses.
  Bytes buf = concat({{0xAA, 0xBB, 0xCC}, kV4Header});
  // Three bytes are kept free ahead of the packet, enough for the longer header. The unpadded
  // header needs one of them, so that frame starts at offset 2 and the first two bytes stay
  // unused.
  const std::uint8_t* packet_at = buf.data() + 3;
  ByteView f = qel::core::encode_data_frame(buf, 0);
  EXPECT_EQ(Bytes(f.begin(), f.end()), concat({{0x00}, kV4Header}));
  EXPECT_EQ(f.data(), buf.data() + 2);  // no copy
  EXPECT_EQ(buf.data() + 3, packet_at);

  Bytes padded = concat({{0xAA, 0xBB, 0xCC}, kV4Header});
  // The frame grows from 23 to 28 bytes. Reserving 64 rules out a reallocation, which would make
  // the pointer comparison below fail.
  padded.reserve(64);
  const std::uint8_t* before = padded.data();
  ByteView g = qel::core::encode_data_frame(padded, 5);
  EXPECT_EQ(Bytes(g.begin(), g.end()), concat({{0x80, 0x00, 0x14}, kV4Header, {0, 0, 0, 0, 0}}));
  EXPECT_EQ(g.data(), before);

  // 65536 bytes or more never take the padded form.
  Bytes big(3 + 65536, 0x45);
  // The two-byte length field ends at 65535, so the 10 bytes of padding asked for are dropped and
  // the frame is 1 + 65536 bytes.
  ByteView h = qel::core::encode_data_frame(big, 10);
  EXPECT_EQ(h.size(), 65537u);
  EXPECT_EQ(h[0], 0x00);
  Bytes largest(3 + 65535, 0x45);
  ByteView k = qel::core::encode_data_frame(largest, 1);
  EXPECT_EQ(k.size(), 3u + 65535 + 1);
  EXPECT_EQ(k[0], 0x80);
  EXPECT_EQ(k[1], 0xFF);
  EXPECT_EQ(k[2], 0xFF);

  // With fewer than three bytes there is no room for the header, and the result is an empty view.
  Bytes no_head = {0x00, 0x00};
  EXPECT_TRUE(qel::core::encode_data_frame(no_head, 0).empty());

  Bytes made = qel::core::make_send_buffer(kV4Header);
  EXPECT_EQ(made.size(), 3 + kV4Header.size());
  EXPECT_EQ(slice(made, 3, kV4Header.size()), kV4Header);
}

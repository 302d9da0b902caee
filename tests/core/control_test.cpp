// Wire vectors below are written by hand from the frame layout (type varint,
// length varint, body), not produced by the encoder under test.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "ip_text.hpp"
#include "qel-core/control.hpp"

namespace {

using namespace qel::core;
using qel::Bytes;
using qel::ByteView;
using qel::IpAddr;
using qel::IpNetwork;
using Err = ControlDecodeError;

// Takes ints so that hex bytes, characters and loop variables can share one list; a braced list of
// bytes would refuse a non-constant int as narrowing. Each value is cut to its low eight bits.
Bytes b(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}
// The left side is taken by value and extended, so neither operand changes and kPing9 can be
// appended again and again.
Bytes operator+(Bytes a, const Bytes& c) {
  a.insert(a.end(), c.begin(), c.end());
  return a;
}
// The byte value comes first, then the count: rep(0, 12) is twelve zero bytes. Swapped arguments
// would still compile.
Bytes rep(int v, std::size_t n) { return Bytes(n, static_cast<std::uint8_t>(v)); }
// Copies the characters as they are, without a length in front; the caller writes that varint
// itself.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
template <std::size_t N>
std::array<std::uint8_t, N> arr(int v) {
  std::array<std::uint8_t, N> a;
  a.fill(static_cast<std::uint8_t>(v));
  return a;
}
using qel::test::net;
// Meant for literals that are known to parse, since the result is dereferenced without a check.
IpAddr ip(const char* s) { return *IpAddr::parse(s); }

// Starts from an empty buffer because encode_control appends to whatever it is given.
Bytes encode(const ControlMessage& m) {
  Bytes out;
  encode_control(m, out);
  return out;
}

// Decodes the front of `wire`; `left` receives what stays in the buffer.
ControlDecodeResult decode(const Bytes& wire, std::uint64_t limit = kControlBodyCap, std::size_t* left = nullptr) {
  // Works on a private copy of `wire`, and `left` is written on success, on need-more and on
  // errors alike, so a caller can always tell how much was consumed.
  ControlBuffer buf(wire);
  auto r = decode_control(buf, limit);
  if (left) *left = buf.size();
  return r;
}

// A PING with value 9, appended after frames to show where the next one starts.
const Bytes kPing9 = b({0x05, 0x01, 0x09});

// ---- every kind, both directions --------------------------------------------

struct KindCase {
  // Doubles as the expected result of control_kind_name, so it must match that spelling exactly.
  const char* name;
  // One complete frame in the shortest varint forms, because the encoder must produce exactly
  // these bytes.
  Bytes wire;
  // Must survive the round trip unchanged. A ROUTE with host bits set does not belong here, as
  // decoding clears them; such rows go into the decode-only table.
  ControlMessage message;
};

std::vector<KindCase> kind_cases() {
  // Addresses are spelled out to their full 16 bytes: 4 + 12 here, 2 + 13 + 1 for fd00::2 and 4 +
  // 10 + 2 for the third.
  Bytes v6_doc = b({0x20, 0x01, 0x0d, 0xb8}) + rep(0, 12);  // 2001:db8::
  Bytes fd00_2 = b({0xfd, 0x00}) + rep(0, 13) + b({0x02});  // fd00::2
  Bytes cf_dns = b({0x26, 0x06, 0x47, 0x00}) + rep(0, 10) + b({0x11, 0x11});  // 2606:4700::1111
  // Every byte differs from its neighbours, so a shifted or reordered copy is noticed, which a
  // constant fill would hide. The same sequence is built once as wire bytes and once as the array
  // in the message.
  Bytes seq32;
  for (int i = 0; i < 32; ++i) seq32.push_back(static_cast<std::uint8_t>(i));
  std::array<std::uint8_t, 32> challenge;
  for (int i = 0; i < 32; ++i) challenge[i] = static_cast<std::uint8_t>(i);
  std::array<std::uint8_t, 16> session;
  for (int i = 0; i < 16; ++i) session[i] = static_cast<std::uint8_t>(0xA0 + i);
  Bytes session_wire(session.begin(), session.end());

  // Lengths are added up by hand. An IPv4 prefix takes 6 bytes (family, 4 address bytes, prefix
  // length) and an IPv6 prefix 18. The ROUTE body is therefore op 1 + count 1 + 6 + 18 = 26
  // (0x1a), and the ENROLL_OK body is count 1 + 6 + 18, then count 1 + 6 = 32 (0x20).
  return {
      {"PADDING", b({0x00, 0x03, 0, 0, 0}), PADDING{3}},
      {"PADDING", b({0x00, 0x00}), PADDING{0}},
      // versions [1], max_datagram 1350 (0x546), features 1423 (0x58F: base set + fast auth)
      {"HELLO", b({0x01, 0x06, 0x01, 0x01, 0x45, 0x46, 0x45, 0x8f}),
       HELLO{{1}, 1350, kFeaturesBase | kFeatureFastAuth}},
      // versions [1, 2], max_datagram 2^32 - 1 in the 8-byte form, features 0
      {"HELLO", b({0x01, 0x0c, 0x02, 0x01, 0x02, 0xc0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0x00}),
       HELLO{{1, 2}, 0xFFFFFFFF, 0}},
      {"AUTH_CHALLENGE", b({0x02, 0x20}) + seq32, AUTH_CHALLENGE{challenge}},
      // 96-byte body: the length takes the two-byte form
      {"AUTH_REQUEST", b({0x03, 0x40, 0x60}) + rep(0x11, 32) + rep(0x22, 64),
       AUTH_REQUEST{arr<32>(0x11), arr<64>(0x22)}},
      {"AUTH_OK", b({0x04, 0x11}) + session_wire + b({0x01}), AUTH_OK{session, true}},
      {"AUTH_OK", b({0x04, 0x11}) + session_wire + b({0x00}), AUTH_OK{session, false}},
      {"PING", b({0x05, 0x01, 0x05}), PING{5}},
      {"PONG", b({0x06, 0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), PONG{qel::kVarintMax}},
      {"ROUTE", b({0x07, 0x1a, 0x01, 0x02, 0x04, 10, 0, 0, 0, 8, 0x06}) + v6_doc + b({32}),
       ROUTE{1, {net("10.0.0.0/8"), net("2001:db8::/32")}}},
      {"ROUTE", b({0x07, 0x02, 0x00, 0x00}), ROUTE{0, {}}},
      {"MTU", b({0x08, 0x02, 0x45, 0x00}), MTU{1280}},
      // path id 70000 (0x11170) in the 4-byte form, direction 2
      {"PATH_ADD", b({0x09, 0x05, 0x80, 0x01, 0x11, 0x70, 0x02}), PATH_ADD{70000, 2}},
      {"PATH_REMOVE", b({0x0a, 0x01, 0x03}), PATH_REMOVE{3}},
      {"CLOSE", b({0x0b, 0x05, 0x07, 0x03}) + text("bye"), CLOSE{CloseCode::Superseded, "bye"}},
      {"CLOSE", b({0x0b, 0x02, 0x2a, 0x00}), CLOSE{CloseCode::Other(42), ""}},
      // 96 + 1 + 3 + 1 + 2 = 103 body bytes
      {"ENROLL_REQUEST",
       b({0x0c, 0x40, 0x67}) + rep(0x33, 32) + rep(0x44, 64) + b({0x03, 1, 2, 3, 0x02}) + text("pc"),
       ENROLL_REQUEST{arr<32>(0x33), arr<64>(0x44), {1, 2, 3}, "pc"}},
      // addresses keep their host bits
      {"ENROLL_OK",
       b({0x0d, 0x20, 0x02, 0x04, 10, 7, 0, 2, 32, 0x06}) + fd00_2 + b({128, 0x01, 0x04, 0, 0, 0, 0, 0}),
       ENROLL_OK{{net("10.7.0.2/32"), net("fd00::2/128")}, {net("0.0.0.0/0")}}},
      {"PATH_REPORT", b({0x0e, 0x03, 0x43, 0xe8, 0x07}), PATH_REPORT{1000, 7}},
      {"DNS", b({0x0f, 0x19, 0x02, 0x04, 1, 1, 1, 1, 32, 0x06}) + cf_dns + b({128}),
       DNS{{ip("1.1.1.1"), ip("2606:4700::1111")}}},
      {"PREFS", b({0x13, 0x01, 0x03}), PREFS{3}},
      // 51820 (0xCA6C) needs the 4-byte form
      {"PORT_FORWARD", b({0x14, 0x04, 0x80, 0x00, 0xca, 0x6c}), PORT_FORWARD{51820}},
      // 443 (0x1BB); 20000 (0x4E20) and 20100 (0x4E84) in the 4-byte form
      {"HOP_PORTS", b({0x15, 0x0d, 0x02, 0x41, 0xbb, 0x41, 0xbb, 0x80, 0, 0x4e, 0x20, 0x80, 0, 0x4e, 0x84}),
       HOP_PORTS{{{443, 443}, {20000, 20100}}}},
      {"UNKNOWN", b({0x16, 0x00}), UNKNOWN{22}},
      {"UNKNOWN", b({0x41, 0x2c, 0x00}), UNKNOWN{300}},
  };
}

TEST(ControlCodec, EveryKindMatchesHandWrittenBytes) {
  for (const auto& c : kind_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(control_kind_name(c.message), c.name);
    // The encoder is compared with the hand-written bytes before decoding, so a mistake shared by
    // encoder and decoder cannot cancel itself out.
    EXPECT_EQ(encode(c.message), c.wire);

    // A value no row expects, so a decode that failed to write it would show.
    std::size_t left = 99;
    auto r = decode(c.wire + kPing9, kControlBodyCap, &left);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // The result has three states: an error, no error but an incomplete frame (empty optional), or
    // a message. Hence two checks before the double dereference.
    ASSERT_TRUE(r->has_value());
    EXPECT_TRUE(**r == c.message);
    // Three bytes left means that the decoder took its own frame and no byte of the PING behind
    // it.
    EXPECT_EQ(left, kPing9.size());
  }
}

TEST(ControlCodec, EncoderAppendsAfterExistingBytes) {
  Bytes out = b({0xEE});
  encode_control(PING{5}, out);
  encode_control(MTU{1280}, out);
  // The leading 0xEE survives, then come the two frames back to back. 1280 is 0x500, which in the
  // two-byte form becomes 0x45 0x00.
  EXPECT_EQ(out, b({0xEE, 0x05, 0x01, 0x05, 0x08, 0x02, 0x45, 0x00}));
}

// ---- decoding details ---------------------------------------------------------

TEST(ControlCodec, DecodesLenientInputs) {
  // Checked in the decoding direction alone, as many of these inputs are not what the encoder
  // would write for the same message.
  struct Case {
    const char* what;
    Bytes wire;
    ControlMessage message;
  } cases[] = {
      {"value in a longer form", b({0x05, 0x02, 0x40, 0x05}), PING{5}},
      {"value in the 8-byte form", b({0x05, 0x08, 0xc0, 0, 0, 0, 0, 0, 0, 0x05}), PING{5}},
      {"type in a longer form", b({0x40, 0x05, 0x01, 0x05}), PING{5}},
      {"length in a longer form", b({0x05, 0x40, 0x01, 0x05}), PING{5}},
      {"count in a longer form", b({0x01, 0x05, 0x40, 0x01, 0x01, 0x00, 0x00}), HELLO{{1}, 0, 0}},
      {"trailing body bytes", b({0x05, 0x03, 0x05, 0xff, 0xff}), PING{5}},
      {"trailing bytes after a list", b({0x15, 0x04, 0x01, 0x01, 0x02, 0x77}), HOP_PORTS{{{1, 2}}}},
      {"padding content is not inspected", b({0x00, 0x02, 0xde, 0xad}), PADDING{2}},
      {"route host bits cleared", b({0x07, 0x08, 0x02, 0x01, 0x04, 10, 1, 2, 3, 8}), ROUTE{2, {net("10.0.0.0/8")}}},
      {"route length 0 is the zero address", b({0x07, 0x08, 0x00, 0x01, 0x04, 192, 0, 2, 1, 0}),
       ROUTE{0, {net("0.0.0.0/0")}}},
      {"v6 route host bits cleared",
       b({0x07, 0x14, 0x00, 0x01, 0x06, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 60}),
       ROUTE{0, {net("2001:db8::/60")}}},
      {"enrollment routes cleared, addresses kept",
       b({0x0d, 0x0e, 0x01, 0x04, 10, 7, 0, 9, 24, 0x01, 0x04, 10, 7, 0, 9, 24}),
       ENROLL_OK{{net("10.7.0.9/24")}, {net("10.7.0.0/24")}}},
      {"name server length is checked, then dropped", b({0x0f, 0x07, 0x01, 0x04, 9, 9, 9, 9, 24}),
       DNS{{ip("9.9.9.9")}}},
      {"hop range of one port", b({0x15, 0x05, 0x01, 0x40, 0x64, 0x40, 0x64}), HOP_PORTS{{{100, 100}}}},
      {"hop range up to 65535", b({0x15, 0x09, 0x01, 0x80, 0, 0xff, 0xff, 0x80, 0, 0xff, 0xff}),
       HOP_PORTS{{{65535, 65535}}}},
      {"eight versions", b({0x01, 0x0b, 0x08, 1, 2, 3, 4, 5, 6, 7, 8, 0x00, 0x00}),
       HELLO{{1, 2, 3, 4, 5, 6, 7, 8}, 0, 0}},
      {"mtu 65535", b({0x08, 0x04, 0x80, 0x00, 0xff, 0xff}), MTU{65535}},
      {"close code 2^32 - 1", b({0x0b, 0x09, 0xc0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0x00}),
       CLOSE{CloseCode::Other(0xFFFFFFFF), ""}},
      {"invalid UTF-8 in a reason", b({0x0b, 0x05, 0x01, 0x03, 'a', 0xff, 'b'}),
       CLOSE{CloseCode::ProtocolError, "a\xEF\xBF\xBD" "b"}},
      {"invalid UTF-8 in a name", b({0x0c, 0x40, 0x65}) + rep(0, 96) + b({0x00, 0x03, 0xc3, 'x', 0xe2}),
       ENROLL_REQUEST{{}, {}, {}, "\xEF\xBF\xBDx\xEF\xBF\xBD"}},
      {"reason of exactly 256 bytes", b({0x0b, 0x41, 0x03, 0x00, 0x41, 0x00}) + rep('r', 256),
       CLOSE{CloseCode::Normal, std::string(256, 'r')}},
      {"token of 128 and name of 64", b({0x0c, 0x41, 0x24}) + rep(0, 96) + b({0x40, 0x80}) + rep(7, 128) +
                                          b({0x40, 0x40}) + rep('n', 64),
       ENROLL_REQUEST{{}, {}, Bytes(128, 7), std::string(64, 'n')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t left = 99;
    auto r = decode(c.wire, kControlBodyCap, &left);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    ASSERT_TRUE(r->has_value());
    EXPECT_TRUE(**r == c.message);
    // Surplus body bytes go with the frame. A PING of length 3 with body 05 ff ff reads 5 from the
    // first byte and still consumes all five bytes.
    EXPECT_EQ(left, 0u);
  }
}

// Covers gaps between the assigned types (16 to 18), the first number after the last assigned one
// (22) and a type that needs a two-byte varint (100). None of them is an error, so the stream goes
// on with the next frame.
TEST(ControlCodec, UnassignedAndFutureTypesDecodeAsUnknown) {
  for (auto [wire, kind] : std::vector<std::pair<Bytes, std::uint64_t>>{
           {b({0x10, 0x00}), 16},
           {b({0x11, 0x02, 0xff, 0xff}), 17},
           {b({0x12, 0x01, 0x00}), 18},
           {b({0x16, 0x03, 1, 2, 3}), 22},
           {b({0x40, 0x64, 0x00}), 100},
       }) {
    SCOPED_TRACE(kind);
    std::size_t left = 99;
    auto r = decode(wire + kPing9, kControlBodyCap, &left);
    ASSERT_TRUE(r && *r);
    // Has to stop the test on a mismatch, because std::get on another alternative would throw.
    ASSERT_TRUE(std::holds_alternative<UNKNOWN>(**r));
    EXPECT_EQ(std::get<UNKNOWN>(**r).kind, kind);
    EXPECT_EQ(control_kind_name(**r), "UNKNOWN");
    EXPECT_EQ(left, kPing9.size());  // the body is dropped with the frame
  }
}

// ---- errors --------------------------------------------------------------------

TEST(ControlCodec, BodyErrorsNameTheFieldAndConsumeTheFrame) {
  // The smallest value that does not fit in 32 bits. It is a valid varint, so the refusal has to
  // come from the field's own range check. u16_over does the same for 16-bit fields.
  Bytes u32_over = b({0xc0, 0, 0, 0x01, 0, 0, 0, 0});  // 2^32 in the 8-byte form
  Bytes u16_over = b({0x80, 0x01, 0x00, 0x00});        // 65536
  struct Case {
    // The type and length are sound and the announced body is complete; the fault lies inside the
    // body. That separates these cases from incomplete frames, which give no error.
    Bytes wire;
    // Compared as a whole, including the field name or the numbers. Limits come before contents: a
    // route count of 257 (0x41 0x01) gives TooMany although the body ends right after the count,
    // where reading on would have given Truncated.
    Err error;
    const char* display;
  } cases[] = {
      {b({0x01, 0x01, 0x00}), Err::Invalid{"empty version list"}, "invalid field: empty version list"},
      {b({0x01, 0x0c, 0x09}) + rep(1, 9) + b({0, 0}), Err::TooMany{"versions"}, "too many items: versions"},
      {b({0x01, 0x0b, 0x01}) + u32_over + b({0, 0}), Err::Invalid{"version"}, "invalid field: version"},
      {b({0x01, 0x0b, 0x01, 0x01}) + u32_over + b({0}), Err::Invalid{"max_datagram"},
       "invalid field: max_datagram"},
      {b({0x01, 0x03, 0x01, 0x01, 0x05}), Err::Truncated{}, "truncated frame body"},  // no features
      {b({0x01, 0x02, 0x02, 0x01}), Err::Truncated{}, "truncated frame body"},        // second version missing
      {b({0x02, 0x1f}) + rep(0, 31), Err::Truncated{}, "truncated frame body"},
      {b({0x03, 0x40, 0x5f}) + rep(0, 95), Err::Truncated{}, "truncated frame body"},
      {b({0x04, 0x10}) + rep(0, 16), Err::Truncated{}, "truncated frame body"},
      {b({0x04, 0x11}) + rep(0, 16) + b({0x02}), Err::Invalid{"resumed flag"}, "invalid field: resumed flag"},
      {b({0x05, 0x00}), Err::Truncated{}, "truncated frame body"},
      // the varint would need the next frame's bytes: it is read from the body alone
      {b({0x05, 0x01, 0x40}), Err::Truncated{}, "truncated frame body"},
      {b({0x06, 0x00}), Err::Truncated{}, "truncated frame body"},
      {b({0x07, 0x00}), Err::Truncated{}, "truncated frame body"},
      {b({0x07, 0x02, 0x03, 0x00}), Err::Invalid{"route op"}, "invalid field: route op"},
      {b({0x07, 0x03, 0x00, 0x41, 0x01}), Err::TooMany{"routes"}, "too many items: routes"},
      {b({0x07, 0x08, 0x00, 0x01, 0x04, 10, 0, 0, 0, 33}), Err::Invalid{"prefix length"},
       "invalid field: prefix length"},
      {b({0x07, 0x14, 0x00, 0x01, 0x06}) + rep(0, 16) + b({129}), Err::Invalid{"prefix length"},
       "invalid field: prefix length"},
      {b({0x07, 0x03, 0x00, 0x01, 0x05}), Err::Invalid{"address family"}, "invalid field: address family"},
      {b({0x07, 0x02, 0x00, 0x01}), Err::Truncated{}, "truncated frame body"},  // family missing
      {b({0x07, 0x05, 0x00, 0x01, 0x04, 10, 0}), Err::Truncated{}, "truncated frame body"},
      {b({0x07, 0x07, 0x00, 0x01, 0x04, 10, 0, 0, 0}), Err::Truncated{}, "truncated frame body"},  // no length
      {b({0x07, 0x08, 0x00, 0x02, 0x04, 10, 0, 0, 0, 8}), Err::Truncated{}, "truncated frame body"},
      {b({0x08, 0x04}) + u16_over, Err::Invalid{"mtu"}, "invalid field: mtu"},
      {b({0x08, 0x00}), Err::Truncated{}, "truncated frame body"},
      {b({0x09, 0x09}) + u32_over + b({0}), Err::Invalid{"path id"}, "invalid field: path id"},
      {b({0x09, 0x02, 0x01, 0x03}), Err::Invalid{"path direction"}, "invalid field: path direction"},
      {b({0x09, 0x01, 0x01}), Err::Truncated{}, "truncated frame body"},
      {b({0x0a, 0x08}) + u32_over, Err::Invalid{"path id"}, "invalid field: path id"},
      {b({0x0b, 0x09}) + u32_over + b({0}), Err::Invalid{"close code"}, "invalid field: close code"},
      // the reason length is refused before its bytes are looked for
      {b({0x0b, 0x03, 0x00, 0x41, 0x01}), Err::TooLarge{257, 256}, "frame of 257 bytes exceeds limit of 256"},
      {b({0x0b, 0x03, 0x00, 0x05, 'a'}), Err::Truncated{}, "truncated frame body"},
      {b({0x0b, 0x01, 0x00}), Err::Truncated{}, "truncated frame body"},
      {b({0x0c, 0x40, 0x5f}) + rep(0, 95), Err::Truncated{}, "truncated frame body"},
      {b({0x0c, 0x40, 0x62}) + rep(0, 96) + b({0x40, 0x81}), Err::TooLarge{129, 128},
       "frame of 129 bytes exceeds limit of 128"},
      {b({0x0c, 0x40, 0x63}) + rep(0, 96) + b({0x00, 0x40, 0x41}), Err::TooLarge{65, 64},
       "frame of 65 bytes exceeds limit of 64"},
      {b({0x0c, 0x40, 0x62}) + rep(0, 96) + b({0x02, 0x01}), Err::Truncated{}, "truncated frame body"},
      {b({0x0c, 0x40, 0x61}) + rep(0, 96) + b({0x00}), Err::Truncated{}, "truncated frame body"},  // no name
      {b({0x0d, 0x01, 0x09}), Err::TooMany{"addresses"}, "too many items: addresses"},
      {b({0x0d, 0x03, 0x00, 0x41, 0x01}), Err::TooMany{"routes"}, "too many items: routes"},
      {b({0x0d, 0x02, 0x01, 0x07}), Err::Invalid{"address family"}, "invalid field: address family"},
      {b({0x0d, 0x07, 0x01, 0x04, 10, 0, 0, 1, 33}), Err::Invalid{"prefix length"},
       "invalid field: prefix length"},
      {b({0x0d, 0x08, 0x00, 0x01, 0x04, 10, 0, 0, 0, 40}), Err::Invalid{"prefix length"},
       "invalid field: prefix length"},
      {b({0x0d, 0x01, 0x00}), Err::Truncated{}, "truncated frame body"},  // route count missing
      {b({0x0e, 0x01, 0x05}), Err::Truncated{}, "truncated frame body"},
      {b({0x0f, 0x01, 0x05}), Err::TooMany{"name servers"}, "too many items: name servers"},
      {b({0x0f, 0x07, 0x01, 0x04, 1, 1, 1, 1, 33}), Err::Invalid{"prefix length"}, "invalid field: prefix length"},
      {b({0x0f, 0x02, 0x01, 0x00}), Err::Invalid{"address family"}, "invalid field: address family"},
      {b({0x0f, 0x06, 0x01, 0x04, 1, 1, 1, 1}), Err::Truncated{}, "truncated frame body"},
      {b({0x13, 0x00}), Err::Truncated{}, "truncated frame body"},
      {b({0x14, 0x04}) + u16_over, Err::Invalid{"port"}, "invalid field: port"},
      {b({0x15, 0x01, 0x11}), Err::TooMany{"hop port ranges"}, "too many items: hop port ranges"},
      {b({0x15, 0x04, 0x01, 0x00, 0x40, 0x64}), Err::Invalid{"hop port range"}, "invalid field: hop port range"},
      {b({0x15, 0x05, 0x01, 0x40, 0xc8, 0x40, 0x64}), Err::Invalid{"hop port range"},
       "invalid field: hop port range"},
      {b({0x15, 0x06, 0x01, 0x01}) + u16_over, Err::Invalid{"hop port range"}, "invalid field: hop port range"},
      {b({0x15, 0x09, 0x01}) + u16_over + u16_over, Err::Invalid{"hop port range"},
       "invalid field: hop port range"},
      {b({0x15, 0x02, 0x01, 0x01}), Err::Truncated{}, "truncated frame body"},
  };
  for (const auto& c : cases) {
    // The rows have no names, so the bytes identify the one that failed.
    SCOPED_TRACE(::testing::PrintToString(c.wire));
    // The buffer is kept here instead of using the decode() helper, because a second decode has to
    // continue from what the first one left.
    ControlBuffer buf(c.wire + kPing9);
    auto r = decode_control(buf, kControlBodyCap);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error() == c.error);
    EXPECT_EQ(r.error().display(), c.display);
    // Formatting through fmt must give the same text as display(), so logs and messages agree.
    EXPECT_EQ(fmt::format("{}", r.error()), c.display);
    // the whole frame is gone: the next one decodes
    auto next = decode_control(buf, kControlBodyCap);
    ASSERT_TRUE(next && *next);
    EXPECT_TRUE(**next == ControlMessage(PING{9}));
    // The broken frame and the PING were consumed exactly, with nothing skipped or left between
    // them.
    EXPECT_TRUE(buf.empty());
  }
}

// ---- need more, limits ----------------------------------------------------------

TEST(ControlCodec, IncompleteFramesNeedMoreAndConsumeNothing) {
  // Stops at every stage: no bytes, a type without length, half a two-byte type, half a length, a
  // body one byte short (95 of 96) and seven bytes of an eight-byte type.
  for (const Bytes& partial : {Bytes{}, b({0x05}), b({0x40}), b({0x05, 0x40}), b({0x05, 0x02, 0x40}),
                               b({0x03, 0x40, 0x60}) + rep(0, 95), b({0xc0, 0, 0, 0, 0, 0, 0})}) {
    SCOPED_TRACE(::testing::PrintToString(partial));
    ControlBuffer buf(partial);
    auto r = decode_control(buf, kControlBodyCap);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
    // Nothing may be taken from a partial frame, not even the header, since the next attempt
    // starts again from the type.
    EXPECT_EQ(buf.size(), partial.size());
    EXPECT_TRUE(std::equal(buf.view().begin(), buf.view().end(), partial.begin()));
  }
  // The same bytes, completed later, decode normally.
  ControlBuffer buf(b({0x05, 0x02, 0x40}));
  ASSERT_TRUE(decode_control(buf, kControlBodyCap).value() == std::nullopt);
  // The 0x05 completes the value (0x40 0x05 is 5 in the two-byte form), and the 0x06 already
  // belongs to the next frame.
  buf.append(b({0x05, 0x06}));
  auto r = decode_control(buf, kControlBodyCap);
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE(**r == ControlMessage(PING{5}));
  // That lone 0x06 stays behind: a type still waiting for its length.
  EXPECT_EQ(buf.size(), 1u);
}

TEST(ControlCodec, StreamFedByteByByteYieldsEveryMessage) {
  // Twenty bytes holding four frames of 6, 4, 4 and 6 bytes.
  Bytes stream = b({0x01, 0x04, 0x01, 0x01, 0x00, 0x00}) +  // HELLO
                 b({0x00, 0x02, 0x00, 0x00}) +              // PADDING 2
                 b({0x0b, 0x02, 0x06, 0x00}) +              // CLOSE Shutdown
                 b({0x40, 0x06, 0x40, 0x02, 0x40, 0x07});   // PONG 7, every varint long
  std::vector<ControlMessage> expected = {HELLO{{1}, 0, 0}, PADDING{2}, CLOSE{CloseCode::Shutdown, ""}, PONG{7}};
  std::vector<ControlMessage> got;
  ControlBuffer buf;
  for (auto byte : stream) {
    buf.append(ByteView(&byte, 1));
    auto r = decode_control(buf, kControlBodyCap);
    // Every prefix of a valid stream must read as "need more" and never as an error.
    ASSERT_TRUE(r.has_value());
    // An `if` is enough where a chunked reader needs a loop: a single new byte can complete at
    // most one frame.
    if (*r) got.push_back(std::move(**r));
  }
  EXPECT_TRUE(got == expected);
  EXPECT_TRUE(buf.empty());
}

TEST(ControlCodec, BodyLimitIsTheSmallerOfTheCallersAndTheCap) {
  struct Case {
    std::uint64_t limit;
    // Held back from the body on purpose, so the test sees whether the limit is judged on the
    // announced length alone.
    Bytes header;        // type and length only
    std::uint64_t body;  // body length announced
    bool fits;
  } cases[] = {
      {4, b({0x00, 0x04}), 4, true},
      {4, b({0x00, 0x05}), 5, false},
      {0, b({0x16, 0x00}), 0, true},
      {0, b({0x05, 0x01}), 1, false},
      {kHandshakeBodyLimit, b({0x00, 0x44, 0x00}), 1024, true},
      {kHandshakeBodyLimit, b({0x00, 0x44, 0x01}), 1025, false},
      {kControlBodyCap, b({0x00, 0x80, 0x00, 0x40, 0x00}), 16384, true},
      {100000, b({0x00, 0x80, 0x00, 0x40, 0x00}), 16384, true},
      {100000, b({0x00, 0x80, 0x00, 0x40, 0x01}), 16385, false},
      {UINT64_MAX, b({0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), qel::kVarintMax, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Mirrors the rule under test. A caller's limit of 100000 is lowered to the cap, so a body of
    // 16384 fits and 16385 is refused as TooLarge{16385, 16384}; a limit of 4 stays 4 and refuses
    // 5.
    std::uint64_t max = std::min<std::uint64_t>(c.limit, kControlBodyCap);
    ControlBuffer buf(c.header);
    auto r = decode_control(buf, c.limit);
    if (c.fits) {
      // A frame without a body is complete with its header, so it has already been decoded by the
      // call above.
      if (c.body > 0) {
        // waits for the body, then takes it
        ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(r->has_value());
        // Zeros will do as content: the fitting rows that have a body are all PADDING, whose bytes
        // are not inspected.
        buf.append(rep(0, c.body));
        r = decode_control(buf, c.limit);
      }
      ASSERT_TRUE(r && *r) << (r ? "need more" : r.error().display());
      EXPECT_TRUE(buf.empty());
    } else {
      // refused before the body arrived, and nothing consumed, however often asked
      for (int i = 0; i < 2; ++i) {
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error() == Err(Err::TooLarge{c.body, max}));
        EXPECT_EQ(r.error().display(), fmt::format("frame of {} bytes exceeds limit of {}", c.body, max));
        // Unlike a body error, a refused length leaves the frame in place. The same error comes
        // back on each call, and the caller cannot skip the frame by decoding again.
        EXPECT_EQ(buf.size(), c.header.size());
        // Asks again on the untouched buffer; the next pass checks that the answer is the same.
        r = decode_control(buf, c.limit);
      }
    }
  }
}

// This variant works on a plain view and removes nothing itself; the caller has to advance by
// `consumed`.
TEST(ControlCodec, FrontDecoderReportsWhatItConsumed) {
  Bytes two = b({0x05, 0x01, 0x05, 0x06, 0x01, 0x06});
  auto s = decode_control_front(two, kControlBodyCap);
  // The first of two 3-byte frames; the PONG behind it is not touched.
  EXPECT_EQ(s.consumed, 3u);
  ASSERT_TRUE(s.result && *s.result);
  EXPECT_TRUE(**s.result == ControlMessage(PING{5}));
  // Zero consumed covers both "need more" here and the refused length below, so a caller must look
  // at `result` to tell waiting from failure.
  EXPECT_EQ(decode_control_front(ByteView(two).first(2), kControlBodyCap).consumed, 0u);
  EXPECT_EQ(decode_control_front(b({0x00, 0x05}), 4).consumed, 0u);     // TooLarge
  EXPECT_EQ(decode_control_front(b({0x07, 0x01, 0x09}), 4).consumed, 3u);  // body error
}

// ---- encoder cuts ----------------------------------------------------------------

TEST(ControlCodec, EncoderCutsOverlongFields) {
  // Six addresses, of which the encoder keeps the first four; dns4 holds the frame expected for
  // that.
  auto six_hosts = [] {
    std::vector<IpAddr> v;
    for (int i = 1; i <= 6; ++i) v.push_back(IpAddr::v4(10, 0, 0, static_cast<std::uint8_t>(i)));
    return v;
  };
  // The body length 0x19 is 25: one count byte plus four entries of 6 bytes. The encoder adds the
  // prefix length 32 to every IPv4 address.
  Bytes dns4 = b({0x0f, 0x19, 0x04});
  for (int i = 1; i <= 4; ++i) dns4 = dns4 + b({0x04, 10, 0, 0, i, 32});

  std::vector<PortRange> twenty;
  // The body length 0x21 is 33: one count byte plus 16 ranges of two one-byte varints.
  Bytes hop16 = b({0x15, 0x21, 0x10});
  for (int i = 1; i <= 20; ++i) {
    twenty.push_back({static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(i + 1)});
    // Twenty ranges go into the message but just the first 16 are expected on the wire, in their
    // original order.
    if (i <= 16) hop16 = hop16 + b({i, i + 1});
  }

  // One character of each multi-byte UTF-8 length, to be placed across the cut.
  std::string euro = "\xE2\x82\xAC";       // 3 bytes
  std::string e_acute = "\xC3\xA9";        // 2 bytes
  std::string emoji = "\xF0\x9F\x98\x80";  // 4 bytes
  // Builds the expected CLOSE frame by hand for code 0. `n` must equal the size of `reason`, since
  // it is written as the length without a check.
  auto close_wire = [](std::size_t n, const Bytes& reason) {
    // One byte below 64, otherwise two bytes with 0x40 in the first; that is enough for the sizes
    // used here. For n = 253 the length is 0x40 0xfd, and the body of 1 + 2 + 253 = 256 bytes gets
    // 0x41 0x00.
    Bytes len = n < 64 ? b({static_cast<int>(n)}) : b({0x40 | static_cast<int>(n >> 8), static_cast<int>(n & 0xff)});
    Bytes body = b({0x00}) + len + reason;
    Bytes blen = body.size() < 64 ? b({static_cast<int>(body.size())})
                                  : b({0x40 | static_cast<int>(body.size() >> 8), static_cast<int>(body.size() & 0xff)});
    return b({0x0b}) + blen + body;
  };

  struct Case {
    const char* what;
    // Text is cut between characters and never inside one. After 253 letters a 4-byte character
    // would end at 257, so it is dropped whole and 253 bytes remain; a 3-byte character ends
    // exactly at 256 and stays. The name limit of 64 works the same way: 63 letters and a 2-byte
    // character shrink to 63.
    ControlMessage message;
    // Both length fields must describe the shortened contents. For the cut token and name the body
    // is 96 + 2 + 128 + 1 + 63 = 290 bytes, 0x122, written as 0x41 0x22.
    Bytes wire;
  } cases[] = {
      {"padding 20000", PADDING{20000}, b({0x00, 0x80, 0x00, 0x40, 0x00}) + rep(0, 16384)},
      {"padding 16384", PADDING{16384}, b({0x00, 0x80, 0x00, 0x40, 0x00}) + rep(0, 16384)},
      {"padding 64", PADDING{64}, b({0x00, 0x40, 0x40}) + rep(0, 64)},
      {"dns 6", DNS{six_hosts()}, dns4},
      {"hop ports 20", HOP_PORTS{twenty}, hop16},
      {"reason 256 written whole", CLOSE{CloseCode::Normal, std::string(256, 'a')},
       close_wire(256, rep('a', 256))},
      {"reason 257 ascii", CLOSE{CloseCode::Normal, std::string(257, 'a')}, close_wire(256, rep('a', 256))},
      {"4-byte character over 256", CLOSE{CloseCode::Normal, std::string(253, 'a') + emoji + std::string(43, 'z')},
       close_wire(253, rep('a', 253))},
      {"3-byte character over 256", CLOSE{CloseCode::Normal, std::string(254, 'a') + euro + std::string(43, 'z')},
       close_wire(254, rep('a', 254))},
      {"2-byte character over 256", CLOSE{CloseCode::Normal, std::string(255, 'a') + e_acute + std::string(43, 'z')},
       close_wire(255, rep('a', 255))},
      {"character ending at 256", CLOSE{CloseCode::Normal, std::string(253, 'a') + euro + std::string(44, 'z')},
       close_wire(256, rep('a', 253) + text(euro))},
      // token 200 -> 128; name 70 with a 2-byte character at 63..64 -> 63
      {"enroll token and name",
       ENROLL_REQUEST{arr<32>(1), arr<64>(2), Bytes(200, 9), std::string(63, 'n') + e_acute + "xxxxx"},
       b({0x0c, 0x41, 0x22}) + rep(1, 32) + rep(2, 64) + b({0x40, 0x80}) + rep(9, 128) + b({0x3f}) +
           rep('n', 63)},
      {"enroll name of 64 written whole", ENROLL_REQUEST{{}, {}, {}, std::string(62, 'n') + e_acute},
       b({0x0c, 0x40, 0xa3}) + rep(0, 96) + b({0x00, 0x40, 0x40}) + rep('n', 62) + text(e_acute)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes out = encode(c.message);
    // Compared separately because a wrong cut then shows as two numbers, while the comparison
    // below reports no more than true or false.
    EXPECT_EQ(out.size(), c.wire.size());
    EXPECT_TRUE(out == c.wire);
    // what was written is a valid frame
    auto r = decode(out);
    // The encoder's cuts have to match the decoder's limits. A fifth name server, for instance,
    // would make the receiver refuse the whole frame as TooMany.
    EXPECT_TRUE(r && *r);
  }
}

// ---- prefixes, names, small types -------------------------------------------------

TEST(ControlCodec, PrefixesWriteAsGivenAndReadCleared) {
  Bytes out;
  // Written with its host bits, so 1, 2 and 3 appear on the wire; it is the reading side that
  // clears them.
  write_prefix(net("10.1.2.3/8"), out);
  write_prefix(net("2001:db8::1/128"), out);
  EXPECT_EQ(out, b({0x04, 10, 1, 2, 3, 8, 0x06, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 128}));

  qel::ByteReader r(out);
  auto first = check_prefix(r);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, net("10.0.0.0/8"));
  // One family byte, four address bytes and one prefix length; the second prefix starts right
  // here.
  EXPECT_EQ(r.position(), 6u);
  auto second = check_prefix(r);
  ASSERT_TRUE(second);
  // With a length of 128 there are no host bits, so the address comes back whole.
  EXPECT_EQ(*second, net("2001:db8::1/128"));
  EXPECT_TRUE(r.empty());
  // Reading at the end gives an error value and not an empty success, so a count that promises too
  // many prefixes is noticed.
  auto none = check_prefix(r);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error() == Err(Err::Truncated{}));
}

TEST(CloseCode, WireValuesAndDebugNames) {
  struct Case {
    // The number as it appears in a CLOSE body.
    std::uint32_t wire;
    CloseCode code;
    // What the formatter prints: the name for a known code, and Other(n) with the number in
    // decimal for the rest.
    const char* name;
  } cases[] = {
      {0, CloseCode::Normal, "Normal"},
      {1, CloseCode::ProtocolError, "ProtocolError"},
      {2, CloseCode::AuthFailed, "AuthFailed"},
      {3, CloseCode::VersionMismatch, "VersionMismatch"},
      {4, CloseCode::Timeout, "Timeout"},
      {5, CloseCode::ResourceLimit, "ResourceLimit"},
      {6, CloseCode::Shutdown, "Shutdown"},
      {7, CloseCode::Superseded, "Superseded"},
      {8, CloseCode::Internal, "Internal"},
      {9, CloseCode::Other(9), "Other(9)"},
      {42, CloseCode::Other(42), "Other(42)"},
      {0xFFFFFFFF, CloseCode::Other(0xFFFFFFFF), "Other(4294967295)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CloseCode::from_wire(c.wire), c.code);
    EXPECT_EQ(c.code.wire(), c.wire);
    EXPECT_EQ(fmt::format("{}", c.code), c.name);
    // The named codes run from 0 to 8 without a gap, so 9 is the first one that counts as other.
    EXPECT_EQ(c.code.is_other(), c.wire > 8);
    // decoded from a CLOSE body
    auto r = decode(encode(CLOSE{c.code, ""}));
    // Goes through a whole frame as well, so a code the program has no name for keeps its number
    // on the way.
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(std::get<CLOSE>(**r).code, c.code);
  }
  EXPECT_EQ(CloseCode::Other(3), CloseCode::VersionMismatch);  // the wire cannot tell them apart
  // kind() goes by the number and not by how the value was made, so a switch on it handles both
  // spellings alike.
  EXPECT_EQ(CloseCode::Other(3).kind(), CloseCode::Kind::VersionMismatch);
  EXPECT_EQ(CloseCode::Other(42).kind(), CloseCode::Kind::Other);
  // A default-made code is wire value 0, which a peer reads as a normal close.
  EXPECT_EQ(CloseCode(), CloseCode::Normal);
}

TEST(PortRange, LogsOnePortOrARange) {
  EXPECT_EQ(fmt::format("{}", PortRange{443, 443}), "443");
  EXPECT_EQ(fmt::format("{}", PortRange{20000, 20100}), "20000-20100");
  // fmt::join formats the elements one by one, so the short form applies to each: {1, 1} prints as
  // 1 and {5, 9} as 5-9.
  EXPECT_EQ(fmt::format("[{}]", fmt::join(std::vector<PortRange>{{1, 1}, {5, 9}}, ", ")), "[1, 5-9]");
}

// ---- receive buffer ---------------------------------------------------------------

TEST(ControlBuffer, KeepsTheStreamIntactAcrossCompaction) {
  // PINGs and PONGs with values of every varint length, appended in uneven
  // chunks while decoding, so consumed prefixes are dropped and the partial
  // frame left over is moved often.
  auto varint = [](std::uint64_t v) {
    // Picks the shortest form up to four bytes. It has no eight-byte branch, so `v` must stay
    // below 2^30; a larger value would spill into the two length bits.
    if (v < 64) return b({static_cast<int>(v)});
    if (v < 16384) return b({0x40 | static_cast<int>(v >> 8), static_cast<int>(v & 0xff)});
    Bytes out = b({0x80 | static_cast<int>(v >> 24), static_cast<int>((v >> 16) & 0xff),
                   static_cast<int>((v >> 8) & 0xff), static_cast<int>(v & 0xff)});
    return out;
  };
  std::vector<ControlMessage> expected;
  Bytes stream;
  for (std::uint64_t i = 0; i < 300; ++i) {
    // `%` binds tighter than `>>`, so the value is first kept below 2^30 and then shifted by 0, 10
    // or 20 bits in turn. That mixes the lengths: i = 1 gives 7919 >> 10 = 7, one byte, while i =
    // 3 gives 71271 unshifted, four bytes.
    std::uint64_t v = (i * i * 7919) % (1u << 30) >> (i % 3 * 10);
    Bytes value = varint(v);
    // PING for even and PONG for odd `i`, so a lost or doubled frame also upsets the order of
    // kinds.
    stream = stream + b({i % 2 ? 0x06 : 0x05, static_cast<int>(value.size())}) + value;
    expected.push_back(i % 2 ? ControlMessage(PONG{v}) : ControlMessage(PING{v}));
  }
  ControlBuffer buf;
  std::vector<ControlMessage> seen;
  std::size_t pos = 0, chunk = 1;
  while (pos < stream.size()) {
    std::size_t n = std::min(chunk, stream.size() - pos);
    buf.append(ByteView(stream).subspan(pos, n));
    pos += n;
    // Chunk sizes run 1, 3, 5, 7, 9, 11, 13, 2, 4, 6, 8, 10, 12, 14 and then repeat from 3. Frames
    // are 3, 4 or 6 bytes long, so the cuts fall at changing places inside them.
    chunk = chunk % 13 + 2;
    // One chunk can complete several frames, so decoding goes on until the buffer asks for more.
    for (;;) {
      auto r = decode_control(buf, kControlBodyCap);
      ASSERT_TRUE(r.has_value()) << r.error().display();
      // The incomplete rest stays in the buffer, and the next append continues it.
      if (!*r) break;
      seen.push_back(std::move(**r));
    }
  }
  EXPECT_TRUE(seen == expected);
  // The stream ends on a frame boundary, so anything left would mean a miscounted length.
  EXPECT_TRUE(buf.empty());
}

TEST(ControlFeatures, NamedSets) {
  EXPECT_EQ(kFeatureFastAuth, 128u);
  // The sum is written out bit by bit, so a constant that gets a new number fails here. The base
  // set is 1295, and with fast authentication's 128 it makes the 1423 (0x58F) that the HELLO row
  // carries on the wire.
  EXPECT_EQ(kFeaturesBase, 1u | 2u | 4u | 8u | 256u | 1024u);
  EXPECT_EQ(kFeaturesMultiConnection, kFeaturesBase | 512u);
}

}  // namespace

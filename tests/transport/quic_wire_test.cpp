// Wire pieces of the QUIC tunnel checked against bytes written by hand from
// RFC 9114, RFC 9204 and RFC 9297, and against nghttp3's own QPACK decoder.

#include <gtest/gtest.h>

#include <nghttp3/nghttp3.h>

#include "qel-transport/http3/field_section.hpp"
#include "qel-transport/http3/h3_client.hpp"
#include "qel-transport/http3/h3_tunnel.hpp"
#include "qel-transport/http3/h3_uri.hpp"
#include "qel-core/http_status.hpp"
#include "qel-transport/http3/datagram_tunnel.hpp"

namespace qel::transport {
namespace {

TEST(QuicWire, SettingsFrameInItsFixedOrder) {
  const Bytes want{0x04, 0x19,                                            // SETTINGS, 25 bytes
                   0x21, 0x00,                                            // reserved 0x1f*0+0x21 = 0
                   0x06, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,  // max field section 2^62-1
                   0x08, 0x01,                                            // enable CONNECT protocol
                   0xab, 0x60, 0x37, 0x42, 0x00,                          // WebTransport enable 0
                   0x33, 0x01,                                            // H3_DATAGRAM
                   0xab, 0x60, 0x37, 0x43, 0x00};                         // WebTransport sessions 0
  EXPECT_EQ(http3::settings_frame(0x21), want);
  EXPECT_EQ(http3::grease_value(0), 0x21u);
  EXPECT_EQ(http3::grease_value(3), 0x1fu * 3 + 0x21);
  // A larger reserved identifier takes a longer varint; the rest stays.
  const Bytes wide = http3::settings_frame(http3::grease_value(1000));
  EXPECT_EQ(wide[1], 0x1c);
  EXPECT_EQ(Bytes(wide.begin() + 2, wide.begin() + 7), (Bytes{0x80, 0x00, 0x79, 0x39, 0x00}));
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// The fields of a request field section as nghttp3's decoder reads them.
Fields decode_fields(ByteView section) {
  Fields fields;
  nghttp3_qpack_decoder* dec = nullptr;
  EXPECT_EQ(nghttp3_qpack_decoder_new(&dec, 0, 0, nghttp3_mem_default()), 0);
  nghttp3_qpack_stream_context* sctx = nullptr;
  EXPECT_EQ(nghttp3_qpack_stream_context_new(&sctx, 0, nghttp3_mem_default()), 0);
  const std::uint8_t* p = section.data();
  std::size_t left = section.size();
  for (;;) {
    nghttp3_qpack_nv nv;
    std::uint8_t flags = 0;
    const auto n = nghttp3_qpack_decoder_read_request(dec, sctx, &nv, &flags, p, left, 1);
    if (n < 0) {
      ADD_FAILURE() << "QPACK decoding failed: " << nghttp3_strerror(static_cast<int>(n));
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
      auto a = nghttp3_rcbuf_get_buf(nv.name);
      auto b = nghttp3_rcbuf_get_buf(nv.value);
      fields.emplace_back(std::string(reinterpret_cast<const char*>(a.base), a.len),
                          std::string(reinterpret_cast<const char*>(b.base), b.len));
      nghttp3_rcbuf_decref(nv.name);
      nghttp3_rcbuf_decref(nv.value);
    }
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) break;
  }
  nghttp3_qpack_stream_context_del(sctx);
  nghttp3_qpack_decoder_del(dec);
  return fields;
}

TEST(QuicWire, ConnectHeadersUseTheStaticTableAndHuffmanLiteralsInOrder) {
  // RFC 9204 with the static table of its Appendix A and the Huffman code
  // of RFC 7541 Appendix B, padded with ones; every literal string has its
  // H bit set, even "qel", whose code is no shorter than its plain bytes.
  const Bytes section{
      0x00, 0x00,  // Required Insert Count 0, Base 0
      0xcf,        // indexed, static 15: :method CONNECT
      0xd7,        // indexed, static 23: :scheme https
      0x50,        // literal, static name 0: :authority
      0x89, 0xa8, 0xf2, 0x15, 0x72, 0xf9, 0x1d, 0x35, 0xd0, 0x5f,  // H, 9: "node.example"
      0x51,  // literal, static name 1: :path
      0x8f, 0x61, 0x7f, 0x05, 0xa2, 0x85, 0xba, 0xd4, 0x7f, 0x15, 0x31, 0xd8, 0xb4, 0x31, 0xdc, 0x3f,  // H, 15
      0x2f, 0x00, 0xb9, 0x5d, 0x87, 0x49, 0xc8, 0x7a, 0x3f,  // literal name, H, 7 (3-bit prefix): ":protocol"
      0x83, 0xec, 0x5a, 0x3f,                                // H, 3: "qel"
  };
  Bytes want{0x01, static_cast<std::uint8_t>(section.size())};  // HEADERS
  want.insert(want.end(), section.begin(), section.end());
  auto frame = http3::connect_headers_frame({"node.example", "/.well-known/qel/v1", "qel"});
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, want);
  // The bytes above are the request's fields.
  EXPECT_EQ(decode_fields(section), (Fields{{":method", "CONNECT"},
                                            {":scheme", "https"},
                                            {":authority", "node.example"},
                                            {":path", "/.well-known/qel/v1"},
                                            {":protocol", "qel"}}));
}

TEST(QuicWire, HuffmanCode) {
  struct Case {
    std::string text;
    Bytes code;
  };
  const std::vector<Case> cases{
      {"", {}},
      // RFC 7541 C.4.1 to C.4.3.
      {"www.example.com", {0xf1, 0xe3, 0xc2, 0xe5, 0xf2, 0x3a, 0x6b, 0xa0, 0xab, 0x90, 0xf4, 0xff}},
      {"no-cache", {0xa8, 0xeb, 0x10, 0x64, 0x9c, 0xbf}},
      {"custom-value", {0x25, 0xa8, 0x49, 0xe9, 0x5b, 0xb8, 0xe8, 0xb4, 0xbf}},
      // The first and last byte values: 13 and 26 bits.
      {std::string(1, '\0'), {0xff, 0xc7}},
      {std::string(1, '\xff'), {0xff, 0xff, 0xfb, 0xbf}},
  };
  for (const auto& c : cases) EXPECT_EQ(http3::huffman_encode(c.text), c.code) << c.text;

  // Every byte value, in a value nghttp3 decodes on its own.
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const Fields fields = decode_fields(http3::connect_field_section(all, "/", "qel"));
  ASSERT_EQ(fields.size(), 5u);
  EXPECT_EQ(fields[2].second, all);
}

TEST(QuicWire, RequestTargetFromTheServerName) {
  struct Case {
    std::string name;
    std::optional<std::string> authority;  // none: the parse fails
  };
  const std::vector<Case> cases{
      {"node.example", "node.example"},
      {"127.0.0.1", "127.0.0.1"},
      // An IPv6 literal is bracketed, or it would not parse as a URI.
      {"2001:db8::1", "[2001:db8::1]"},
      {"bad name", std::nullopt},
      {"a{b", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = http3::parse_request_target(c.name, "/.well-known/qel/v1");
    ASSERT_EQ(t.has_value(), c.authority.has_value());
    if (!t) continue;
    EXPECT_EQ(t->scheme, "https");
    EXPECT_EQ(t->authority, *c.authority);
    EXPECT_EQ(t->path, "/.well-known/qel/v1");
  }
}

TEST(QuicWire, DatagramContextPrefix) {
  struct Strip {
    std::uint64_t stream;
    Bytes datagram;
    std::optional<Bytes> payload;
  };
  const std::vector<Strip> strips{
      {0, {0x00, 0x45, 0x01}, Bytes{0x45, 0x01}},
      {0, {0x01, 0x45}, std::nullopt},
      {0, {0x00}, Bytes{}},
      {0, {}, std::nullopt},
      {0, {0x40}, std::nullopt},
      {4, {0x01, 0x99}, Bytes{0x99}},
      {256, {0x40, 0x40, 0x07}, Bytes{0x07}},
  };
  for (const auto& c : strips) {
    auto got = strip_datagram_context(c.stream, c.datagram);
    ASSERT_EQ(got.has_value(), c.payload.has_value());
    if (got) {
      EXPECT_EQ(Bytes(got->begin(), got->end()), *c.payload);
    }
  }
  struct Prefix {
    std::uint64_t stream;
    Bytes bytes;
  };
  const std::vector<Prefix> prefixes{{0, {0x00}},
                                     {4, {0x01}},
                                     {252, {0x3f}},
                                     {256, {0x40, 0x40}},
                                     {65536, {0x80, 0x00, 0x40, 0x00}},
                                     {std::uint64_t{1} << 32, {0xc0, 0, 0, 0, 0x40, 0, 0, 0}}};
  for (const auto& c : prefixes) {
    Bytes out;
    append_datagram_prefix(c.stream, out);
    EXPECT_EQ(out, c.bytes) << c.stream;
    EXPECT_EQ(out.size(), datagram_prefix_len(c.stream));
    auto back = strip_datagram_context(c.stream, out);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->empty());
  }
}

TEST(QuicWire, AllowanceIsHalfTheWindowWithinBounds) {
  EXPECT_EQ(allowance_for_window(200000), 131072u);
  EXPECT_EQ(allowance_for_window(1000000), 500000u);
  EXPECT_EQ(allowance_for_window(8000000), 2097152u);
}

TEST(QuicWire, FrameReaderHoldsNothingButAFrameHead) {
  using http3::FrameReader;
  using Kind = FrameReader::Kind;
  // DATA "ab"; an empty reserved frame (0x21); HEADERS announcing 2^40 bytes
  // with an 8-byte length, then 3 of them.
  const Bytes wire{0x00, 0x02, 'a', 'b', 0x21, 0x00, 0x01, 0xc0, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 1, 2, 3};
  // What a reader reports, with payload pieces joined per frame.
  struct Seen {
    std::uint64_t type;
    std::uint64_t length;
    Bytes payload;
    bool ended = false;
    bool operator==(const Seen&) const = default;
  };
  auto read = [&](std::size_t step) {
    FrameReader reader;
    std::vector<Seen> seen;
    for (std::size_t at = 0; at < wire.size(); at += step) {
      ByteView data = ByteView(wire).subspan(at, std::min(step, wire.size() - at));
      while (auto e = reader.next(data)) {
        if (e->kind == Kind::Start) seen.push_back({e->type, e->length, {}});
        if (e->kind == Kind::Payload) seen.back().payload.insert(seen.back().payload.end(), e->bytes.begin(), e->bytes.end());
        if (e->kind == Kind::End) seen.back().ended = true;
      }
      EXPECT_TRUE(data.empty());
    }
    return seen;
  };
  const std::vector<Seen> want{
      {0x00, 2, {'a', 'b'}, true},
      {0x21, 0, {}, true},
      {0x01, std::uint64_t{1} << 40, {1, 2, 3}, false},
  };
  EXPECT_EQ(read(1), want);  // every head split across arrivals
  EXPECT_EQ(read(5), want);
  EXPECT_EQ(read(wire.size()), want);
}

TEST(QuicWire, QuicErrorsMapToTransportErrors) {
  using K = quic::CloseInfo::Kind;
  struct Case {
    quic::CloseInfo info;
    std::string display;
  };
  const std::vector<Case> cases{
      {{K::PeerApplication, 7, "x", {}}, "closed by peer: Superseded x"},
      {{K::PeerApplication, 0, "", {}}, "closed by peer: Normal "},
      {{K::PeerApplication, 42, "y", {}}, "closed by peer: Other(42) y"},
      {{K::PeerApplication, std::uint64_t{1} << 40, "", {}}, "closed by peer: Other(4294967295) "},
      {{K::PeerApplication, 1, std::string("\xff", 1), {}}, "closed by peer: ProtocolError \xef\xbf\xbd"},
      {{K::Other, 0, {}, "timed out"}, "connection lost: timed out"},
  };
  for (const auto& c : cases) EXPECT_EQ(http3::map_quic_error(c.info).display(), c.display);
  EXPECT_EQ(core::reason_phrase(403), "Forbidden");
  EXPECT_EQ(core::reason_phrase(204), "No Content");
  EXPECT_EQ(core::reason_phrase(299), "<unknown status code>");
}

}  // namespace
}  // namespace qel::transport

// Wire pieces of the QUIC tunnel checked against bytes written by hand from
// RFC 9114, RFC 9204 and RFC 9297, and against nghttp3's own QPACK decoder.

#include <gtest/gtest.h>

#include <nghttp3/nghttp3.h>

#include "qel-transport/http3/h3_client.hpp"
#include "qel-transport/http3/h3_tunnel.hpp"
#include "qel-transport/http3/h3_uri.hpp"
#include "qel-transport/http_status.hpp"
#include "qel-transport/quic/quic_tunnel.hpp"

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

TEST(QuicWire, ConnectHeadersUseTheStaticTableInOrder) {
  auto frame = http3::connect_headers_frame({"node.example", "/.well-known/qel/v1", "qel"});
  ASSERT_TRUE(frame);
  ASSERT_GE(frame->size(), 7u);
  EXPECT_EQ((*frame)[0], 0x01);  // HEADERS
  // Prefix: no dynamic table (0, 0); then :method CONNECT (static 15) and
  // :scheme https (static 23) as indexed lines; :authority by static name 0.
  const std::size_t body = (*frame)[1] < 0x40 ? 2 : 3;
  EXPECT_EQ(Bytes(frame->begin() + body, frame->begin() + body + 5), (Bytes{0x00, 0x00, 0xcf, 0xd7, 0x50}));

  // nghttp3's decoder reads the fields back in the order sent.
  nghttp3_qpack_decoder* dec = nullptr;
  ASSERT_EQ(nghttp3_qpack_decoder_new(&dec, 0, 0, nghttp3_mem_default()), 0);
  nghttp3_qpack_stream_context* sctx = nullptr;
  ASSERT_EQ(nghttp3_qpack_stream_context_new(&sctx, 0, nghttp3_mem_default()), 0);
  std::vector<std::pair<std::string, std::string>> fields;
  const std::uint8_t* p = frame->data() + body;
  std::size_t left = frame->size() - body;
  for (;;) {
    nghttp3_qpack_nv nv;
    std::uint8_t flags = 0;
    const auto n = nghttp3_qpack_decoder_read_request(dec, sctx, &nv, &flags, p, left, 1);
    ASSERT_GE(n, 0);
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
  const std::vector<std::pair<std::string, std::string>> want{{":method", "CONNECT"},
                                                              {":scheme", "https"},
                                                              {":authority", "node.example"},
                                                              {":path", "/.well-known/qel/v1"},
                                                              {":protocol", "qel"}};
  EXPECT_EQ(fields, want);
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
  EXPECT_EQ(reason_phrase(403), "Forbidden");
  EXPECT_EQ(reason_phrase(204), "No Content");
  EXPECT_EQ(reason_phrase(299), "<unknown status code>");
}

}  // namespace
}  // namespace qel::transport

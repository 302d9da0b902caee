// Building the run's Connector from trust, options and mode, and the TLS
// trust routines shared by both transports.

#include <gtest/gtest.h>

#include <gnutls/crypto.h>

#include "qel-transport/connector.hpp"
#include "qel-transport/errors.hpp"
#include "qel-transport/tls_trust.hpp"
#include "test_node/certificates.hpp"

namespace qel::transport {
namespace {

using namespace std::chrono_literals;

// Success gives an empty text, so a table case with an empty error expects make() to succeed.
std::string error_text(const Result<Connector>& r) { return r ? std::string() : r.error().display(); }

// Pins what make() derives from the default options. QUIC and TLS over TCP get separate client
// configurations with their own ALPN lists, and only the TCP one also allows TLS 1.2.
TEST(Connector, DefaultsAndDerivedValues) {
  auto c = Connector::make(trust::SystemRoots{}, TransportOptions::defaults(), TransportMode::Auto);
  ASSERT_TRUE(c.has_value()) << c.error().display();
  EXPECT_EQ(c->head_start, 2s);
  EXPECT_EQ(c->quic.idle_timeout_ms, 30000u);
  EXPECT_EQ(c->quic.congestion, Congestion::Bbr);
  EXPECT_EQ(c->quic.client_config->alpn(), (std::vector<std::string>{"h3"}));
  EXPECT_EQ(c->quic.client_config->versions(), (std::vector<TlsVersion>{TlsVersion::Tls13}));
  EXPECT_EQ(c->tls.client_config->alpn(), (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(c->tls.client_config->versions(), (std::vector<TlsVersion>{TlsVersion::Tls13, TlsVersion::Tls12}));
  EXPECT_EQ(c->tls.handshake_timeout, 5s);
  EXPECT_EQ(c->tls.idle_timeout, 30s);
  EXPECT_EQ(c->mode, TransportMode::Auto);
}

TEST(Connector, OptionChecks) {
  // For a case that expects an error, head_start and idle_ms are placeholders that are not
  // compared.
  struct Case {
    std::vector<std::string> alpn;
    std::chrono::milliseconds idle;
    std::chrono::milliseconds handshake;
    std::string error;
    std::chrono::milliseconds head_start;
    std::uint64_t idle_ms;
  };
  // The list must contain h3, but not as its first entry. The head start follows the handshake
  // timeout up to 2 s: 1 s gives 1 s, while 5 s and 10 s give 2 s. An idle timeout of 0 is passed
  // on as 0, and 2^62 ms is refused instead of being cut.
  std::vector<Case> cases = {
      {{"h3-29"}, 30s, 5s, "invalid transport configuration: QUIC requires the HTTP/3 h3 ALPN", {}, 0},
      {{"x", "h3"}, 30s, 5s, "", 2s, 30000},
      {{"h3"}, 1500ms, 1s, "", 1s, 1500},
      {{"h3"}, 0ms, 10s, "", 2s, 0},
      {{"h3"}, std::chrono::milliseconds(std::int64_t{1} << 62), 5s,
       "invalid transport configuration: idle timeout out of range", {}, 0},
  };
  for (const auto& c : cases) {
    TransportOptions o;
    o.alpn = c.alpn;
    o.idle_timeout = c.idle;
    o.handshake_timeout = c.handshake;
    auto r = Connector::make(trust::SystemRoots{}, o, TransportMode::Udp);
    EXPECT_EQ(error_text(r), c.error);
    // A failed result holds no Connector, so nothing below may be read from it.
    if (!r) continue;
    EXPECT_EQ(r->head_start, c.head_start);
    EXPECT_EQ(r->quic.idle_timeout_ms, c.idle_ms);
    EXPECT_EQ(r->quic.client_config->alpn(), c.alpn);
  }
}

TEST(Connector, CaListWithABadEntryFails) {
  auto certs = testnode::TestCertificates::generate();
  ASSERT_TRUE(certs.has_value());
  // One good CA does not make up for an entry that is no certificate: the whole list is refused as
  // a configuration error.
  trust::Certificates cas{{certs->ca_der(), Bytes{0x30, 0x03, 0x02, 0x01, 0x00}}};
  auto r = Connector::make(cas, TransportOptions{}, TransportMode::Tcp);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(transport_error(r.error())->kind, TransportError::Kind::Config);
  EXPECT_TRUE(transport_error(r.error())->text.starts_with("tls: ")) << r.error().display();
}

// The SubjectPublicKeyInfo's bytes found by walking the DER by hand.
Bytes spki_by_hand(const Bytes& der) {
  // start is the offset of the tag, header the size of the tag and length bytes, len the size of
  // the content. The next element begins at start + header + len.
  struct Tlv {
    std::size_t start, header, len;
  };
  // Reads one element header. A set top bit in the length byte means that its low seven bits say
  // how many length bytes follow: 0x82 0x01 0x0a gives len 266 and header 4. There are no bounds
  // checks and tags are taken as one byte, so the input must be a well-formed certificate.
  auto read = [&](std::size_t at) {
    std::size_t len = der[at + 1];
    std::size_t header = 2;
    if (len & 0x80) {
      std::size_t n = len & 0x7f;
      len = 0;
      for (std::size_t i = 0; i < n; ++i) len = (len << 8) | der[at + 2 + i];
      header += n;
    }
    return Tlv{at, header, len};
  };
  auto cert = read(0);
  auto tbs = read(cert.header);
  // Steps into the content of the inner sequence instead of over it, so that its fields can be
  // skipped one by one.
  std::size_t at = tbs.start + tbs.header;
  // The version field is optional in a certificate, so it is skipped only when its tag is there.
  // Counting it as a fixed field would shift all that follow.
  if (der[at] == 0xa0) at += read(at).header + read(at).len;  // version
  for (int field = 0; field < 5; ++field) {  // serial, signature, issuer, validity, subject
    auto t = read(at);
    at += t.header + t.len;
  }
  auto spki = read(at);
  // The element's own header is part of the result, because the digest is taken over the whole
  // encoded structure and not just its content.
  return Bytes(der.begin() + at, der.begin() + at + spki.header + spki.len);
}

TEST(TlsTrust, SpkiDigest) {
  auto certs = testnode::TestCertificates::generate();
  ASSERT_TRUE(certs.has_value());
  Bytes spki = spki_by_hand(certs->leaf_der());
  std::array<std::uint8_t, 32> expected{};
  // The expected value is hashed from bytes found without the tested code, so a wrong choice of
  // bytes in spki_sha256 would show.
  ASSERT_EQ(gnutls_hash_fast(GNUTLS_DIG_SHA256, spki.data(), spki.size(), expected.data()), 0);
  auto digest = spki_sha256(certs->leaf_der());
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(*digest, expected);

  auto bad = spki_sha256(Bytes{1, 2, 3});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().display().starts_with("invalid transport configuration: invalid certificate: "));
}

TEST(TlsTrust, ServerNames) {
  EXPECT_TRUE(is_ip_literal("127.0.0.1"));
  EXPECT_TRUE(is_ip_literal("2001:db8::1"));
  EXPECT_FALSE(is_ip_literal("node.example"));
  // IP literals pass as server names, and so do underscores and a trailing dot.
  for (const char* ok : {"node.example", "localhost", "a-b.c_d.example.", "192.0.2.7", "::1"})
    EXPECT_TRUE(check_server_name(ok).has_value()) << ok;
  // Refused are an empty name, a space, a leading hyphen, an empty label between two dots, and a
  // slash.
  for (const char* bad : {"", "bad name", "-a.example", "a..example", "x/y"})
    EXPECT_FALSE(check_server_name(bad).has_value()) << bad;
}

TEST(TransportErrors, DisplayAndDebugForms) {
  struct Case {
    TransportError e;
    std::string display;
    std::string debug;
  };
  // The two forms differ: debug quotes the texts and names the kind, while display is a plain
  // sentence. An empty detail leaves the space after the reason in place.
  std::vector<Case> cases = {
      {TransportError::closed_by_peer(core::CloseCode::Superseded, "x"), "closed by peer: Superseded x",
       "ClosedByPeer { reason: Superseded, detail: \"x\" }"},
      {TransportError::closed_by_peer(core::CloseCode::Other(42), ""), "closed by peer: Other(42) ",
       "ClosedByPeer { reason: Other(42), detail: \"\" }"},
      {TransportError::connection_lost("idle timeout"), "connection lost: idle timeout",
       "ConnectionLost(\"idle timeout\")"},
      {TransportError::datagram_too_large(), "datagram exceeds the path limit", "DatagramTooLarge"},
      {TransportError::datagram_unsupported(), "peer does not support datagrams", "DatagramUnsupported"},
      {TransportError::queue_full(), "datagram queue is full", "QueueFull"},
      {TransportError::stream_closed(), "control stream closed", "StreamClosed"},
      {TransportError::bad_frame(core::ControlDecodeError::Truncated{}), "invalid control frame: truncated frame body",
       "Frame(truncated frame body)"},
      {TransportError::connect("handshake timed out"), "connect failed: handshake timed out",
       "Connect(\"handshake timed out\")"},
      {TransportError::config("tls: x"), "invalid transport configuration: tls: x", "Config(\"tls: x\")"},
      {TransportError::io("broken pipe"), "i/o error: broken pipe", "Io(\"broken pipe\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.display(), c.display);
    EXPECT_EQ(c.e.debug(), c.debug);
    // Added context goes in front of the display text but must not hide the typed error, which
    // transport_error() still finds unchanged inside.
    Error wrapped = to_error(c.e).context("cannot connect");
    ASSERT_NE(transport_error(wrapped), nullptr);
    EXPECT_EQ(*transport_error(wrapped), c.e);
    EXPECT_EQ(wrapped.display(), "cannot connect: " + c.display);
  }
  EXPECT_EQ(transport_kind_name(TransportKind::Quic), "quic");
  // Raw numbers have names too, through an overload that takes the byte itself.
  EXPECT_EQ(transport_kind_name(std::uint8_t{2}), "split_http");
  EXPECT_EQ(transport_kind_name(std::uint8_t{3}), "native_udp");
}

}  // namespace
}  // namespace qel::transport

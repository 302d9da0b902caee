// Checks of the test node's own pieces, against bytes written by hand, so a
// fault in the node does not pass for a fault in the client.

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "qel-core/control.hpp"
#include "qel-core/identity.hpp"
#include "test_node/certificates.hpp"
#include "test_node/node_internal.hpp"
#include "test_node/session_role.hpp"
#include "test_node/tunnel_frames.hpp"

using namespace qel::testnode;
using qel::Bytes;
using qel::ByteView;
using namespace qel::core;

namespace {

struct Crt {
  gnutls_x509_crt_t c = nullptr;
  explicit Crt(const Bytes& der) {
    gnutls_x509_crt_init(&c);
    gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
    EXPECT_EQ(gnutls_x509_crt_import(c, &d, GNUTLS_X509_FMT_DER), 0);
  }
  ~Crt() { gnutls_x509_crt_deinit(c); }
};

unsigned verify_leaf(const TestCertificates& certs) {
  Crt ca(certs.ca_der()), leaf(certs.leaf_der());
  unsigned status = 0;
  EXPECT_EQ(gnutls_x509_crt_verify(leaf.c, &ca.c, 1, 0, &status), 0);
  return status;
}

}  // namespace

TEST(TestNodeCertificates, LeafChainsToTheCaForLocalhostAndLoopback) {
  auto certs = TestCertificates::generate();
  ASSERT_TRUE(certs) << certs.error().display();
  EXPECT_EQ(verify_leaf(*certs), 0u);
  Crt leaf(certs->leaf_der());
  EXPECT_NE(gnutls_x509_crt_check_hostname(leaf.c, "localhost"), 0u);
  EXPECT_NE(gnutls_x509_crt_check_hostname(leaf.c, "127.0.0.1"), 0u);
  EXPECT_EQ(gnutls_x509_crt_check_hostname(leaf.c, "example.com"), 0u);
  EXPECT_NE(certs->ca_pem().find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  EXPECT_NE(certs->leaf_key_pem().find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
}

TEST(TestNodeCertificates, PinIsTheSha256OfTheLeafSubjectPublicKeyInfo) {
  auto certs = TestCertificates::generate();
  ASSERT_TRUE(certs);
  // GnuTLS computes its SHA-256 key id over the DER SubjectPublicKeyInfo.
  Crt leaf(certs->leaf_der());
  unsigned char id[32];
  size_t id_size = sizeof id;
  ASSERT_EQ(gnutls_x509_crt_get_key_id(leaf.c, GNUTLS_KEYID_USE_SHA256, id, &id_size), 0);
  ASSERT_EQ(id_size, 32u);
  EXPECT_EQ(0, std::memcmp(id, certs->leaf_spki_sha256().data(), 32));
  EXPECT_EQ(certs->leaf_pin_base64().size(), 44u);

  auto other = TestCertificates::generate();
  ASSERT_TRUE(other);
  EXPECT_NE(other->leaf_spki_sha256(), certs->leaf_spki_sha256());
}

TEST(TestNodeCertificates, OptionsGiveExpiredAndSelfSignedLeaves) {
  CertificateOptions expired;
  expired.expired = true;
  auto e = TestCertificates::generate(expired);
  ASSERT_TRUE(e);
  EXPECT_NE(verify_leaf(*e) & GNUTLS_CERT_EXPIRED, 0u);

  CertificateOptions self_signed;
  self_signed.self_signed_leaf = true;
  auto s = TestCertificates::generate(self_signed);
  ASSERT_TRUE(s);
  EXPECT_NE(verify_leaf(*s) & GNUTLS_CERT_INVALID, 0u);

  CertificateOptions bad;
  bad.ip_addresses = {"not-an-address"};
  EXPECT_FALSE(TestCertificates::generate(bad));
}

TEST(TestNodeFrames, ParserSplitsHandWrittenStreams) {
  struct Case {
    const char* name;
    std::vector<Bytes> reads;
    std::vector<TunnelFrame> frames;
    std::size_t pending;
  } cases[] = {
      {"one control frame", {{0x00, 0x00, 0x02, 0xaa, 0xbb}}, {{0, {0xaa, 0xbb}}}, 0},
      {"byte by byte", {{0x01}, {0x00}, {0x01}, {0x7f}}, {{1, {0x7f}}}, 0},
      {"two frames in one read", {{0x00, 0x00, 0x01, 0x05, 0x02, 0x00, 0x00}}, {{0, {0x05}}, {2, {}}}, 0},
      {"unknown kind kept for the caller to skip", {{0x07, 0x00, 0x01, 0x09, 0x01, 0x00, 0x01, 0x08}},
       {{7, {0x09}}, {1, {0x08}}}, 0},
      {"header only", {{0x01, 0x00}}, {}, 2},
      {"payload short", {{0x01, 0x00, 0x03, 0x01, 0x02}}, {}, 5},
      {"length is big-endian", {{0x01, 0x01, 0x00}, Bytes(255, 0x11)}, {}, 258},
  };
  for (const auto& c : cases) {
    TunnelFrameParser parser;
    std::vector<TunnelFrame> got;
    for (const auto& r : c.reads) {
      parser.feed(r);
      while (auto f = parser.next()) got.push_back(*f);
    }
    EXPECT_EQ(got, c.frames) << c.name;
    EXPECT_EQ(parser.pending(), c.pending) << c.name;
  }
}

TEST(TestNodeFrames, MaximumPayloadAndCloseFrames) {
  Bytes out;
  append_tunnel_frame(1, Bytes(70000, 0x42), out);
  ASSERT_EQ(out.size(), 3u + 65535u);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 0xff);
  EXPECT_EQ(out[2], 0xff);

  EXPECT_EQ(tunnel_close_payload(0x01020304, "ab"), (Bytes{1, 2, 3, 4, 'a', 'b'}));
  EXPECT_FALSE(parse_tunnel_close(Bytes{0, 0, 8}));
  EXPECT_EQ(parse_tunnel_close(Bytes{0, 0, 0, 8}), (TunnelClose{8, ""}));
  EXPECT_EQ(parse_tunnel_close(Bytes{0, 0, 0, 9, 'o', 0xff, 'k'}), (TunnelClose{9, "o\xEF\xBF\xBDk"}));
}

namespace {

std::array<std::uint8_t, 32> kBinding = [] {
  std::array<std::uint8_t, 32> b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return b;
}();

std::vector<std::string> kinds(const std::vector<ControlMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.emplace_back(control_kind_name(m));
  return out;
}

HELLO client_hello(bool fast) { return HELLO{{1}, 1361, kFeaturesBase | (fast ? kFeatureFastAuth : 0)}; }

}  // namespace

TEST(TestNodeSessionRole, FastAuthenticationChecksTheSignatureOverTheBinding) {
  auto id = Identity::generate();
  ASSERT_TRUE(id);
  SessionScript script;
  script.session_id = std::array<std::uint8_t, 16>{1, 2, 3};
  script.after_auth = {MTU{1280}, PORT_FORWARD{5000}};
  SessionRole role(script, kBinding);
  auto hello = role.on_message(client_hello(true));
  EXPECT_EQ(kinds(hello.send), (std::vector<std::string>{"HELLO"}));
  EXPECT_EQ(std::get<HELLO>(hello.send[0]).features, kFeaturesBase | kFeatureFastAuth);

  auto ok = role.on_message(AUTH_REQUEST{id->public_key(), auth_transcript_v2(*id, kBinding)});
  ASSERT_TRUE(ok.auth);
  EXPECT_EQ(ok.auth->transcript_version, 2);
  EXPECT_TRUE(ok.auth->signature_valid);
  EXPECT_EQ(kinds(ok.send), (std::vector<std::string>{"AUTH_OK", "MTU", "PORT_FORWARD"}));
  EXPECT_EQ(std::get<AUTH_OK>(ok.send[0]).session_id, *script.session_id);
  EXPECT_TRUE(role.established());
  EXPECT_EQ(kinds(role.on_message(PING{77}).send), (std::vector<std::string>{"PONG"}));
}

TEST(TestNodeSessionRole, EnrollmentAnswersWithTheScriptedAddresses) {
  auto id = Identity::generate();
  ASSERT_TRUE(id);
  SessionScript script;
  script.enroll_ok.addresses = {*qel::IpNetwork::parse("10.9.0.5/32")};
  script.close_after_pushes = CLOSE{CloseCode::Normal, "enrolled"};
  SessionRole role(script, kBinding);
  role.on_message(client_hello(true));
  auto out = role.on_message(ENROLL_REQUEST{id->public_key(), auth_transcript_v2(*id, kBinding), {1, 2}, "laptop"});
  ASSERT_TRUE(out.auth);
  EXPECT_TRUE(out.auth->enroll);
  EXPECT_TRUE(out.auth->accepted);
  EXPECT_EQ(kinds(out.send), (std::vector<std::string>{"ENROLL_OK", "CLOSE"}));
  EXPECT_EQ(std::get<ENROLL_OK>(out.send[0]), script.enroll_ok);
  ASSERT_TRUE(out.end);
  EXPECT_EQ(*out.end, CloseCode::Normal);
}

TEST(TestNodeSessionRole, RefusalsCloseWithTheScriptedCode) {
  auto id = Identity::generate();
  ASSERT_TRUE(id);
  auto wrong_binding = kBinding;
  wrong_binding[0] ^= 1;
  struct Case {
    const char* name;
    SessionScript script;
    bool fast;
    // What the client signs: fast over the binding, or over binding and challenge.
    std::function<Signature(const std::array<std::uint8_t, 32>& challenge)> sign;
    std::vector<std::string> after_hello;
    std::optional<CloseCode> close;
  };
  SessionScript refuse;
  refuse.fast_auth = FastAuth::Refuse;
  SessionScript unknown;
  unknown.known_keys = std::vector<PublicKey>{PublicKey{}};
  SessionScript mismatch;
  mismatch.close_instead_of_hello = CLOSE{CloseCode::VersionMismatch, "v"};
  SessionScript fixed_challenge;
  fixed_challenge.challenge = std::array<std::uint8_t, 32>{9, 9, 9};
  Case cases[] = {
      {"fast refused in place of HELLO", refuse, true, nullptr, {"CLOSE"}, CloseCode::AuthFailed},
      {"version mismatch", mismatch, false, nullptr, {"CLOSE"}, CloseCode::VersionMismatch},
      {"fast signature over another binding", {}, true,
       [&](auto&) { return auth_transcript_v2(*id, wrong_binding); }, {"HELLO"}, CloseCode::AuthFailed},
      {"challenge answered with the fast transcript", fixed_challenge, false,
       [&](auto&) { return auth_transcript_v2(*id, kBinding); }, {"HELLO", "AUTH_CHALLENGE"}, CloseCode::AuthFailed},
      {"challenge answered soundly", fixed_challenge, false,
       [&](auto& ch) { return auth_transcript_v1(*id, kBinding, ch); }, {"HELLO", "AUTH_CHALLENGE"}, std::nullopt},
      {"unknown key", unknown, false, [&](auto& ch) { return auth_transcript_v1(*id, kBinding, ch); },
       {"HELLO", "AUTH_CHALLENGE"}, CloseCode::AuthFailed},
  };
  for (auto& c : cases) {
    SessionRole role(c.script, kBinding);
    auto first = role.on_message(client_hello(c.fast));
    EXPECT_EQ(kinds(first.send), c.after_hello) << c.name;
    if (!c.sign) {
      ASSERT_TRUE(first.end) << c.name;
      EXPECT_EQ(*first.end, *c.close) << c.name;
      continue;
    }
    std::array<std::uint8_t, 32> challenge{};
    if (auto* ch = first.send.size() > 1 ? std::get_if<AUTH_CHALLENGE>(&first.send[1]) : nullptr)
      challenge = ch->challenge;
    auto answer = role.on_message(AUTH_REQUEST{id->public_key(), c.sign(challenge)});
    ASSERT_TRUE(answer.auth) << c.name;
    if (c.close) {
      ASSERT_TRUE(answer.end) << c.name;
      EXPECT_EQ(*answer.end, *c.close) << c.name;
      EXPECT_FALSE(answer.auth->accepted) << c.name;
    } else {
      EXPECT_FALSE(answer.end) << c.name;
      EXPECT_TRUE(answer.auth->accepted) << c.name;
      EXPECT_EQ(answer.auth->transcript_version, 1) << c.name;
    }
  }
}

TEST(TestNodeEcho, SwapsTheAddressesOfAHandWrittenPacket) {
  // Unpadded data frame: kind 0, then IPv4/UDP 10.0.0.1:1000 -> 10.0.0.2:2000, payload "hi".
  const Bytes frame = {0x00, 0x45, 0x00, 0x00, 0x1e, 0x00, 0x01, 0x00, 0x00, 0x40, 0x11, 0x66, 0xcc,
                       0x0a, 0x00, 0x00, 0x01, 0x0a, 0x00, 0x00, 0x02, 0x03, 0xe8, 0x07, 0xd0, 0x00,
                       0x0a, 0x00, 0x00, 'h',  'i'};
  Bytes expected = frame;
  std::swap_ranges(expected.begin() + 13, expected.begin() + 17, expected.begin() + 17);
  EXPECT_EQ(swap_datagram_addresses(frame), expected);
  // Not a data frame: back unchanged.
  const Bytes other = {0x02, 0x01, 0x02};
  EXPECT_EQ(swap_datagram_addresses(other), other);
}

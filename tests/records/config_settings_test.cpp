// Key material named by the configuration (CA files, pins, the device key)
// and the run-time settings built from it. The private key is a secret: no
// error text and no log line may carry it.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "config_support.hpp"
#include "qel-client/config/load.hpp"
#include "qel-core/base64.hpp"

namespace qel::client {
namespace {

using testing::config_fixture;
using testing::kTestKey;
using testing::kTestPin;
using testing::kTestPublicKey;
using testing::LogRecorder;
using testing::TempDir;

using testing::valid_config;

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::filesystem::path ca_fixture(std::string_view name) { return config_fixture("ca") / name; }

TEST(ServerTrust, PinCaFileOrSystemRoots) {
  ClientConfig c = valid_config();
  auto system = load_server_trust(c);
  ASSERT_TRUE(system);
  EXPECT_TRUE(std::holds_alternative<trust::SystemRoots>(*system));

  c.peer.server_public_key = " " + std::string(kTestPin) + "\n";
  auto pinned = load_server_trust(c);
  ASSERT_TRUE(pinned);
  std::array<std::uint8_t, 32> expected{};
  for (int i = 0; i < 32; ++i) expected[i] = static_cast<std::uint8_t>(i + 1);
  EXPECT_EQ(std::get<trust::Pinned>(*pinned).key, expected);

  c.peer.server_public_key = "AQID";
  auto bad = load_server_trust(c);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "peer.server_public_key must be 32 bytes");
}

TEST(ServerTrust, CaFileSections) {
  const auto a = file_bytes(ca_fixture("a.der"));
  const auto b = file_bytes(ca_fixture("b.der"));
  ASSERT_FALSE(a.empty());
  struct Case {
    std::string file;
    std::vector<std::vector<std::uint8_t>> certificates;  // empty: fails
    std::string error;
  };
  const Case cases[] = {
      {"one_cert.pem", {a}, ""},
      // A private key, explanatory text and two certificates: the key is
      // skipped, the certificates kept in file order.
      {"key_and_certs.pem", {a, b}, ""},
      {"key_only.pem", {}, "{} has no certificate"},
      {"unterminated.pem", {}, "parsing {}: a CERTIFICATE section has no end line"},
      {"bad_base64.pem", {}, "parsing {}: a CERTIFICATE section does not decode: "},
  };
  for (const auto& k : cases) {
    ClientConfig c = valid_config();
    c.peer.ca_file = ca_fixture(k.file);
    auto r = load_server_trust(c);
    if (!k.certificates.empty()) {
      ASSERT_TRUE(r) << k.file << ": " << r.error().display();
      EXPECT_EQ(std::get<trust::Certificates>(*r).der, k.certificates) << k.file;
    } else {
      ASSERT_FALSE(r) << k.file;
      std::string expected = fmt::format(fmt::runtime(k.error), c.peer.ca_file->string());
      EXPECT_TRUE(r.error().display().starts_with(expected)) << r.error().display();
    }
  }
}

TEST(ServerTrust, MalformedSectionsFromText) {
  TempDir dir;
  const std::string one_cert = [] {
    std::ifstream in(ca_fixture("one_cert.pem"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  struct Case {
    std::string text;
    std::string error;  // after "parsing {path}: "
  };
  const Case cases[] = {
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END X509 CRL-----\n", "a CERTIFICATE section ends as X509 CRL"},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n" + one_cert, "a CERTIFICATE section is not ended before the next one begins"},
      {"-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n" + one_cert,
       "a PRIVATE KEY section does not decode"},
  };
  for (const auto& k : cases) {
    auto path = dir.write("ca.pem", k.text);
    ClientConfig c = valid_config();
    c.peer.ca_file = path;
    auto r = load_server_trust(c);
    ASSERT_FALSE(r) << k.text;
    EXPECT_TRUE(r.error().display().starts_with("parsing " + path.string() + ": " + k.error)) << r.error().display();
  }
  // CRLF line ends and text around the sections are fine.
  std::string crlf;
  for (char ch : "notes before\n" + one_cert + "notes after\n") {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  ClientConfig c = valid_config();
  c.peer.ca_file = dir.write("crlf.pem", crlf);
  auto r = load_server_trust(c);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(std::get<trust::Certificates>(*r).der.size(), 1u);
}

TEST(ServerTrust, UnreadableCaFile) {
  ClientConfig c = valid_config();
  c.peer.ca_file = "/nonexistent/qel/ca.pem";
  auto r = load_server_trust(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "reading /nonexistent/qel/ca.pem: No such file or directory");
}

TEST(PrivateKey, InlineOrFromFile) {
  TempDir dir;
  ClientConfig c = valid_config();
  auto inline_key = load_private_key(c);
  ASSERT_TRUE(inline_key) << inline_key.error().display();
  EXPECT_EQ(base64_encode(inline_key->public_key()), kTestPublicKey);

  c.interface.private_key.reset();
  c.interface.private_key_file = dir.write("client.key", std::string(kTestKey) + "\n");  // trailing newline
  auto from_file = load_private_key(c);
  ASSERT_TRUE(from_file) << from_file.error().display();
  EXPECT_EQ(from_file->to_base64(), kTestKey);

  c.interface.private_key_file.reset();
  auto none = load_private_key(c);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "no private key configured");

  c.interface.private_key_file = dir.path() / "absent.key";
  auto missing = load_private_key(c);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "reading private key " + (dir.path() / "absent.key").string() + ": No such file or directory");
}

TEST(PrivateKey, InvalidKeyTextIsNeverEchoed) {
  TempDir dir;
  LogRecorder log;
  // Valid Base64 but no key, and not Base64 at all; neither text, nor any
  // long run of it, may show up.
  const std::string secrets[] = {
      std::string(kTestKey.substr(0, 60)) + "AAAA",
      "SECRETSECRETSECRETSECRETSECRET!!",
  };
  for (const auto& secret : secrets) {
    ClientConfig c = valid_config();
    c.interface.private_key = secret;
    auto r = load_private_key(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain().front(), "invalid private key");
    EXPECT_EQ(r.error().display().find(secret.substr(0, 12)), std::string::npos) << r.error().display();

    c.interface.private_key.reset();
    c.interface.private_key_file = dir.write("client.key", secret);
    r = load_private_key(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain().front(), "invalid private key");
    EXPECT_EQ(r.error().display().find(secret.substr(0, 12)), std::string::npos) << r.error().display();
  }
  EXPECT_FALSE(log.any_contains("SECRET"));
  EXPECT_FALSE(log.any_contains(kTestKey.substr(0, 12)));
}

TEST(PrivateKey, KeyFileOthersCanReadIsWarnedNotRefused) {
  TempDir dir;
  ClientConfig c = valid_config();
  c.interface.private_key.reset();
  {
    LogRecorder log;
    c.interface.private_key_file = dir.write("open.key", kTestKey, 0644);
    ASSERT_TRUE(load_private_key(c));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "warn: the private key file " + c.interface.private_key_file->string() +
                                  " can be read by other users; restrict it to its owner (chmod 600)");
    EXPECT_FALSE(log.any_contains(kTestKey.substr(0, 12)));
  }
  {
    LogRecorder log;
    c.interface.private_key_file = dir.write("closed.key", kTestKey, 0600);
    ASSERT_TRUE(load_private_key(c));
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST(ConfigSecrets, SyntaxErrorsNearTheKeyDoNotQuoteIt) {
  struct Case {
    std::string name;
    std::string text;
  };
  const std::string peer = "[peer]\nserver_name = \"n\"\nallowed_ips = [\"0.0.0.0/0\"]\n";
  const Case cases[] = {
      {"bad escape", "[interface]\naddress = \"10.0.0.2/32\"\nprivate_key = \"MFECAQEw\\qBQYDK2Vw\"\n" + peer},
      {"unterminated", "[interface]\naddress = \"10.0.0.2/32\"\nprivate_key = \"MFECAQEwBQYDK2Vw\n" + peer},
      {"junk after value", "[interface]\naddress = \"10.0.0.2/32\"\nprivate_key = \"MFECAQEwBQYDK2Vw\" MFEC\n" + peer},
      {"bare value", "[interface]\naddress = \"10.0.0.2/32\"\nprivate_key = MFECAQEwBQYDK2Vw\n" + peer},
      {"multi-line string", "[interface]\naddress = \"10.0.0.2/32\"\nprivate_key = \"\"\"\nMFECAQEw\nBQYD\\qK2Vw\"\"\"\n" + peer},
      {"inline table", "interface = { address = \"10.0.0.2/32\", private_key = \"MFECAQEw\\qBQYDK2Vw\" }\n" + peer},
  };
  for (const auto& k : cases) {
    auto r = parse_client_config(k.text);
    ASSERT_FALSE(r) << k.name;
    const auto* fault = r.error().root_as<ConfigReadError>();
    ASSERT_NE(fault, nullptr) << k.name;
    EXPECT_TRUE(fault->message.starts_with("invalid TOML on a line that holds a private key")) << k.name;
    EXPECT_EQ(r.error().display().find("MFEC"), std::string::npos) << k.name << ": " << r.error().display();
    EXPECT_EQ(r.error().display().find("BQYD"), std::string::npos) << k.name << ": " << r.error().display();
    EXPECT_EQ(r.error().display().find("\\q"), std::string::npos) << k.name << ": " << r.error().display();
  }
  // Elsewhere the reader's own description is kept.
  auto other = parse_client_config("[interface]\naddress = \"10.0.0.2/32\"\nname = \"x\\q\"\n" + peer);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().display().find("private key"), std::string::npos) << other.error().display();
}

TEST(ConfigSecrets, WrongTypeForTheKeyNamesOnlyTheKind) {
  auto r = parse_client_config("[interface]\naddress = \"10.0.0.2/32\"\nprivate_key = [\"MFECAQEw\"]\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid type: sequence, expected a string at line 3 column 15");
  r = parse_client_config("[interface]\naddress = \"10.0.0.2/32\"\nprivate_key = 123456789\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid type: integer, expected a string at line 3 column 15");
}

TEST(ConfigSecrets, ConfigFileWithInlineKeyReadableByOthersIsWarned) {
  TempDir dir;
  std::string text;
  {
    std::ifstream in(config_fixture("minimal.toml"));
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  {
    LogRecorder log;
    auto path = dir.write("client.toml", text, 0644);
    ASSERT_TRUE(load_client_config(path));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "warn: the configuration file " + path.string() +
                                  " holds the private key and other users can read it; restrict it to its owner "
                                  "(chmod 600)");
    EXPECT_FALSE(log.any_contains(kTestKey.substr(0, 12)));
  }
  {
    LogRecorder log;
    ASSERT_TRUE(load_client_config(dir.write("closed.toml", text, 0600)));
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST(ClientSettings, FilledFromTheConfiguration) {
  ClientConfig c = valid_config();
  c.interface.address = OneOrMany::many({*IpNetwork::parse("10.7.0.2/24"), *IpNetwork::parse("fd00::2/64")});
  c.interface.dns = {*IpAddr::parse("10.7.0.1")};
  c.interface.mtu = MtuSetting::fixed(1400);
  c.peer.allowed_ips = {*IpNetwork::parse("192.168.7.9/24"), *IpNetwork::parse("2001:db8::5/32"),
                        *IpNetwork::parse("10.1.2.3/8")};
  c.peer.excluded_ips = {*IpNetwork::parse("192.168.7.9/32"), *IpNetwork::parse("10.9.9.9/16")};
  c.peer.blocked_ips = {*IpNetwork::parse("172.16.5.5/12")};
  c.peer.server_public_key = std::string(kTestPin);
  c.transport.alpn = {"h3", "x"};
  c.transport.idle_timeout_ms = 1500;
  c.transport.congestion = CongestionControl::Cubic;
  c.transport.connections = 3;
  c.transport.padding = {false, 20};
  c.health.probe_interval_ms = 1500;
  c.health.fail_threshold = 4;
  c.health.recover_threshold = 6;
  auto server = *SocketAddr::parse("[2001:db8::1]:443");

  auto s = client_settings_from_config(c, server);
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->server_name, "node.example.net");
  EXPECT_EQ(s->transport.alpn, (std::vector<std::string>{"h3", "x"}));
  EXPECT_EQ(s->transport.idle_timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(s->transport.idle_timeout, std::chrono::seconds(1) + std::chrono::nanoseconds(500'000'000));
  EXPECT_EQ(s->transport.congestion, transport::Congestion::Cubic);
  // The rest keeps the transports' defaults.
  EXPECT_EQ(s->transport.handshake_timeout, std::chrono::seconds(5));
  EXPECT_EQ(s->transport.hop_interval_min, std::chrono::seconds(20));
  EXPECT_EQ(s->transport.hop_interval_max, std::chrono::seconds(40));
  EXPECT_FALSE(s->transport.hop_interval_fixed);
  EXPECT_EQ(base64_encode(s->identity.public_key()), kTestPublicKey);
  EXPECT_EQ(s->allowed_networks, (std::vector{*IpNetwork::parse("192.168.7.0/24"), *IpNetwork::parse("2001:db8::/32"),
                                              *IpNetwork::parse("10.0.0.0/8")}));
  EXPECT_TRUE(s->addresses.empty());
  EXPECT_EQ(s->excluded_networks, (std::vector{*IpNetwork::parse("192.168.7.9/32"), *IpNetwork::parse("10.9.0.0/16")}));
  EXPECT_EQ(s->blocked_networks, std::vector{*IpNetwork::parse("172.16.0.0/12")});
  EXPECT_EQ(s->name_servers, c.interface.dns);
  EXPECT_EQ(s->probe_interval, std::chrono::milliseconds(1500));
  EXPECT_EQ(s->server_address, server);
  ASSERT_TRUE(std::holds_alternative<trust::Pinned>(s->trust));
  EXPECT_EQ(std::get<trust::Pinned>(s->trust).key[31], 32);
  EXPECT_EQ(s->status.current().phase, records::Phase(records::phase::Idle{}));
  EXPECT_FALSE(s->status.current().reason);
  EXPECT_EQ(s->fail_threshold, 4u);
  EXPECT_EQ(s->recover_threshold, 6u);
  EXPECT_EQ(s->connections, 3u);
  EXPECT_EQ(s->preference, 0u);
  EXPECT_EQ(s->mtu, std::optional<std::uint16_t>(1400));
  EXPECT_FALSE(s->padding_enabled);
  EXPECT_EQ(s->padding_budget_percent, 20);
  EXPECT_EQ(s->minimum_mtu, 1280);
  EXPECT_EQ(s->transport_mode, transport::TransportMode::Auto);
}

TEST(ClientSettings, DefaultsOfTheMinimalFile) {
  auto c = load_client_config(config_fixture("minimal.toml"));
  ASSERT_TRUE(c) << c.error().display();
  auto s = client_settings_from_config(*c, *SocketAddr::parse("192.0.2.1:443"));
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->transport, transport::TransportOptions::defaults());
  EXPECT_TRUE(std::holds_alternative<trust::SystemRoots>(s->trust));
  EXPECT_EQ(s->probe_interval, std::chrono::seconds(3));
  EXPECT_EQ(s->fail_threshold, 3u);
  EXPECT_EQ(s->recover_threshold, 5u);
  EXPECT_EQ(s->connections, 1u);
  EXPECT_FALSE(s->mtu);
  EXPECT_TRUE(s->padding_enabled);
  EXPECT_EQ(s->padding_budget_percent, 8);
  EXPECT_EQ(s->minimum_mtu, 576);
  EXPECT_EQ(s->transport_mode, transport::TransportMode::Auto);

  // Each run gets its own status publisher; a copy shares it, and carries
  // every field.
  auto other = client_settings_from_config(*c, *SocketAddr::parse("192.0.2.1:443"));
  ASSERT_TRUE(other);
  TunnelSettings copy = *s;
  EXPECT_EQ(copy.server_name, s->server_name);
  EXPECT_EQ(copy.allowed_networks, s->allowed_networks);
  EXPECT_EQ(copy.server_address, s->server_address);
  EXPECT_EQ(copy.padding_budget_percent, s->padding_budget_percent);
  EXPECT_EQ(copy.transport_mode, s->transport_mode);
  s->status.set_phase(records::phase::Connecting{});
  EXPECT_EQ(copy.status.current().phase, records::Phase(records::phase::Connecting{}));
  EXPECT_EQ(other->status.current().phase, records::Phase(records::phase::Idle{}));
  EXPECT_EQ(copy.identity.to_base64(), s->identity.to_base64());
}

TEST(ClientSettings, FailuresInOrder) {
  // The trust is loaded before the transport mode and the key.
  ClientConfig c = valid_config();
  c.peer.ca_file = "/nonexistent/ca.pem";
  c.transport.profile = TransportProfile::Split;
  c.interface.private_key = "bad";
  auto s = client_settings_from_config(c, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().chain().front(), "reading /nonexistent/ca.pem");
  c.peer.ca_file.reset();
  s = client_settings_from_config(c, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "transport.profile `split` is not implemented yet; use \"auto\", \"fast\" or \"compat\"");
  c.transport.profile = TransportProfile::Auto;
  s = client_settings_from_config(c, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().chain().front(), "invalid private key");
}

TEST(ClientSettings, HugeDurationsSaturate) {
  ClientConfig c = valid_config();
  c.transport.idle_timeout_ms = std::numeric_limits<std::uint64_t>::max();
  auto s = client_settings_from_config(c, {});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->transport.idle_timeout, std::chrono::milliseconds::max());
}

}  // namespace
}  // namespace qel::client

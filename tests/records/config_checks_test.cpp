// The checks a read configuration must pass, in their order, with their
// exact texts; the endpoint form and the server key pin.

#include <gtest/gtest.h>

#include <string>

#include "config_support.hpp"
#include "qel-client/config/load.hpp"

namespace qel::client {
namespace {

using testing::config_fixture;
using testing::kTestKey;
using testing::kTestPin;
using testing::TempDir;

// A configuration that passes every check; tests change one thing in it.
using testing::valid_config;

// Turns the outcome into one string, so a test can compare success and refusal with the same
// EXPECT_EQ. "passes" must never be the text of a real error.
std::string check_error(const ClientConfig& c) {
  auto r = check_client_config(c);
  return r ? std::string("passes") : r.error().display();
}

// Goes through load_client_config, so reading the file, parsing it and checking it are covered
// together. The number in a file name follows the order of the checks, and check 15 has two files
// because a profile can fail in two ways.
TEST(ConfigChecks, OneFixturePerCheck) {
  struct Case {
    std::string file;
    std::string message;
  };
  const Case cases[] = {
      {"minimal.toml", ""},
      {"check_01_address_empty.toml", "interface.address must not be empty"},
      {"check_02_mtu_range.toml", "interface.mtu must be within 576..=2048"},
      {"check_03_two_keys.toml", "set exactly one of interface.private_key and interface.private_key_file"},
      {"check_04_server_name_empty.toml", "peer.server_name must not be empty"},
      {"check_05_allowed_ips_empty.toml", "peer.allowed_ips must not be empty"},
      {"check_06_pin_and_ca.toml", "peer.server_public_key and peer.ca_file are mutually exclusive"},
      {"check_07_pin_invalid.toml",
       "peer.server_public_key is not valid base64: expected standard Base64 with \"=\" padding"},
      {"check_08_endpoint.toml", "peer.endpoint must be host:port, with IPv6 addresses written as [addr]:port"},
      {"check_09_padding_budget.toml", "transport.padding.budget_percent must be at most 50"},
      {"check_10_alpn_empty.toml", "transport.alpn must not be empty"},
      {"check_11_connections.toml", "transport.connections must be between 1 and 4"},
      {"check_12_probe_interval.toml", "health.probe_interval_ms must be at least 100"},
      {"check_13_fail_threshold.toml", "health.fail_threshold must be positive"},
      {"check_14_recover_threshold.toml", "health.recover_threshold must be positive"},
      {"check_15_no_transport.toml",
       "transport.profile `Fast` leaves no transport: enable transport.quic or transport.tls_tcp"},
      {"check_15_split.toml", "transport.profile `split` is not implemented yet; use \"auto\", \"fast\" or \"compat\""},
  };
  for (const auto& c : cases) {
    auto path = config_fixture(c.file);
    auto r = load_client_config(path);
    // A case without a message must load. The error text after << is evaluated only when the
    // expectation fails, so a good result is never asked for its error.
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.file << ": " << r.error().display();
      continue;
    }
    ASSERT_FALSE(r) << c.file;
    // The loader puts "in <path>: " before the check's message, while check_client_config returns
    // the bare message that the other tests compare.
    EXPECT_EQ(r.error().display(), "in " + path.string() + ": " + c.message) << c.file;
  }
}

// Repairs the faults one at a time from the front, and each repair must uncover exactly the next
// message. Moving a check therefore breaks this test even if every message stays the same. The
// pin, the CA file and the endpoint keep the fixture's values, so the chain goes from allowed_ips
// straight to the padding budget.
TEST(ConfigChecks, FirstFailingCheckIsTheOnlyOneReported) {
  // Every check fails; the first in order is reported.
  ClientConfig c = valid_config();
  c.interface.address = OneOrMany::many({});
  c.interface.mtu = MtuSetting::fixed(1);
  // The fixture already has an inline private_key, so adding a file makes two sources.
  c.interface.private_key_file = "/k";
  c.peer.server_name.clear();
  c.peer.allowed_ips.clear();
  c.transport.padding.budget_percent = 99;
  c.transport.alpn.clear();
  c.transport.connections = 0;
  // The interval and both thresholds are repaired below. The remaining zero stays to the end,
  // where the configuration passes, so no check refuses it.
  c.health = {0, 0, 0, 0};
  c.transport.profile = TransportProfile::Split;
  EXPECT_EQ(check_error(c), "interface.address must not be empty");
  // An IPv4 address keeps the lower bound at 576 in the next message; an IPv6 one would raise it
  // to 1280.
  c.interface.address = OneOrMany::one(*IpNetwork::parse("10.0.0.2/32"));
  EXPECT_EQ(check_error(c), "interface.mtu must be within 576..=2048");
  // An automatic MTU has no number to test, so the range check lets it through.
  c.interface.mtu = MtuSetting::automatic();
  EXPECT_EQ(check_error(c), "set exactly one of interface.private_key and interface.private_key_file");
  // Dropping the file leaves the inline key as the only source.
  c.interface.private_key_file.reset();
  EXPECT_EQ(check_error(c), "peer.server_name must not be empty");
  c.peer.server_name = "n";
  EXPECT_EQ(check_error(c), "peer.allowed_ips must not be empty");
  c.peer.allowed_ips = {*IpNetwork::parse("::/0")};
  EXPECT_EQ(check_error(c), "transport.padding.budget_percent must be at most 50");
  c.transport.padding.budget_percent = 50;
  EXPECT_EQ(check_error(c), "transport.alpn must not be empty");
  c.transport.alpn = {"not-h3"};  // only an empty list fails here
  EXPECT_EQ(check_error(c), "transport.connections must be between 1 and 4");
  c.transport.connections = 4;
  EXPECT_EQ(check_error(c), "health.probe_interval_ms must be at least 100");
  c.health.probe_interval_ms = 100;
  EXPECT_EQ(check_error(c), "health.fail_threshold must be positive");
  c.health.fail_threshold = 1;
  EXPECT_EQ(check_error(c), "health.recover_threshold must be positive");
  c.health.recover_threshold = 1;
  EXPECT_EQ(check_error(c), "transport.profile `split` is not implemented yet; use \"auto\", \"fast\" or \"compat\"");
  // Auto passes only because the fixture leaves at least one of quic and tls_tcp enabled.
  c.transport.profile = TransportProfile::Auto;
  EXPECT_EQ(check_error(c), "passes");
}

TEST(ConfigChecks, MtuRangeFollowsTheAddressFamilies) {
  struct Case {
    std::string address;
    std::string blocked;
    std::uint16_t mtu;
    std::string expected;
  };
  const std::string v4_range = "interface.mtu must be within 576..=2048";
  const std::string v6_range = "interface.mtu must be within 1280..=2048";
  const Case cases[] = {
      {"10.0.0.2/32", "", 576, "passes"},        {"10.0.0.2/32", "", 2048, "passes"},
      {"10.0.0.2/32", "", 575, v4_range},        {"10.0.0.2/32", "", 2049, v4_range},
      {"10.0.0.2/32", "10.9.0.0/16", 576, "passes"},
      {"2001:db8::2/128", "", 1279, v6_range},   {"2001:db8::2/128", "", 1280, "passes"},
      {"10.0.0.2/32", "2001:db8::/32", 1279, v6_range},
      {"10.0.0.2/32", "2001:db8::/32", 1280, "passes"},
      {"2001:db8::2/128", "", 2049, v6_range},
  };
  for (const auto& k : cases) {
    ClientConfig c = valid_config();
    c.interface.address = OneOrMany::one(*IpNetwork::parse(k.address));
    if (!k.blocked.empty()) c.peer.blocked_ips = {*IpNetwork::parse(k.blocked)};
    c.interface.mtu = MtuSetting::fixed(k.mtu);
    EXPECT_EQ(check_error(c), k.expected) << k.address << " " << k.blocked << " " << k.mtu;
    // The same addresses with an automatic MTU must pass, whatever the fixed number gave.
    c.interface.mtu = MtuSetting::automatic();
    EXPECT_EQ(check_error(c), "passes");
  }
}

// Tests the function behind the range check directly. IPv6 networks in allowed_ips and
// excluded_ips leave the minimum at 576, so a client can route IPv6 without raising the MTU it may
// use.
TEST(ConfigChecks, MinimumMtuLooksAtAddressesAndBlockedNetworks) {
  ClientConfig c = valid_config();
  EXPECT_EQ(minimum_mtu(c), 576);
  c.peer.allowed_ips.push_back(*IpNetwork::parse("::/0"));  // routes do not count
  c.peer.excluded_ips.push_back(*IpNetwork::parse("2001:db8::/32"));
  EXPECT_EQ(minimum_mtu(c), 576);
  // One IPv6 address is enough, even when it is not the first in the list.
  c.interface.address = OneOrMany::many({*IpNetwork::parse("10.0.0.2/32"), *IpNetwork::parse("fd00::2/128")});
  EXPECT_EQ(minimum_mtu(c), 1280);
}

// The check counts sources and does not decode the key. A configuration that passes can therefore
// still hold an unusable key, which code that reads it later has to handle.
TEST(ConfigChecks, PrivateKeyChoiceIsCheckedBeforeTheKeyItself) {
  ClientConfig c = valid_config();
  c.interface.private_key_file = "/etc/qel/client.key";  // both, the text being valid
  EXPECT_EQ(check_error(c), "set exactly one of interface.private_key and interface.private_key_file");
  c.interface.private_key.reset();
  c.interface.private_key_file.reset();  // neither
  EXPECT_EQ(check_error(c), "set exactly one of interface.private_key and interface.private_key_file");
  c.interface.private_key = "not a key";  // the text is read later, not here
  EXPECT_EQ(check_error(c), "passes");
}

// Both faults are present, a pin that cannot be decoded and a CA file beside it. The conflict is
// reported, so the pin must not be decoded before the two settings are compared.
TEST(ConfigChecks, PinAndCaFileExcludeEachOtherBeforeThePinIsRead) {
  ClientConfig c = valid_config();
  c.peer.server_public_key = "%%% not base64";
  c.peer.ca_file = "/etc/qel/ca.pem";
  EXPECT_EQ(check_error(c), "peer.server_public_key and peer.ca_file are mutually exclusive");
}

// White space around the pin is trimmed, including Unicode spaces, but Base64 inside it is read
// strictly. Form is judged before length: "Hy==" at the end stands for the 31st byte, 0x1f, with
// leftover bits that are not zero, so it is refused as Base64 and not as 31 bytes. "Hw==" encodes
// the same byte cleanly and gets the length error.
TEST(ConfigChecks, ServerPublicKeyForms) {
  struct Case {
    std::string text;
    std::string expected;  // empty: accepted
  };
  const std::string not_base64 = "peer.server_public_key is not valid base64: expected standard Base64 with \"=\" padding";
  const std::string wrong_length = "peer.server_public_key must be 32 bytes";
  const Case cases[] = {
      {std::string(kTestPin), ""},
      {"  " + std::string(kTestPin) + "  ", ""},
      {std::string(kTestPin) + "\n", ""},
      {"\u3000" + std::string(kTestPin) + "\u2028", ""},  // Unicode white space
      {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA", not_base64},  // unpadded
      {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHy==", not_base64},  // unused bits set
      {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0e Hx8=", not_base64},  // inner space
      {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHw==", wrong_length},  // 31 bytes
      {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAh", wrong_length},  // 33 bytes
      {"", wrong_length},
  };
  for (const auto& k : cases) {
    auto r = parse_server_public_key(k.text);
    if (k.expected.empty()) {
      ASSERT_TRUE(r) << k.text << ": " << r.error().display();
      // The test pin decodes to the bytes 1 to 32 in order, so a shifted or truncated result shows
      // up at once.
      for (int b = 0; b < 32; ++b) EXPECT_EQ((*r)[b], b + 1);
    } else {
      ASSERT_FALSE(r) << k.text;
      EXPECT_EQ(r.error().display(), k.expected) << k.text;
    }
    // The same error, unchanged, from the check.
    ClientConfig c = valid_config();
    // The fixture must have no ca_file, or the exclusion error would come before any of these
    // messages.
    c.peer.server_public_key = k.text;
    EXPECT_EQ(check_error(c), k.expected.empty() ? "passes" : k.expected) << k.text;
  }
}

// The host may contain colons only inside brackets. Otherwise "2001:db8::1" could be taken for a
// host followed by port 1, so it is refused. The port must fit 16 bits: 65536 is one too many, and
// the twenty-digit number would overflow even a 64-bit integer. One leading plus, leading zeros
// and port 0 are accepted.
TEST(ConfigChecks, EndpointForms) {
  struct Case {
    std::optional<std::string> endpoint;
    bool accepted;
  };
  const Case cases[] = {
      {"[2001:db8::1]:443", true},
      {"192.0.2.7:443", true},
      {"node.example.net:8443", true},
      {"node.example.net:0", true},
      {"node.example.net:+443", true},
      {"node.example.net:00443", true},
      {"2001:db8::1:443", false},
      {"2001:db8::1", false},
      {"node.example.net", false},
      {":443", false},
      {"node.example.net:", false},
      {"node.example.net:+", false},
      {"node.example.net:-", false},
      {"node.example.net:-1", false},
      {"node.example.net:65536", false},
      {"node.example.net:99999999999999999999", false},
      {"node.example.net:44a", false},
      {"node.example.net:++443", false},
      {"", false},
  };
  for (const auto& k : cases) {
    ClientConfig c = valid_config();
    c.peer.endpoint = k.endpoint;
    auto r = parse_peer_endpoint(c);
    if (k.accepted) {
      ASSERT_TRUE(r) << *k.endpoint;
      // The endpoint comes back exactly as written, so "+443" and "00443" are not normalised and
      // whoever uses the text must cope with them.
      EXPECT_EQ(*r, *k.endpoint);
    } else {
      ASSERT_FALSE(r) << *k.endpoint;
      EXPECT_EQ(r.error().display(), "peer.endpoint must be host:port, with IPv6 addresses written as [addr]:port");
    }
  }
}

// Without an endpoint the result is server_name, a colon and server_port, joined without the form
// check. An IPv6 name thus yields "2001:db8::1:8443", a form that is refused when written as an
// explicit endpoint.
TEST(ConfigChecks, EndpointDefaultsToServerNameAndPortUnchecked) {
  ClientConfig c = valid_config();
  c.peer.server_port = 8443;
  EXPECT_EQ(parse_peer_endpoint(c).value(), "node.example.net:8443");
  c.peer.server_name = "2001:db8::1";  // never bracketed, never refused
  EXPECT_EQ(parse_peer_endpoint(c).value(), "2001:db8::1:8443");
}

// quic leads to Udp and tls_tcp to Tcp. Auto keeps both when both are enabled and narrows to the
// one that is left. Fast uses only quic and Compat only tls_tcp, so for them the other flag
// neither helps nor hurts: Fast with tls_tcp alone has no transport.
TEST(ConfigChecks, TransportProfiles) {
  using transport::TransportMode;
  const std::string none_auto = "transport.profile `Auto` leaves no transport: enable transport.quic or transport.tls_tcp";
  const std::string none_fast = "transport.profile `Fast` leaves no transport: enable transport.quic or transport.tls_tcp";
  const std::string none_compat =
      "transport.profile `Compat` leaves no transport: enable transport.quic or transport.tls_tcp";
  // Split is refused before the flags are looked at, so it gives this message with both transports
  // on and with both off.
  const std::string split = "transport.profile `split` is not implemented yet; use \"auto\", \"fast\" or \"compat\"";
  struct Case {
    TransportProfile profile;
    bool quic, tls;
    // Set when a mode is expected; without it the error text applies.
    std::optional<TransportMode> mode;
    std::string error;
  };
  const Case cases[] = {
      {TransportProfile::Auto, true, true, TransportMode::Auto, ""},
      {TransportProfile::Auto, true, false, TransportMode::Udp, ""},
      {TransportProfile::Auto, false, true, TransportMode::Tcp, ""},
      {TransportProfile::Auto, false, false, std::nullopt, none_auto},
      {TransportProfile::Fast, true, false, TransportMode::Udp, ""},
      {TransportProfile::Fast, true, true, TransportMode::Udp, ""},
      {TransportProfile::Fast, false, true, std::nullopt, none_fast},
      {TransportProfile::Compat, false, true, TransportMode::Tcp, ""},
      {TransportProfile::Compat, true, true, TransportMode::Tcp, ""},
      {TransportProfile::Compat, true, false, std::nullopt, none_compat},
      {TransportProfile::Split, true, true, std::nullopt, split},
      {TransportProfile::Split, false, false, std::nullopt, split},
  };
  for (const auto& k : cases) {
    TransportConfig t;
    t.profile = k.profile;
    t.quic = k.quic;
    t.tls_tcp = k.tls;
    auto r = select_transport_mode(t);
    if (k.mode) {
      ASSERT_TRUE(r) << profile_name(k.profile) << k.quic << k.tls;
      EXPECT_EQ(*r, *k.mode);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), k.error);
    }
    ClientConfig c = valid_config();
    // Replaces the fixture's whole transport section, so the defaults of TransportConfig for
    // padding, alpn and connections must themselves pass the checks that run before the profile.
    c.transport = t;
    EXPECT_EQ(check_error(c), k.mode ? "passes" : k.error);
  }
}

// Tries values at the edges of the ranges, looking only at whether the check passes, as the texts
// are covered above. Both ends of 1 to 4 connections are allowed, as are a budget of 50 and an
// interval of 100.
TEST(ConfigChecks, RangeBoundaries) {
  struct Case {
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(ClientConfig&);
    bool passes;
  };
  const Case cases[] = {
      {[](ClientConfig& c) { c.transport.padding.budget_percent = 50; }, true},
      {[](ClientConfig& c) { c.transport.padding.budget_percent = 51; }, false},
      {[](ClientConfig& c) { c.transport.connections = 0; }, false},
      {[](ClientConfig& c) { c.transport.connections = 1; }, true},
      {[](ClientConfig& c) { c.transport.connections = 4; }, true},
      {[](ClientConfig& c) { c.transport.connections = 5; }, false},
      {[](ClientConfig& c) { c.health.probe_interval_ms = 99; }, false},
      {[](ClientConfig& c) { c.health.probe_interval_ms = 100; }, true},
      {[](ClientConfig& c) { c.transport.alpn = {"h2"}; }, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // A fresh configuration for every case keeps an earlier change from deciding a later result.
    ClientConfig c = valid_config();
    cases[i].change(c);
    EXPECT_EQ(check_client_config(c).has_value(), cases[i].passes) << "case " << i;
  }
}

// Two prefixes tell the stages apart: "reading" when the content could not be obtained as text,
// "in" when the text was obtained but its content is wrong.
TEST(ConfigLoad, FileFaultsCarryThePath) {
  TempDir dir;
  auto missing = dir.path() / "absent.toml";
  auto r = load_client_config(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "reading " + missing.string() + ": No such file or directory");

  // The byte 0xff never occurs in valid UTF-8. The escape ends at the backslash that follows; a
  // hex digit there would be taken as part of it.
  auto bad_utf8 = dir.write("bad.toml", "[interface]\nname = \"\xff\"\n");
  r = load_client_config(bad_utf8);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "reading " + bad_utf8.string() + ": the file is not valid UTF-8");

  // The table header is never closed, which is a syntax fault on the first line.
  auto syntax = dir.write("syntax.toml", "[interface\n");
  r = load_client_config(syntax);
  ASSERT_FALSE(r);
  // The path is the outermost entry of the error chain. The parser's own wording is not compared,
  // only the type of the root cause and its line.
  EXPECT_EQ(r.error().chain().front(), "in " + syntax.string());
  const auto* fault = r.error().root_as<ConfigReadError>();
  ASSERT_NE(fault, nullptr);
  ASSERT_TRUE(fault->position);
  EXPECT_EQ(fault->position->line, 1u);

  // A directory exists but cannot be read as a file, and the system's reason is passed on in the
  // same form as for a missing file.
  r = load_client_config(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "reading " + dir.path().string() + ": Is a directory");
}

}  // namespace
}  // namespace qel::client

// Reading the client configuration file: tables, defaults, value forms and
// the exact reading-fault texts with their positions.

#include <gtest/gtest.h>

#include <string>

#include "config_support.hpp"
#include "qel-client/config/client_config.hpp"
#include "qel-client/config/load.hpp"

namespace qel::client {
namespace {

using testing::config_fixture;
using testing::kTestKey;

std::string interface_table(std::string_view extra = "") {
  return "[interface]\naddress = \"10.7.0.2/32\"\nprivate_key = \"" + std::string(kTestKey) + "\"\n" +
         std::string(extra) + "\n";
}
std::string peer_table(std::string_view extra = "") {
  return "[peer]\nserver_name = \"node.example.net\"\nallowed_ips = [\"0.0.0.0/0\"]\n" + std::string(extra) + "\n";
}

Result<ClientConfig> read(std::string_view text) {
  auto doc = toml::parse(text);
  return ClientConfig::deserialize(doc);
}

TEST(ConfigFile, MinimalFileTakesEveryDefault) {
  auto c = load_client_config(config_fixture("minimal.toml"));
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->interface.name, "qel0");
  EXPECT_EQ(c->interface.address, OneOrMany::one(*IpNetwork::parse("10.7.0.2/32")));
  EXPECT_TRUE(c->interface.mtu.is_auto());
  EXPECT_TRUE(c->interface.dns.empty());
  EXPECT_EQ(c->interface.private_key, std::string(kTestKey));
  EXPECT_FALSE(c->interface.private_key_file);
  EXPECT_EQ(c->peer.server_name, "node.example.net");
  EXPECT_EQ(c->peer.server_port, 443);
  EXPECT_FALSE(c->peer.endpoint);
  EXPECT_FALSE(c->peer.server_public_key);
  EXPECT_FALSE(c->peer.ca_file);
  EXPECT_EQ(c->peer.allowed_ips, std::vector{*IpNetwork::parse("0.0.0.0/0")});
  EXPECT_TRUE(c->peer.excluded_ips.empty());
  EXPECT_TRUE(c->peer.blocked_ips.empty());

  const TransportConfig& t = c->transport;
  EXPECT_EQ(t.profile, TransportProfile::Auto);
  EXPECT_TRUE(t.quic);
  EXPECT_TRUE(t.tls_tcp);
  EXPECT_TRUE(t.split);
  EXPECT_EQ(t.alpn, std::vector<std::string>{"h3"});
  EXPECT_EQ(t.idle_timeout_ms, 30000u);
  EXPECT_EQ(t.congestion, CongestionControl::Bbr);
  EXPECT_TRUE(t.padding.enabled);
  EXPECT_EQ(t.padding.budget_percent, 8);
  EXPECT_EQ(t.connections, 1u);
  EXPECT_EQ(t, TransportConfig::defaults());

  EXPECT_EQ(c->health.probe_interval_ms, 3000u);
  EXPECT_EQ(c->health.fail_threshold, 3u);
  EXPECT_EQ(c->health.recover_threshold, 5u);
  EXPECT_EQ(c->health.cooldown_ms, 15000u);
  EXPECT_EQ(c->observability.log_level, "info");
  EXPECT_FALSE(c->observability.metrics_listen);
}

TEST(ConfigFile, EveryKeyReadsItsValue) {
  std::string text = R"(
[interface]
name = "tun-test"
address = ["10.0.0.2/24", "2001:db8::2/64"]
mtu = 1400
dns = ["10.0.0.1", "2001:db8::53"]
private_key_file = "/etc/qel/client.key"

[peer]
server_name = "node.example.net"
server_port = 8443
endpoint = "[2001:db8::1]:443"
server_public_key = "pin"
allowed_ips = ["0.0.0.0/0", "::/0", "0.0.0.0/0"]
excluded_ips = ["192.168.7.9/24"]
blocked_ips = ["2001:db8:bad::/48"]

[transport]
profile = "compat"
quic = false
tls_tcp = true
split = false
alpn = ["h3", "h3-29"]
idle_timeout_ms = 45000
congestion = "cubic"
connections = 3
padding = { enabled = false, budget_percent = 20 }

[health]
probe_interval_ms = 1500
fail_threshold = 7
recover_threshold = 9
cooldown_ms = 1

[observability]
log_level = "Debug, whatever"
metrics_listen = "[::1]:9100"
)";
  auto c = read(text);
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->interface.name, "tun-test");
  EXPECT_EQ(c->interface.address,
            OneOrMany::many({*IpNetwork::parse("10.0.0.2/24"), *IpNetwork::parse("2001:db8::2/64")}));
  EXPECT_EQ(c->interface.mtu, MtuSetting::fixed(1400));
  EXPECT_EQ(c->interface.dns, (std::vector{*IpAddr::parse("10.0.0.1"), *IpAddr::parse("2001:db8::53")}));
  EXPECT_EQ(c->interface.private_key_file, std::filesystem::path("/etc/qel/client.key"));
  EXPECT_EQ(c->peer.server_port, 8443);
  EXPECT_EQ(c->peer.endpoint, "[2001:db8::1]:443");
  EXPECT_EQ(c->peer.server_public_key, "pin");
  // Order and duplicates are kept, host bits too.
  EXPECT_EQ(c->peer.allowed_ips.size(), 3u);
  EXPECT_EQ(c->peer.allowed_ips[2], *IpNetwork::parse("0.0.0.0/0"));
  EXPECT_EQ(c->peer.excluded_ips[0].to_string(), "192.168.7.9/24");
  EXPECT_EQ(c->transport.profile, TransportProfile::Compat);
  EXPECT_FALSE(c->transport.quic);
  EXPECT_FALSE(c->transport.split);
  EXPECT_EQ(c->transport.alpn, (std::vector<std::string>{"h3", "h3-29"}));
  EXPECT_EQ(c->transport.idle_timeout_ms, 45000u);
  EXPECT_EQ(c->transport.congestion, CongestionControl::Cubic);
  EXPECT_EQ(c->transport.connections, 3u);
  EXPECT_EQ(c->transport.padding, (PaddingConfig{false, 20}));
  EXPECT_EQ(c->health, (HealthSection{1500, 7, 9, 1}));
  EXPECT_EQ(c->observability.log_level, "Debug, whatever");
  EXPECT_EQ(c->observability.metrics_listen, SocketAddr::parse("[::1]:9100"));
}

TEST(ConfigFile, PartialTablesKeepTheOtherDefaults) {
  auto c = read(interface_table() + peer_table() +
                "[transport]\ncongestion = \"cubic\"\n[transport.padding]\nenabled = false\n"
                "[health]\nprobe_interval_ms = 500\n");
  ASSERT_TRUE(c) << c.error().display();
  TransportConfig expected;
  expected.congestion = CongestionControl::Cubic;
  expected.padding.enabled = false;
  EXPECT_EQ(c->transport, expected);
  EXPECT_EQ(c->transport.padding.budget_percent, 8);
  EXPECT_EQ(c->health, (HealthSection{500, 3, 5, 15000}));
}

TEST(ConfigFile, InlineTablesReadLikeHeaders) {
  auto inline_form = read("interface = { address = \"10.7.0.2/32\", private_key = \"k\" }\n"
                          "peer = { server_name = \"n\", allowed_ips = [\"0.0.0.0/0\"] }\n"
                          "transport = { padding = { budget_percent = 9 } }\n");
  auto header_form = read("[interface]\naddress = \"10.7.0.2/32\"\nprivate_key = \"k\"\n"
                          "[peer]\nserver_name = \"n\"\nallowed_ips = [\"0.0.0.0/0\"]\n"
                          "[transport.padding]\nbudget_percent = 9\n");
  ASSERT_TRUE(inline_form) << inline_form.error().display();
  ASSERT_TRUE(header_form) << header_form.error().display();
  EXPECT_EQ(*inline_form, *header_form);
}

TEST(ConfigFile, AddressForms) {
  auto one = read(peer_table() + "[interface]\naddress = \"10.0.0.2/32\"\n");
  ASSERT_TRUE(one);
  EXPECT_FALSE(one->interface.address.is_list());
  auto empty = read(peer_table() + "[interface]\naddress = []\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->interface.address.is_list());
  EXPECT_TRUE(empty->interface.address.empty());
}

TEST(ConfigFile, MtuForms) {
  struct Case {
    std::string value;
    std::optional<MtuSetting> expected;
  };
  const Case cases[] = {
      {"1400", MtuSetting::fixed(1400)}, {"\"AUTO\"", MtuSetting::automatic()}, {"\"auto\"", MtuSetting::automatic()},
      {"\"Auto\"", MtuSetting::automatic()}, {"0", MtuSetting::fixed(0)}, {"65535", MtuSetting::fixed(65535)},
  };
  for (const auto& c : cases) {
    auto r = read(peer_table() + interface_table("mtu = " + c.value + "\n"));
    ASSERT_TRUE(r) << c.value << ": " << r.error().display();
    EXPECT_EQ(r->interface.mtu, *c.expected) << c.value;
  }
}

struct FaultCase {
  std::string name;
  std::string text;
  std::string message;
  std::uint32_t line;
  std::uint32_t column;
};

void expect_fault(const FaultCase& c) {
  auto r = read(c.text);
  ASSERT_FALSE(r) << c.name;
  const auto* fault = r.error().root_as<ConfigReadError>();
  ASSERT_NE(fault, nullptr) << c.name << ": " << r.error().display();
  EXPECT_EQ(fault->message, c.message) << c.name;
  if (c.line == 0) return;
  ASSERT_TRUE(fault->position) << c.name;
  EXPECT_EQ(fault->position->line, c.line) << c.name;
  EXPECT_EQ(fault->position->column, c.column) << c.name;
  EXPECT_EQ(r.error().display(), fmt::format("{} at line {} column {}", c.message, c.line, c.column)) << c.name;
}

TEST(ConfigFile, ReadingFaults) {
  // Each helper table is three lines and a blank one: the table after it
  // starts on line 5.
  const std::string i = interface_table();
  const std::string p = peer_table();
  const FaultCase cases[] = {
      {"no peer", i, "missing field `peer`", 0, 0},
      {"no interface, no peer", "", "missing field `interface`", 0, 0},
      {"no interface", p, "missing field `interface`", 0, 0},
      {"no address", p + "[interface]\nname = \"x\"\n", "missing field `address`", 5, 1},
      {"no server_name nor allowed_ips", i + "[peer]\nserver_port = 1\n", "missing field `server_name`", 5, 1},
      {"no allowed_ips", i + "[peer]\nserver_name = \"n\"\n", "missing field `allowed_ips`", 5, 1},
      {"address without prefix", p + "[interface]\naddress = \"10.0.0.2\"\n",
       "data did not match any variant of untagged enum OneOrMany", 6, 11},
      {"address list with a bad entry", p + "[interface]\naddress = [\"10.0.0.2/32\", \"x\"]\n",
       "data did not match any variant of untagged enum OneOrMany", 6, 11},
      {"address number", p + "[interface]\naddress = 5\n", "data did not match any variant of untagged enum OneOrMany",
       6, 11},
      {"dns as one string", p + interface_table("dns = \"10.0.0.1\""),
       "invalid type: string \"10.0.0.1\", expected a sequence", 8, 7},
      {"alpn as one string", i + p + "[transport]\nalpn = \"h3\"\n", "invalid type: string \"h3\", expected a sequence",
       10, 8},
      {"allowed_ips as one string", i + "[peer]\nserver_name = \"n\"\nallowed_ips = \"0.0.0.0/0\"\n",
       "invalid type: string \"0.0.0.0/0\", expected a sequence", 7, 15},
      {"mtu as a string number", p + interface_table("mtu = \"1400\""),
       "invalid mtu `1400`: expected \"auto\" or a number", 8, 7},
      {"mtu too large", p + interface_table("mtu = 70000"), "data did not match any variant of untagged enum Raw", 8, 7},
      {"mtu negative", p + interface_table("mtu = -1"), "data did not match any variant of untagged enum Raw", 8, 7},
      {"mtu float", p + interface_table("mtu = 1400.0"), "data did not match any variant of untagged enum Raw", 8, 7},
      {"mtu boolean", p + interface_table("mtu = true"), "data did not match any variant of untagged enum Raw", 8, 7},
      {"profile case", i + p + "[transport]\nprofile = \"Fast\"\n",
       "unknown variant `Fast`, expected one of `auto`, `fast`, `compat`, `split`", 10, 11},
      {"congestion case", i + p + "[transport]\ncongestion = \"BBR\"\n",
       "unknown variant `BBR`, expected `bbr` or `cubic`", 10, 14},
      {"budget out of u8", i + p + "[transport.padding]\nbudget_percent = 300\n",
       "invalid value: integer `300`, expected u8", 10, 18},
      {"port out of u16", i + "[peer]\nserver_port = 70000\n", "invalid value: integer `70000`, expected u16", 6, 15},
      {"negative threshold", i + p + "[health]\nfail_threshold = -1\n", "invalid value: integer `-1`, expected u32", 10,
       18},
      {"negative connections", i + p + "[transport]\nconnections = -1\n",
       "invalid value: integer `-1`, expected usize", 10, 15},
      {"float for an integer key", i + p + "[transport]\nidle_timeout_ms = 1.5\n",
       "invalid type: floating point `1.5`, expected u64", 10, 19},
      {"string for a boolean", i + p + "[transport]\nquic = \"yes\"\n",
       "invalid type: string \"yes\", expected a boolean", 10, 8},
      {"metrics_listen host name", i + p + "[observability]\nmetrics_listen = \"localhost:9100\"\n",
       "invalid socket address syntax", 10, 18},
      {"dns with a prefix", p + interface_table("dns = [\"10.0.0.1/32\"]"), "invalid IP address syntax", 8, 8},
      {"excluded without prefix",
       i + "[peer]\nserver_name = \"n\"\nallowed_ips = []\nexcluded_ips = [\"10.0.0.0\"]\n",
       "invalid IP address syntax", 8, 17},
      {"interface not a table", "interface = 5\n", "invalid type: integer `5`, expected struct InterfaceConfig", 1, 13},
      {"peer as an array of tables", i + "[[peer]]\nserver_name = \"n\"\n",
       "invalid type: sequence, expected struct PeerConfig", 5, 1},
      {"padding not a table", i + p + "[transport]\npadding = true\n",
       "invalid type: boolean `true`, expected struct PaddingConfig", 10, 11},
      {"health not a table", "health = \"x\"\n", "invalid type: string \"x\", expected struct HealthSection", 1, 10},
  };
  for (const auto& c : cases) expect_fault(c);
}

TEST(ConfigFile, FirstFaultInFileOrderWins) {
  // toml++ keeps keys sorted by name; the reader must still go by position.
  FaultCase within_table{"unknown key before a bad port",
                         interface_table() + "[peer]\nzzz = 1\nserver_port = 70000\n",
                         "unknown field `zzz`, expected one of `server_name`, `server_port`, `endpoint`, "
                         "`server_public_key`, `ca_file`, `allowed_ips`, `excluded_ips`, `blocked_ips`",
                         6, 1};
  expect_fault(within_table);
  FaultCase bad_port_first{"bad port before an unknown key", interface_table() + "[peer]\nserver_port = 70000\naaa = 1\n",
                           "invalid value: integer `70000`, expected u16", 6, 15};
  expect_fault(bad_port_first);
  FaultCase tables{"peer table before interface table",
                   "[peer]\nserver_name = 5\n[interface]\nbogus = 1\n",
                   "invalid type: integer `5`, expected a string", 2, 15};
  expect_fault(tables);
  // A table missing its required key fails before a later table is read.
  FaultCase missing_first{"missing field before a later unknown key",
                          "[interface]\nname = \"x\"\n[peer]\nbogus = 1\n", "missing field `address`", 1, 1};
  expect_fault(missing_first);
}

TEST(ConfigFile, UnknownKeyInEveryTable) {
  struct Case {
    std::string file;
    std::string message;
    std::uint32_t line;
  };
  const Case cases[] = {
      {"unknown_top.toml",
       "unknown field `metrics`, expected one of `interface`, `peer`, `transport`, `health`, `observability`", 9},
      {"unknown_interface.toml",
       "unknown field `mtu_auto`, expected one of `name`, `address`, `mtu`, `dns`, `private_key`, `private_key_file`", 4},
      {"unknown_peer.toml",
       "unknown field `timeout`, expected one of `server_name`, `server_port`, `endpoint`, `server_public_key`, "
       "`ca_file`, `allowed_ips`, `excluded_ips`, `blocked_ips`",
       8},
      {"unknown_transport.toml",
       "unknown field `protocol`, expected one of `profile`, `quic`, `tls_tcp`, `split`, `alpn`, `idle_timeout_ms`, "
       "`congestion`, `padding`, `connections`",
       10},
      {"unknown_padding.toml", "unknown field `budget`, expected `enabled` or `budget_percent`", 11},
      {"unknown_health.toml",
       "unknown field `cooldown`, expected one of `probe_interval_ms`, `fail_threshold`, `recover_threshold`, "
       "`cooldown_ms`",
       10},
      {"unknown_observability.toml", "unknown field `level`, expected `log_level` or `metrics_listen`", 10},
  };
  for (const auto& c : cases) {
    auto path = config_fixture(c.file);
    auto r = load_client_config(path);
    ASSERT_FALSE(r) << c.file;
    const auto* fault = r.error().root_as<ConfigReadError>();
    ASSERT_NE(fault, nullptr) << c.file << ": " << r.error().display();
    EXPECT_EQ(fault->message, c.message) << c.file;
    ASSERT_TRUE(fault->position) << c.file;
    EXPECT_EQ(fault->position->line, c.line) << c.file;
    EXPECT_EQ(r.error().chain().front(), "in " + path.string()) << c.file;
  }
}

TEST(ConfigFile, KeptKeysChangeNothingElse) {
  auto a = read(interface_table() + peer_table() + "[transport]\nsplit = false\n[health]\ncooldown_ms = 1\n");
  auto b = read(interface_table() + peer_table());
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_FALSE(a->transport.split);
  EXPECT_EQ(a->health.cooldown_ms, 1u);
  a->transport.split = true;
  a->health.cooldown_ms = 15000;
  EXPECT_EQ(*a, *b);
}

TEST(ConfigFile, MetricsListenForms) {
  for (std::string_view ok : {"127.0.0.1:9100", "[::1]:9100"}) {
    auto r = read(interface_table() + peer_table() + "[observability]\nmetrics_listen = \"" + std::string(ok) + "\"\n");
    ASSERT_TRUE(r) << ok;
    EXPECT_EQ(r->observability.metrics_listen, SocketAddr::parse(ok));
  }
}

}  // namespace
}  // namespace qel::client

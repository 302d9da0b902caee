// `run` and `connect` end to end, as root: the test node in one network
// namespace, qel-client in another, joined by a veth pair; a ping crosses
// the tunnel and Ctrl-C ends the program with exit code 0.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "node_pair.hpp"
#include "qel-core/base64.hpp"
#include "qel-core/control.hpp"
#include "qel-core/identity.hpp"
#include "qel-core/ip.hpp"

namespace qel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* kNodeOuter = NodePair::kNodeOuter;
constexpr const char* kNodeInner = NodePair::kNodeInner;
constexpr const char* kClientInner = NodePair::kClientInner;
constexpr std::uint16_t kNodePort = NodePair::kNodePort;

class Folder {
 public:
  explicit Folder(std::string name)
      : path_(fs::temp_directory_path() / fmt::format("qel-cli-e2e-{}-{}", ::getpid(), name)) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~Folder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class TunnelCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    QEL_REQUIRE_TUN();
    auto pair = NodePair::start(node_args());
    ASSERT_TRUE(pair) << pair.error().display();
    pair_ = std::move(*pair);
  }

  virtual std::vector<std::string> node_args() const { return {}; }

  ProgramOptions client_env() const {
    ProgramOptions o;
    o.env.push_back("STATE_DIRECTORY=" + service_state_.path().string());
    return o;
  }
  std::unique_ptr<RunningProgram> start_client(std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/sbin/ip", "netns", "exec", pair_->client_ns().name(), client_program()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunningProgram::start(argv, client_env());
  }
  bool ping_through() {
    for (int i = 0; i < 20; ++i) {
      auto r = run_program({"/usr/sbin/ip", "netns", "exec", pair_->client_ns().name(), "/usr/bin/ping", "-c", "1", "-W",
                            "1", kNodeInner});
      if (r.code == 0) return true;
    }
    return false;
  }
  std::string link() const { return pair_->link(); }
  // A `run` configuration for the node with a fresh key: `address` is the
  // TOML value of interface.address, `more` goes on after peer.allowed_ips.
  fs::path write_run_config(const Folder& folder, const std::string& address, std::string_view more,
                            std::string_view allowed = "[\"198.51.100.0/24\"]") const {
    auto identity = core::Identity::generate();
    if (!identity) throw std::runtime_error(identity.error().display());
    const auto config = folder.path() / "client.toml";
    std::ofstream(config) << fmt::format(
        "[interface]\nname = \"qelrun0\"\naddress = {}\nprivate_key = \"{}\"\n"
        "[peer]\nserver_name = \"qel-test-node\"\nendpoint = \"{}:{}\"\nserver_public_key = \"{}\"\n"
        "allowed_ips = {}\n{}",
        address, identity->to_base64(), kNodeOuter, kNodePort, pair_->pin(), allowed, more);
    return config;
  }

  std::unique_ptr<NodePair> pair_;
  Folder service_state_{"service"};
};

TEST_F(TunnelCommands, ConnectEnrollsCachesAndCarriesTrafficUntilCtrlC) {
  Folder state("connect");
  auto first = start_client({"connect", link(), "--state-dir", state.path().string()});
  ASSERT_TRUE(first->wait_for_err("tunnel starting", 20s)) << first->err();
  EXPECT_TRUE(ping_through()) << first->err();
  first->signal(SIGINT);
  auto ended = first->finish(15s);
  EXPECT_EQ(ended.code, 0) << ended.err;
  EXPECT_THAT(ended.err, HasSubstr("configuration received from the server"));
  EXPECT_THAT(ended.err, HasSubstr("shutdown requested"));
  EXPECT_TRUE(fs::exists(state.path() / "identity.key"));
  EXPECT_TRUE(fs::exists(state.path() / "enrollment.toml"));

  // The second run starts from the cache: no enrollment exchange.
  auto second = start_client({"connect", link(), "--state-dir", state.path().string()});
  ASSERT_TRUE(second->wait_for_err("tunnel starting", 20s)) << second->err();
  EXPECT_TRUE(ping_through()) << second->err();
  second->signal(SIGINT);
  auto again = second->finish(15s);
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_THAT(again.err, ::testing::Not(HasSubstr("configuration received from the server")));
}

TEST_F(TunnelCommands, RunFromAConfigurationFileCarriesTrafficUntilCtrlC) {
  Folder state("run");
  const auto config = write_run_config(state, fmt::format("\"{}/32\"", kClientInner),
                                       "[observability]\nmetrics_listen = \"127.0.0.1:0\"\n");
  auto client = start_client({"run", "-c", config.string()});
  ASSERT_TRUE(client->wait_for_err("tunnel starting", 20s)) << client->err();
  EXPECT_THAT(client->err(), HasSubstr("metrics exporter started"));
  EXPECT_TRUE(ping_through()) << client->err();
  client->signal(SIGINT);
  auto ended = client->finish(15s);
  EXPECT_EQ(ended.code, 0) << ended.err;
  EXPECT_THAT(ended.err, HasSubstr("shutdown requested"));
}

// A configuration whose own addresses hold IPv6 asks the device for no
// further IPv6 address, and the networks it blocks still go into the
// tunnel: global IPv6 neither takes the physical IPv6 route nor passes the
// kill switch as an outside network.
TEST_F(TunnelCommands, RunWithAnIpv6AddressKeepsBlockedNetworksInTheTunnel) {
  const NetNs& client = pair_->client_ns();
  const NetNs& node = pair_->node_ns();
  // A physical IPv6 path to a global address behind the node's namespace.
  ASSERT_TRUE(node.ip({"addr", "add", "2001:db8:1::1/64", "dev", "qeln0", "nodad"}));
  ASSERT_TRUE(node.ip({"addr", "add", "2001:db8:ffff::1/128", "dev", "lo"}));
  ASSERT_TRUE(client.ip({"addr", "add", "2001:db8:1::2/64", "dev", "qelc0", "nodad"}));
  ASSERT_TRUE(client.ip({"-6", "route", "add", "default", "via", "2001:db8:1::1"}));
  const auto ping6 = [&] {
    return run_program({"/usr/sbin/ip", "netns", "exec", client.name(), "/usr/bin/ping", "-6", "-c", "2", "-W", "1",
                        "2001:db8:ffff::1"});
  };
  ASSERT_EQ(ping6().code, 0) << "no IPv6 path before the tunnel";

  Folder state("run-v6");
  const auto config = write_run_config(state, fmt::format("[\"{}/32\", \"2001:db8:7165::2/128\"]", kClientInner),
                                       "blocked_ips = [\"2000::/3\"]\n");
  auto run = start_client({"run", "-c", config.string(), "--kill-switch"});
  ASSERT_TRUE(run->wait_for_err("the kill switch holds the network in the system firewall", 30s)) << run->err();
  EXPECT_TRUE(ping_through()) << run->err();

  auto device = client.ip({"addr", "show", "dev", "qelrun0"});
  ASSERT_TRUE(device);
  EXPECT_THAT(*device, HasSubstr("inet6 2001:db8:7165::2/128"));
  EXPECT_THAT(*device, ::testing::Not(HasSubstr("fd7a:")));
  auto route = client.ip({"-6", "route", "get", "2001:db8:ffff::1"});
  ASSERT_TRUE(route) << route.error().display();
  EXPECT_THAT(*route, HasSubstr("dev qelrun0"));
  auto ruleset = client.exec("nft", {"list", "ruleset"});
  ASSERT_TRUE(ruleset);
  EXPECT_THAT(*ruleset, HasSubstr("qelrun0"));
  EXPECT_THAT(*ruleset, ::testing::Not(HasSubstr("2000::/3"))) << "global IPv6 is let past as an outside network";
  EXPECT_NE(ping6().code, 0) << "global IPv6 went around the tunnel";

  run->signal(SIGINT);
  auto ended = run->finish(15s);
  EXPECT_EQ(ended.code, 0) << ended.err;
  auto left = client.ip({"-6", "route", "show", "table", "all"});
  ASSERT_TRUE(left);
  EXPECT_THAT(*left, ::testing::Not(HasSubstr("qelrun0")));
  EXPECT_EQ(ping6().code, 0) << "the kill switch kept holding after the run";
}

// Whether a rule of the ruleset names an IPv4 network or address that holds
// `address`: a rule that could let it past.
bool ruleset_names(const std::string& ruleset, const IpAddr& address) {
  static const std::regex ipv4(R"((\d+\.\d+\.\d+\.\d+(/\d+)?))");
  for (auto it = std::sregex_iterator(ruleset.begin(), ruleset.end(), ipv4); it != std::sregex_iterator(); ++it) {
    auto network = IpNetwork::parse_or_host((*it)[1].str());
    if (network && network->contains(address)) return true;
  }
  return false;
}

// On a host without IPv6 the device takes no IPv6 address: the IPv6
// blocked network is dropped with a warning, the IPv4 one still goes into
// the tunnel, is refused there and stays behind the kill switch.
TEST_F(TunnelCommands, RunWithoutIpv6KeepsTheIpv4BlockedNetworkInTheTunnel) {
  const NetNs& client = pair_->client_ns();
  const NetNs& node = pair_->node_ns();
  for (const char* key : {"net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"})
    ASSERT_TRUE(client.exec("sysctl", {"-q", "-w", key}));
  // A physical path to the blocked network, behind the node's namespace.
  ASSERT_TRUE(node.ip({"addr", "add", "203.0.113.1/32", "dev", "lo"}));
  ASSERT_TRUE(client.ip({"route", "add", "default", "via", kNodeOuter}));
  const auto blocked = *IpAddr::parse("203.0.113.1");
  // The tunnel's route, or around the tunnel by the physical device.
  const auto ping_blocked = [&](bool around) {
    std::vector<std::string> argv{"/usr/sbin/ip", "netns", "exec", client.name(), "/usr/bin/ping", "-c", "2", "-W", "1"};
    if (around) argv.insert(argv.end(), {"-I", "qelc0"});
    argv.push_back(blocked.to_string());
    return run_program(argv).code;
  };
  ASSERT_EQ(ping_blocked(false), 0) << "no path to the blocked network before the tunnel";

  Folder state("run-no-v6");
  const auto config = write_run_config(state, fmt::format("\"{}/32\"", kClientInner),
                                       "blocked_ips = [\"203.0.113.0/24\", \"2001:db8:77::/48\"]\n");
  auto run = start_client({"run", "-c", config.string(), "--kill-switch"});
  ASSERT_TRUE(run->wait_for_err("the kill switch holds the network in the system firewall", 30s)) << run->err();
  EXPECT_TRUE(ping_through()) << run->err();

  auto device = client.ip({"addr", "show", "dev", "qelrun0"});
  ASSERT_TRUE(device);
  EXPECT_THAT(*device, ::testing::Not(HasSubstr("inet6")));
  auto tunnel_routes = client.ip({"route", "show", "dev", "qelrun0"});
  ASSERT_TRUE(tunnel_routes);
  EXPECT_THAT(*tunnel_routes, HasSubstr("203.0.113.0/24"));
  auto route = client.ip({"route", "get", blocked.to_string()});
  ASSERT_TRUE(route) << route.error().display();
  EXPECT_THAT(*route, HasSubstr("dev qelrun0"));
  auto ruleset = client.exec("nft", {"list", "ruleset"});
  ASSERT_TRUE(ruleset);
  EXPECT_THAT(*ruleset, HasSubstr("qelrun0"));
  EXPECT_FALSE(ruleset_names(*ruleset, blocked)) << "the blocked network is let past as an outside network\n"
                                                 << *ruleset;
  EXPECT_NE(ping_blocked(false), 0) << "the tunnel carried the blocked network";
  EXPECT_NE(ping_blocked(true), 0) << "the blocked network went around the tunnel";

  run->signal(SIGINT);
  auto ended = run->finish(15s);
  EXPECT_EQ(ended.code, 0) << ended.err;
  EXPECT_THAT(ended.err, HasSubstr("the tunnel device takes no IPv6 address; IPv6 is left alone"));
  EXPECT_THAT(ended.err, ::testing::Not(HasSubstr("2001:db8:77::"))) << "the IPv6 blocked network was kept";
  auto left = client.ip({"route", "show", "table", "all"});
  ASSERT_TRUE(left);
  EXPECT_THAT(*left, ::testing::Not(HasSubstr("qelrun0")));
  EXPECT_EQ(ping_blocked(false), 0) << "the kill switch kept holding after the run";
}

// A node's ROUTE under the networks the configuration lists: what the
// tunnel device carries afterwards and whether a listed network is reached
// through it. A node that carries everything pushes a wider route than
// allowed_ips; the listed networks stay in the tunnel.
class PushedRouteCommands : public TunnelCommands {
 protected:
  // Each row starts its own node.
  void SetUp() override { QEL_REQUIRE_TUN(); }
};

// The routes the run put on the tunnel device, in network form; the
// kernel's own routes for the device's addresses left out.
std::set<std::string> device_routes(const NetNs& ns) {
  std::set<std::string> out;
  for (const char* family : {"-4", "-6"}) {
    auto shown = ns.ip({family, "route", "show", "dev", "qelrun0"});
    if (!shown) continue;
    std::istringstream lines(*shown);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line.find("proto kernel") != std::string::npos) continue;
      auto network = IpNetwork::parse_or_host(line.substr(0, line.find(' ')));
      out.insert(network ? network->to_string() : line);
    }
  }
  return out;
}

TEST_F(PushedRouteCommands, TheTunnelCarriesThePartOfEachPushInsideTheListedNetworks) {
  constexpr const char* kListed = R"(["198.51.100.0/25", "203.0.113.0/24", "2001:db8:7165::/64"])";
  constexpr const char* kNodeInner6 = "2001:db8:7165::1";
  const std::set<std::string> listed{"198.51.100.0/25", "203.0.113.0/24", "2001:db8:7165::/64"};
  struct Case {
    const char* op;
    std::vector<std::string> pushed;
    std::set<std::string> routes;
    bool v4, v6;  // a listed network of the family is reached through the tunnel
    bool warned;  // a pushed prefix kept nothing
  };
  const Case cases[] = {
      {"replace", {"0.0.0.0/0", "::/0"}, listed, true, true, false},
      {"replace", {"198.51.100.0/26", "2001:db8:7165::/80"}, {"198.51.100.0/26", "2001:db8:7165::/80"}, true, true, false},
      {"replace", {"198.51.100.0/25", "2001:db8:7165::/64"}, {"198.51.100.0/25", "2001:db8:7165::/64"}, true, true, false},
      {"replace", {"198.51.100.128/25", "2001:db8:ffff::/48"}, {}, false, false, true},
      {"replace", {"0.0.0.0/0"}, {"198.51.100.0/25", "203.0.113.0/24"}, true, false, false},
      {"add", {"0.0.0.0/0", "::/0"}, listed, true, true, false},
      {"add",
       {"198.51.100.0/26", "2001:db8:7165::/80"},
       {"198.51.100.0/25", "198.51.100.0/26", "203.0.113.0/24", "2001:db8:7165::/64", "2001:db8:7165::/80"},
       true,
       true,
       false},
      {"add", {"198.51.100.128/25"}, listed, true, true, true},
      {"remove", {"0.0.0.0/0"}, {"2001:db8:7165::/64"}, false, true, false},
      {"remove", {"::/0"}, {"198.51.100.0/25", "203.0.113.0/24"}, true, false, false},
      {"remove", {"198.51.100.0/25"}, {"203.0.113.0/24", "2001:db8:7165::/64"}, false, true, false},
      {"remove", {"198.51.100.0/26", "198.51.100.128/25"}, listed, true, true, true},
  };
  for (const auto& c : cases) {
    const std::string row = fmt::format("{} {}", c.op, fmt::join(c.pushed, " "));
    SCOPED_TRACE(row);
    pair_.reset();
    // The DNS message comes after the ROUTE, so its log line tells that
    // the route plan is applied.
    auto pair = NodePair::start({"--tun-address", std::string(kNodeInner6) + "/64", "--route-op", c.op, "--dns",
                                 "198.51.100.53"},
                                c.pushed);
    ASSERT_TRUE(pair) << pair.error().display();
    pair_ = std::move(*pair);
    const NetNs& client = pair_->client_ns();

    Folder state("pushed-routes");
    const auto config =
        write_run_config(state, fmt::format("[\"{}/32\", \"2001:db8:7165::2/128\"]", kClientInner), "", kListed);
    auto run = start_client({"run", "-c", config.string()});
    ASSERT_TRUE(run->wait_for_err("the server names its resolver", 30s)) << run->err();
    EXPECT_EQ(device_routes(client), c.routes) << run->err();

    const auto ping = [&](const char* family, const char* target, int tries) {
      for (int i = 0; i < tries; ++i)
        if (run_program({"/usr/sbin/ip", "netns", "exec", client.name(), "/usr/bin/ping", family, "-c", "1", "-W", "1",
                         target})
                .code == 0)
          return true;
      return false;
    };
    EXPECT_EQ(ping("-4", kNodeInner, c.v4 ? 20 : 1), c.v4) << run->err();
    EXPECT_EQ(ping("-6", kNodeInner6, c.v6 ? 20 : 1), c.v6) << run->err();
    EXPECT_EQ(run->err().find("ignoring pushed route outside allowed_ips") != std::string::npos, c.warned)
        << run->err();

    run->signal(SIGINT);
    auto ended = run->finish(15s);
    EXPECT_EQ(ended.code, 0) << ended.err;
  }
}

// A node whose HELLO offers the two preference bits (0x20, 0x40): each
// session then tells it the run's preferences in PREFS.
class PreferenceCommands : public TunnelCommands {
 protected:
  std::vector<std::string> node_args() const override {
    return {"--features", std::to_string(core::kFeaturesBase | core::kFeatureFastAuth | core::kFeaturePrefsMask)};
  }
};

TEST_F(PreferenceCommands, AdblockAndPortForwardReachTheNodeInPrefs) {
  Folder state("prefs");
  struct Case {
    std::vector<std::string> flags;
    std::string prefs;  // the value the node receives
  } cases[] = {
      {{}, "0"},
      {{"--adblock"}, "1"},
      {{"--port-forward"}, "2"},
      {{"--adblock", "--port-forward"}, "3"},
  };
  const std::string prefix = "received PREFS ";
  for (const auto& c : cases) {
    const auto seen = pair_->node().out_lines_after(prefix).size();
    std::vector<std::string> args{"connect", link(), "--state-dir", state.path().string()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto client = start_client(args);
    EXPECT_TRUE(pair_->node().wait_for_out_lines(prefix, seen + 1, 20s))
        << "no PREFS with " << ::testing::PrintToString(c.flags) << "\n" << client->err();
    client->signal(SIGINT);
    auto ended = client->finish(15s);
    EXPECT_EQ(ended.code, 0) << ended.err;
    const auto lines = pair_->node().out_lines_after(prefix);
    for (std::size_t i = seen; i < lines.size(); ++i)
      EXPECT_EQ(lines[i], c.prefs) << ::testing::PrintToString(c.flags);
  }
}

}  // namespace
}  // namespace qel::test

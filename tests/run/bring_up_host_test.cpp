// A tunnel brought up on a real host (namespaces, as root) and stopped at
// each step in turn, or failed by the node: every time the client namespace
// is left as it was (routes, addresses, nft ruleset, name servers). The
// node takes TLS only, so the auto mode's race decides for TLS.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "qel-client/device/tunnel_facts.hpp"
#include "qel-client/run/bring_up.hpp"
#include "qel-client/system/route_plan.hpp"
#include "run_host_fixture.hpp"

namespace qel::client::test {
namespace {

// Where the run is stopped: after a bring-up step, once connected, or
// never (the node refuses the device and the session fails).
struct StopCase {
  std::string name;
  std::optional<BringUpStep> after;
  bool at_connected = false;
  bool node_refuses = false;
  bool kill_switch_held = false;  // the firewall holds the network before the run
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class BringUpStops : public RunHostFixture, public ::testing::WithParamInterface<StopCase> {};

TEST_P(BringUpStops, HostIsLeftAsItWas) {
  const StopCase& c = GetParam();
  testnode::ConnectionScript refusing;
  refusing.session.known_keys = std::vector<core::PublicKey>{};
  start_node(c.node_refuses ? std::vector<testnode::ConnectionScript>{refusing} : std::vector<testnode::ConnectionScript>{});

  client_ns_->run_inside([&] {
    LoopThread loop;
    RunHost host = make_host(loop.io().get_executor());
    if (c.kill_switch_held) {
      records::Allow node_only;
      node_only.endpoints = {node_address()};
      ASSERT_TRUE(kill_switch_->engage(node_only));
    }
    const HostState before = host_state();

    core::CancelToken stop;
    if (c.after) host.after_step = [&](BringUpStep step) {
      if (step == *c.after) stop.cancel();
    };
    records::StatusTx status;
    EnrollmentCache grant{{net("198.51.100.2/32")}, {net("0.0.0.0/0")}, 0};
    TunnelTarget target{"localhost", node_certificates().leaf_spki_sha256()};
    ConnectionOptions options;  // full tunnel, auto transport
    auto settings =
        tunnel_config_from_admission(target, node_address(), device(), transport::TransportOptions{}, options, grant, status);
    TunnelRequest request(std::move(settings));
    request.addresses = grant.addresses;
    request.stop = stop;
    request.adapter_name = "qelrun0";

    std::optional<records::TransportKind> connected_over;
    std::optional<HostState> while_up;
    std::thread stopper;
    if (c.at_connected) {
      stopper = std::thread([&] {
        auto rx = status.subscribe();
        if (!eventually([&] { return std::holds_alternative<records::phase::Connected>(rx.get().phase); }, 20s)) return;
        connected_over = std::get<records::phase::Connected>(rx.get().phase).transport;
        // The name servers follow the routes a moment later.
        eventually([&] { return host_state().resolv_conf != before.resolv_conf; }, 5s);
        while_up = host_state();
        stop.cancel();
      });
    }
    auto result = loop.run(bring_up_tunnel(host, std::move(request)));
    if (stopper.joinable()) stopper.join();

    if (c.node_refuses) {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().find<records::Rejected>()) << result.error().display();
    } else {
      EXPECT_TRUE(result) << result.error().display();
    }
    if (c.at_connected) {
      ASSERT_TRUE(while_up) << "never connected";
      EXPECT_EQ(connected_over, records::TransportKind::TlsTcp);
      EXPECT_NE(while_up->routes4.find("qelrun0"), std::string::npos) << *while_up;
      EXPECT_NE(while_up->routes4.find(fmt::format("{} via", kNodeOuter)), std::string::npos) << *while_up;
      EXPECT_NE(while_up->resolv_conf, before.resolv_conf);
      if (c.kill_switch_held) {
        EXPECT_NE(while_up->ruleset.find("qelrun0"), std::string::npos) << *while_up;
      }
    }
    EXPECT_EQ(host_state(), before);
    host.pool->stop();
  });
}

INSTANTIATE_TEST_SUITE_P(
    Run, BringUpStops,
    ::testing::Values(StopCase{"after_pin", BringUpStep::Pinned}, StopCase{"after_adapter", BringUpStep::Adapter},
                      StopCase{"after_kill_switch", BringUpStep::KillSwitch},
                      StopCase{"after_watch", BringUpStep::Watch}, StopCase{"connected", std::nullopt, true},
                      StopCase{"connected_kill_switch_held", std::nullopt, true, false, true},
                      StopCase{"after_kill_switch_held", BringUpStep::KillSwitch, false, false, true},
                      StopCase{"node_refuses", std::nullopt, false, true}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

class BringUpWithoutIpv6 : public RunHostFixture {};

// A host with IPv6 turned off refuses the tunnel device's IPv6 address: the
// device is made again without it, the tunnel comes up, and IPv6 is left
// alone (no IPv6 address or route of the tunnel).
TEST_F(BringUpWithoutIpv6, TheDeviceIsMadeAgainWithoutItsIpv6Address) {
  start_node();
  for (const char* key : {"net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"})
    ASSERT_TRUE(client_ns_->exec("sysctl", {"-q", "-w", key}));
  client_ns_->run_inside([&] {
    LoopThread loop;
    RunHost host = make_host(loop.io().get_executor());
    const HostState before = host_state();
    core::CancelToken stop;
    records::StatusTx status;
    EnrollmentCache grant{{net("198.51.100.2/32")}, {net("0.0.0.0/0")}, 0};
    TunnelTarget target{"localhost", node_certificates().leaf_spki_sha256()};
    ConnectionOptions options;  // full tunnel: IPv6 is to be blocked through the device
    auto settings =
        tunnel_config_from_admission(target, node_address(), device(), transport::TransportOptions{}, options, grant, status);
    ASSERT_TRUE(adapter_ipv6(settings, grant.addresses)) << "the device would not be asked for an IPv6 address";
    TunnelRequest request(std::move(settings));
    request.addresses = grant.addresses;
    request.stop = stop;
    request.adapter_name = "qelrun0";

    std::optional<HostState> while_up;
    std::string device_addresses;
    std::thread stopper([&] {
      auto rx = status.subscribe();
      if (!eventually([&] { return std::holds_alternative<records::phase::Connected>(rx.get().phase); }, 20s)) {
        stop.cancel();
        return;
      }
      while_up = host_state();
      device_addresses = text_or_error(client_ns_->ip({"addr", "show", "dev", "qelrun0"}));
      stop.cancel();
    });
    auto result = loop.run(bring_up_tunnel(host, std::move(request)));
    stopper.join();

    EXPECT_TRUE(result) << result.error().display();
    ASSERT_TRUE(while_up) << "never connected";
    EXPECT_NE(device_addresses.find("inet 198.51.100.2/32"), std::string::npos) << device_addresses;
    EXPECT_EQ(device_addresses.find("inet6"), std::string::npos) << device_addresses;
    EXPECT_NE(while_up->routes4.find("qelrun0"), std::string::npos) << *while_up;
    EXPECT_EQ(while_up->routes6.find("qelrun0"), std::string::npos) << *while_up;
    EXPECT_EQ(host_state(), before);
    host.pool->stop();
  });
}

// The real adapters, each kept so that a test sees it closed afterwards;
// or, when told to throw, a creation whose worker ends without an answer.
class KeptAdapters final : public AdapterFactory {
 public:
  KeptAdapters(std::shared_ptr<AdapterFactory> inner, bool throws) : inner_(std::move(inner)), throws_(throws) {}
  Result<AdapterHandle> create_tun(std::string_view name, std::span<const IpNetwork> addresses,
                                   std::uint16_t mtu) override {
    if (throws_) throw std::runtime_error("the driver crashed");
    auto made = inner_->create_tun(name, addresses, mtu);
    std::lock_guard lock(mu_);
    if (made) made_.push_back(*made);
    return made;
  }
  std::vector<AdapterHandle> made() const {
    std::lock_guard lock(mu_);
    return made_;
  }

 private:
  std::shared_ptr<AdapterFactory> inner_;
  bool throws_;
  mutable std::mutex mu_;
  std::vector<AdapterHandle> made_;
};

// Bring-ups that fail before any session, for a full tunnel to `server`:
// no node is needed.
class BringUpFails : public RunHostFixture {
 protected:
  // Runs one bring-up on a host whose adapters go through KeptAdapters and
  // whose commands are recorded.
  Result<void> bring_up(SocketAddr server, std::string adapter_name, bool adapter_throws) {
    LoopThread loop;
    RunHost host = make_host(loop.io().get_executor());
    adapters_ = std::make_shared<KeptAdapters>(host.adapters, adapter_throws);
    host.adapters = adapters_;
    runner_ = std::make_shared<RecordingRunner>(host.runner);
    host.runner = runner_;
    records::StatusTx status;
    EnrollmentCache grant{{net("198.51.100.2/32")}, {net("0.0.0.0/0")}, 0};
    TunnelTarget target{"localhost", node_certificates().leaf_spki_sha256()};
    auto settings = tunnel_config_from_admission(target, server, device(), transport::TransportOptions{},
                                                 ConnectionOptions{}, grant, status);
    TunnelRequest request(std::move(settings));
    request.addresses = grant.addresses;
    request.adapter_name = std::move(adapter_name);
    auto result = loop.run(bring_up_tunnel(host, std::move(request)));
    host.pool->stop();
    return result;
  }

  std::shared_ptr<KeptAdapters> adapters_;
  std::shared_ptr<RecordingRunner> runner_;
};

// No route to the node: the bring-up fails tagged pin_route once the
// adapter has been made, and that adapter is closed again.
TEST_F(BringUpFails, NoRouteToTheNodeFailsThePinAndClosesTheAdapter) {
  ASSERT_TRUE(client_ns_->ip({"route", "del", "default"}));
  client_ns_->run_inside([&] {
    const HostState before = host_state();
    auto result = bring_up(SocketAddr{*IpAddr::parse("203.0.113.1"), 443, 0}, "qelrun0", false);
    ASSERT_FALSE(result);
    const auto* step = result.error().find<records::SetupStep>();
    ASSERT_NE(step, nullptr) << result.error().display();
    EXPECT_EQ(*step, records::SetupStep::PinRoute);
    EXPECT_TRUE(result.error().display().starts_with("pinning the route to the server: ")) << result.error().display();
    const auto made = adapters_->made();
    ASSERT_EQ(made.size(), 1u) << "the adapter was not made";
    EXPECT_TRUE(made.front()->is_closed());
    for (const auto& line : runner_->lines()) EXPECT_FALSE(line.starts_with("ip route replace")) << line;
    EXPECT_EQ(host_state(), before);
  });
}

// The adapter cannot be made while the route to the node was pinned: the
// pin goes again before the error, tagged adapter, is returned.
TEST_F(BringUpFails, AFailedAdapterTakesThePinnedRouteAway) {
  struct Case {
    std::string what;
    std::string adapter_name;
    bool throws;
  };
  const std::vector<Case> cases = {
      // The veth's name: the kernel makes no TUN device of it.
      {"the kernel refuses the device", "qelc0", false},
      {"the worker ends without an answer", "qelrun0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    client_ns_->run_inside([&] {
      const HostState before = host_state();
      auto result = bring_up(SocketAddr{*IpAddr::parse(kNodeOuter), 443, 0}, c.adapter_name, c.throws);
      ASSERT_FALSE(result);
      const auto* step = result.error().find<records::SetupStep>();
      ASSERT_NE(step, nullptr) << result.error().display();
      EXPECT_EQ(*step, records::SetupStep::Adapter);
      EXPECT_TRUE(result.error().display().starts_with(
          "creating the tunnel adapter (run as administrator; wintun.dll must be next to the program): "))
          << result.error().display();
      EXPECT_TRUE(adapters_->made().empty());
      // Pinned, then taken away (the delete before the pin clears a stale one).
      const auto lines = runner_->lines();
      const std::string host_route = fmt::format("{}/32", kNodeOuter);
      const auto added = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.starts_with("ip route replace " + host_route);
      });
      ASSERT_NE(added, lines.end()) << "no route was pinned";
      EXPECT_TRUE(std::any_of(added, lines.end(), [&](const std::string& l) {
        return l.starts_with("ip route del " + host_route);
      })) << "the pinned route stayed";
      EXPECT_EQ(host_state(), before);
    });
  }
}

}  // namespace
}  // namespace qel::client::test

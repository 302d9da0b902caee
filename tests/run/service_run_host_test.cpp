// A whole run through the ServiceSystem on a real host (namespaces, as
// root): a connection link to the test node while the firewall kill switch
// holds the network, enrollment, traffic into the tunnel, the node
// forgetting the device (the session is admitted again), then a stop. The
// client namespace is left exactly as it was before the run.

#include <fstream>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>

#include "qel-client/enroll/enrollment_store.hpp"
#include "support/file_text.hpp"
#include "qel-client/run/host_service_system.hpp"
#include "qel-observe/log_capture.hpp"
#include "run_host_fixture.hpp"
#include "test_node/device_registry.hpp"

namespace qel::client::test {
namespace {

// A link run of the service as it goes on, for the checks made while it is
// connected.
struct LiveRun {
  ServiceSystem& system;
  const records::StatusTx& status;
  bool connected() const { return std::holds_alternative<records::phase::Connected>(status.current().phase); }
};

// How a link run starts: the kill switch asked for, the network held from
// the start, and what is done to the host before the run.
struct RunStart {
  bool kill_switch = false;
  bool held = false;
  std::function<void(RunHost&)> prepare = [](RunHost&) {};
};

class ServiceRun : public RunHostFixture {
 protected:
  // A link run of the service in the client namespace: `connected` runs once
  // the phase is connected, then the run is stopped, must end well and
  // leave the namespace as it was.
  void while_connected(const records::Link& link, const std::function<void(LiveRun&)>& connected, RunStart start = {}) {
    client_ns_->run_inside([&] {
      LoopThread loop;
      RunHost host = make_host(loop.io().get_executor());
      auto pool = host.pool;
      start.prepare(host);
      const HostState before = host_state();
      auto system = make_service_system(dir_.path(), std::move(host));
      RunTarget target{RunTarget::Link{link, std::make_shared<const core::Identity>(device())}};
      records::StatusTx status;
      core::CancelToken stop;
      auto future = start_run(loop, *system, std::move(target), start.kill_switch, start.held, status, stop);
      LiveRun live{*system, status};
      EXPECT_TRUE(eventually([&] { return live.connected(); }, 30s)) << "phase never connected";
      if (live.connected()) connected(live);
      stop.cancel();
      ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
      auto result = future.get();
      EXPECT_TRUE(result) << result.error().display();
      EXPECT_EQ(host_state(), before);
      system.reset();
      pool->stop();
    });
  }

  records::Link node_link() const {
    return records::Link{kNodeOuter, node_->port(), node_certificates().leaf_spki_sha256(), "localhost", "link-token"};
  }
};

// The runs log from their own threads: every event of the process lands here.
observe::CaptureDispatcher& run_log() {
  static observe::CaptureDispatcher capture(observe::Filter(observe::Level::Debug));
  struct Forward final : observe::Dispatcher {
    bool enabled(observe::Level l, std::string_view t) const override { return capture.enabled(l, t); }
    void event(const observe::Event& e) override { capture.event(e); }
  };
  static const bool installed = observe::set_global_dispatcher(std::make_unique<Forward>());
  (void)installed;
  return capture;
}

TEST_F(ServiceRun, LinkRunUnderTheKillSwitchLeavesTheHostAsItWas) {
  auto devices = std::make_shared<testnode::DeviceRegistry>();
  std::atomic<std::size_t> datagrams{0};
  testnode::ConnectionScript script;
  script.session.devices = devices;
  script.session.enroll_ok.addresses = {net("198.51.100.2/32")};
  script.session.enroll_ok.routes = {net("0.0.0.0/0")};
  node_ = node_ns_->run_inside([&] {
    testnode::Config config;
    config.listen_address = kNodeOuter;
    config.tls.certificates = std::make_shared<testnode::TestCertificates>(node_certificates());
    config.scripts = {script};
    config.on_datagram = [&](testnode::ConnectionHandle, Bytes) { ++datagrams; };
    auto node = testnode::TestNode::start(std::move(config));
    if (!node) throw std::runtime_error(node.error().display());
    return std::move(*node);
  });

  // Held by the firewall with nothing let through.
  RunStart held{.kill_switch = true, .held = true, .prepare = [&](RunHost&) {
                  ASSERT_TRUE(kill_switch_->engage(records::Allow{}));
                }};
  while_connected(node_link(), [&](LiveRun& run) {
    EXPECT_EQ(devices->size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(dir_.path() / "enrollment.toml"));
    EXPECT_TRUE(run.system.kill_switch_state().engaged);

    // Traffic goes into the tunnel, not around it.
    (void)client_ns_->exec("ping", {"-c", "3", "-i", "0.2", "-W", "1", "198.51.100.1"});
    EXPECT_TRUE(eventually([&] { return datagrams.load() > 0; }, 5s)) << "no packet reached the node";

    // The node forgets the device and drops the path: the session is
    // admitted again and connects once more.
    devices->forget_all();
    const auto connections = node_->recorder().connection_count();
    node_->connection(connections - 1).abort();
    EXPECT_TRUE(eventually([&] { return devices->size() == 1 && node_->recorder().connection_count() > connections + 1 && run.connected(); }, 30s))
        << "not admitted again";
  }, held);
}

// Held, but no firewall rule holds: the node is let past by a host route
// over the physical default route, which goes again once connected.
TEST_F(ServiceRun, HeldWithoutFirewallRulesTheHostIsLetPastByARouteUntilConnected) {
  testnode::ConnectionScript script;
  script.session.enroll_ok.addresses = {net("198.51.100.2/32")};
  // A split tunnel that leaves the node outside: the only host route to it
  // is the one that lets it past.
  script.session.enroll_ok.routes = {net("198.51.100.0/24")};
  start_node({script});

  std::shared_ptr<RecordingRunner> runner;
  RunStart held{.held = true, .prepare = [&](RunHost& host) {
                  runner = std::make_shared<RecordingRunner>(host.runner);
                  host.runner = runner;
                }};
  while_connected(node_link(), [&](LiveRun& run) {
    const std::string route = fmt::format("ip route replace {}/32 via {} dev qelc0", kNodeOuter, kNodeOuter);
    const std::string unroute = fmt::format("ip route del {}/32 via {} dev qelc0", kNodeOuter, kNodeOuter);
    auto position = [&](const std::string& prefix) {
      const auto lines = runner->lines();
      for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].starts_with(prefix)) return static_cast<std::ptrdiff_t>(i);
      return static_cast<std::ptrdiff_t>(-1);
    };
    const auto added = position(route);
    EXPECT_GE(added, 0) << "the host was not let past by a route";
    // Once connected the route goes (the delete before the add is the
    // clean-up of a stale one).
    EXPECT_TRUE(eventually([&] {
      const auto lines = runner->lines();
      for (std::size_t i = static_cast<std::size_t>(std::max<std::ptrdiff_t>(added, 0)) + 1; i < lines.size(); ++i)
        if (lines[i].starts_with(unroute)) return true;
      return false;
    }, 10s)) << "the route stayed after connecting";
    auto shown = client_ns_->ip({"route", "show", fmt::format("{}/32", kNodeOuter)});
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, "");
    EXPECT_FALSE(run.system.kill_switch_state().engaged);
  }, held);
}

// A cached grant the node no longer knows: the session is turned away, the
// cache goes, the device enrolls afresh and the new grant is cached.
TEST_F(ServiceRun, ACachedGrantTheNodeRejectsIsEnrolledAfresh) {
  auto devices = std::make_shared<testnode::DeviceRegistry>();
  testnode::ConnectionScript script;
  script.session.devices = devices;  // empty: the cached grant is unknown
  script.session.enroll_ok.addresses = {net("198.51.100.2/32")};
  script.session.enroll_ok.routes = {net("198.51.100.0/24")};
  // The session asks to be admitted again first; the node refuses that
  // enrollment, so the run itself sees the rejection of its cached grant.
  testnode::ConnectionScript refusing = script;
  refusing.session.enroll_tokens = std::vector<std::string>{"another-token"};
  start_node({script, refusing, script});

  run_log().clear();
  const records::Link link = node_link();
  const auto cache_path = dir_.path() / "enrollment.toml";
  // The three lines alone, as another program would leave them: the grant
  // is tried with whatever node the link names.
  const EnrollmentCache stale{{net("198.51.100.9/32")}, {net("203.0.113.0/24")}, 0};
  std::ofstream(cache_path, std::ios::binary) << stale.to_toml();

  while_connected(link, [&](LiveRun&) {
    EXPECT_EQ(devices->size(), 1u);  // enrolled afresh
    EXPECT_TRUE(run_log().contains("the server no longer recognizes this device, enrolling again")) << [] {
      std::string all;
      for (const auto& e : run_log().events())
        if (e.level <= observe::Level::Info) all += e.message + "\n";
      return all;
    }();
    // The turned-away session, the refused re-admission, the enrollment,
    // the session that connected.
    EXPECT_GE(node_->recorder().connection_count(), 4u);
    auto cached = load_enrollment(cache_path, EnrollmentOwner::of(link, device()));
    ASSERT_TRUE(cached) << "the fresh grant was not cached";
    EXPECT_EQ(cached->addresses, std::vector<IpNetwork>{net("198.51.100.2/32")});
    EXPECT_EQ(cached->routes, std::vector<IpNetwork>{net("198.51.100.0/24")});
    EXPECT_EQ(qel::test::file_text(cache_path), cached->to_toml()) << "the grant's three lines and nothing else";
    bool listed = false;
    for (const auto& e : run_log().events())
      if (e.message == "configuration received from the server")
        listed = e.field("addresses") == "[198.51.100.2/32]" && e.field("routes") == "[198.51.100.0/24]";
    EXPECT_TRUE(listed) << "the lists are written in brackets";
  });
}

// The device enrolled with another node, whose grant is in the cache, and
// this node knows the device already under its own address. The other
// node's grant is not offered here: this node would take the session and
// drop every packet from an address it never gave the device.
TEST_F(ServiceRun, AnotherNodesGrantIsNotOfferedToANodeThatKnowsTheDevice) {
  auto devices = std::make_shared<testnode::DeviceRegistry>();
  devices->enroll(device().public_key());
  testnode::ConnectionScript script;
  script.session.devices = devices;
  script.session.enroll_ok.addresses = {net("198.51.100.2/32")};
  script.session.enroll_ok.routes = {net("198.51.100.0/24")};
  start_node({script});

  const records::Link link = node_link();
  records::Link other = link;
  other.port = static_cast<std::uint16_t>(node_->port() + 1);
  other.pin[0] ^= 1;
  const auto cache_path = dir_.path() / "enrollment.toml";
  ASSERT_TRUE(save_enrollment(EnrollmentCache{{net("198.51.100.3/32")}, {net("198.51.100.0/24")}, 0},
                              EnrollmentOwner::of(other, device()), cache_path));

  while_connected(link, [&](LiveRun&) {
    const auto addresses = text_or_error(client_ns_->ip({"-br", "addr"}));
    EXPECT_NE(addresses.find("198.51.100.2/32"), std::string::npos) << addresses;
    EXPECT_EQ(addresses.find("198.51.100.3"), std::string::npos) << "the other node's address: " << addresses;
    std::size_t enrollments = 0;
    for (const auto& c : node_->recorder().snapshot().connections)
      for (const auto& a : c.auth) enrollments += a.enroll && a.accepted;
    EXPECT_EQ(enrollments, 1u) << "the device enrolls with this node";
    auto cached = load_enrollment(cache_path, EnrollmentOwner::of(link, device()));
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->addresses, std::vector<IpNetwork>{net("198.51.100.2/32")});
    EXPECT_FALSE(load_enrollment(cache_path, EnrollmentOwner::of(other, device())));
  });
}

}  // namespace
}  // namespace qel::client::test

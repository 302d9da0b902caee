// A whole run through the ServiceSystem on a real host (namespaces, as
// root): a connection link to the test node while the firewall kill switch
// holds the network, enrollment, traffic into the tunnel, the node
// forgetting the device (the session is admitted again), then a stop. The
// client namespace is left exactly as it was before the run.

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>

#include "qel-client/run/host_service_system.hpp"
#include "run_host_fixture.hpp"
#include "test_node/device_registry.hpp"

namespace qel::client::test {
namespace {

class ServiceRun : public RunHostFixture {};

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

  client_ns_->run_inside([&] {
    LoopThread loop;
    RunHost host = make_host(loop.io().get_executor());
    auto pool = host.pool;
    // Held by the firewall with nothing let through.
    ASSERT_TRUE(kill_switch_->engage(Allow{}));
    const HostState before = host_state();
    auto system = make_service_system(dir_.path(), std::move(host));

    RunTarget target{RunTarget::Link{Link{kNodeOuter, node_->port(), node_certificates().leaf_spki_sha256(),
                                          "localhost", "link-token"},
                                     std::make_shared<const core::Identity>(device())}};
    StatusTx status;
    core::CancelToken stop;
    auto future = start_run(loop, *system, std::move(target), true, true, status, stop);
    auto connected = [&] { return std::holds_alternative<phase::Connected>(status.current().phase); };
    ASSERT_TRUE(eventually(connected, 30s)) << "phase never connected";
    EXPECT_EQ(devices->size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(dir_.path() / "enrollment.toml"));
    EXPECT_TRUE(system->kill_switch_state().engaged);

    // Traffic goes into the tunnel, not around it.
    (void)client_ns_->exec("ping", {"-c", "3", "-i", "0.2", "-W", "1", "198.51.100.1"});
    EXPECT_TRUE(eventually([&] { return datagrams.load() > 0; }, 5s)) << "no packet reached the node";

    // The node forgets the device and drops the path: the session is
    // admitted again and connects once more.
    devices->forget_all();
    const auto connections = node_->recorder().connection_count();
    node_->connection(connections - 1).abort();
    EXPECT_TRUE(eventually([&] { return devices->size() == 1 && node_->recorder().connection_count() > connections + 1 && connected(); }, 30s))
        << "not admitted again";

    stop.cancel();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    auto result = future.get();
    EXPECT_TRUE(result) << result.error().display();
    EXPECT_EQ(host_state(), before);
    system.reset();
    pool->stop();
  });
}

}  // namespace
}  // namespace qel::client::test

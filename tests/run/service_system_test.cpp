// The ServiceSystem's plain calls and the kill switch's narrowing after a
// run, on a fake firewall: no host is touched.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "qel-client/run/host_service_system.hpp"
#include "qel-control/route_generation.hpp"
#include "qel-observe/metric_registry.hpp"
#include "system/killswitch_fakes.hpp"
#include "started_pool.hpp"

namespace qel::client {
namespace {

using firewall::FirewallKillSwitch;
using firewall::StateStore;
using testing::FakeFirewall;
using testing::TempDir;

// A service system and the kill switch it was given, over a fake firewall, so a test can change
// the rules through ks and see the answer through system(). Members are initialised in this order:
// ks reads fw and dir, so both must stay above it.
struct Fixture {
  TempDir dir;
  std::shared_ptr<FakeFirewall> fw = std::make_shared<FakeFirewall>();
  std::shared_ptr<FirewallKillSwitch> ks = std::make_shared<FirewallKillSwitch>(fw, StateStore::in_folder(dir.path()));
  std::shared_ptr<core::WorkerPool> pool = qel::test::started_pool(1);

  std::shared_ptr<ServiceSystem> system() {
    RunHost host;
    host.pool = pool;
    host.steps = std::make_shared<KillSwitchSteps>(*pool, ks);
    return make_service_system(dir.path(), std::move(host));
  }
};

TEST(ServiceSystemCalls, TrafficSnapshotReadsTheCountersAndTheRouteGeneration) {
  Fixture f;
  auto system = f.system();
  const auto& m = observe::metrics();
  // The counters and the route generation belong to the whole process and may already have moved,
  // so only the differences from this first reading are compared.
  const records::Traffic start = system->traffic_snapshot();
  m.tunnel_tx_bytes_total.inc_by(100);
  m.tunnel_rx_bytes_total.inc_by(7);
  control::advance_route_generation();
  const records::Traffic later = system->traffic_snapshot();
  EXPECT_EQ(later.tx - start.tx, 100u);
  EXPECT_EQ(later.rx - start.rx, 7u);
  EXPECT_EQ(later.routes - start.routes, 1u);

  // The forwarded port only while it fits 32 bits unsigned.
  const std::vector<std::pair<std::int64_t, std::uint32_t>> ports{
      {-1, 0}, {4294967296, 0}, {4294967295, 4294967295u}, {51820, 51820}, {0, 0}};
  // 4294967295 is the largest value that fits. A plain cast would turn -1 into 4294967295 instead
  // of the 0 wanted here.
  for (const auto& [gauge, port] : ports) {
    m.forwarded_port.set(gauge);
    EXPECT_EQ(system->traffic_snapshot().forwarded_port, port) << gauge;
  }
  // The gauge outlives this test, so it goes back to 0 for whatever reads it next.
  m.forwarded_port.set(0);
}

TEST(ServiceSystemCalls, KillSwitchStateFollowsTheRules) {
  Fixture f;
  auto system = f.system();
  EXPECT_EQ(system->kill_switch_state().engaged, false);
  EXPECT_TRUE(system->kill_switch_state().supported);
  ASSERT_TRUE(f.ks->engage(records::Allow{}));
  EXPECT_EQ(system->kill_switch_state().engaged, true);
}

TEST(KillSwitchNarrowing, PutsTheEarlierAllowancesBackOnlyWhileEngaged) {
  Fixture f;
  records::Allow before;
  before.endpoints = {*SocketAddr::parse("192.0.2.1:443")};
  // With nothing engaged the call reports so, and must not switch the rules on as a side effect.
  EXPECT_EQ(f.ks->narrow_to(before), Widening::NotEngaged);
  EXPECT_FALSE(f.ks->engaged());

  ASSERT_TRUE(f.ks->engage(before));
  ASSERT_EQ(f.ks->widen_for_hosts({*IpAddr::parse("198.51.100.7")}), Widening::Done);
  records::Allow tunnel = before;
  tunnel.tunnel_interface = "QEL";
  ASSERT_EQ(f.ks->move_to_tunnel(tunnel), Widening::Done);
  EXPECT_EQ(f.ks->narrow_to(before), Widening::Done);
  EXPECT_EQ(f.ks->held_allowances(), before);
  // Already narrow: nothing installed again.
  f.fw->take_calls();
  EXPECT_EQ(f.ks->narrow_to(before), Widening::Done);
  for (const auto& c : f.fw->take_calls()) EXPECT_EQ(c, "list");
}

}  // namespace
}  // namespace qel::client

// Host tests inside network namespaces of the test's own: the server route
// pin over the default route, its watch following the default route from
// one uplink to another, route batches on a device, and the tunnel name
// servers applied and given back.
#include "qel-platform/coro_warnings.hpp"

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ip_text.hpp"
#include "qel-client/system/dns.hpp"
#include "qel-control/route_generation.hpp"
#include "qel-client/system/route_plan.hpp"
#include "qel-client/system/route_watch.hpp"
#include "qel-client/system/routes.hpp"
#include "qel-core/async/task.hpp"
#include "qel-observe/log_capture.hpp"
#include "support/netns.hpp"
#include "support/run_sync.hpp"

namespace qel::client {
namespace {

namespace asio = boost::asio;
using test::NetNs;
using test::run_sync;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

using qel::test::addr;
using qel::test::net;

// Waits for something another thread or a child process brings about.
template <class F>
bool eventually(F done) {
  // At most 1000 rounds of 10 ms, about ten seconds, and then one last try. The condition runs
  // many times, so it must be harmless to repeat.
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// A client namespace with two uplinks into a gateway namespace:
// qa0 198.51.100.2 -> 198.51.100.1 and qb0 203.0.113.2 -> 203.0.113.1.
class HostNet : public ::testing::Test {
 protected:
  void SetUp() override {
    QEL_REQUIRE_NETNS();
    auto ns = NetNs::create();
    // A failed ASSERT in SetUp keeps the test body from running, so the tests can use the
    // namespaces and the runner without checking them.
    ASSERT_TRUE(ns) << ns.error().display();
    ns_ = std::move(*ns);
    auto gw = NetNs::create();
    ASSERT_TRUE(gw) << gw.error().display();
    gw_ = std::move(*gw);
    // One end of each pair stays in the client namespace and the other goes to the gateway
    // namespace, so both next hops are real neighbours on their own link.
    ASSERT_TRUE(ns_->add_veth("qa0", "qa1", gw_.get()));
    ASSERT_TRUE(ns_->add_veth("qb0", "qb1", gw_.get()));
    must(ns_->ip({"addr", "add", "198.51.100.2/24", "dev", "qa0"}));
    must(ns_->ip({"addr", "add", "203.0.113.2/24", "dev", "qb0"}));
    must(gw_->ip({"addr", "add", "198.51.100.1/24", "dev", "qa1"}));
    must(gw_->ip({"addr", "add", "203.0.113.1/24", "dev", "qb1"}));
    // An optional, because the runner can only be made once the namespace exists.
    runner_.emplace(ns_->runner());
  }
  // ASSERT returns from this helper only. After a failed command the test is marked as failed but
  // goes on with its next line.
  void must(Result<std::string> r) { ASSERT_TRUE(r) << r.error().display(); }

  // The host routes to the node: "gateway dev" each.
  std::vector<std::string> pins() {
    // A route without a gateway is listed as "on-link". A command that fails gives the same empty
    // list as a node without a host route.
    std::vector<std::string> out;
    auto got = ns_->ip({"-j", "route", "show", "192.0.2.10/32"});
    if (!got) return out;
    for (const auto& r : nlohmann::json::parse(*got))
      out.push_back(r.value("gateway", std::string("on-link")) + " " + r["dev"].get<std::string>());
    return out;
  }

  const IpAddr node_ = addr("192.0.2.10");
  std::unique_ptr<NetNs> ns_;
  std::unique_ptr<NetNs> gw_;
  std::optional<platform::ProcessRunner> runner_;
};

TEST_F(HostNet, PinsTheNodeOverTheDefaultRoute) {
  must(ns_->ip({"route", "add", "default", "via", "203.0.113.1", "dev", "qb0", "metric", "200"}));
  // Added second but with the lower metric, 100 against 200, so qa0 is the default route in use
  // and the one the pin has to copy.
  must(ns_->ip({"route", "add", "default", "via", "198.51.100.1", "dev", "qa0", "metric", "100"}));
  auto pinned = run_sync(pin_server_route(*runner_, node_));
  ASSERT_TRUE(pinned) << pinned.error().display();
  EXPECT_EQ(*pinned, (PinnedRoute{"qa0", addr("198.51.100.1"), node_}));
  EXPECT_THAT(pins(), UnorderedElementsAre("198.51.100.1 qa0"));

  auto unpin = [&](std::vector<PinnedRoute> routes) {
    // The coroutine refers to routes and to its closure without copying them. Both stay alive
    // because run_sync returns only when the coroutine is done.
    run_sync([&]() -> asio::awaitable<bool> {
      auto removing = unpin_server_route_fut(*runner_, routes);
      co_await std::move(removing);
      co_return true;
    }());
  };
  observe::CaptureDispatcher log;
  observe::ScopedDispatcher scope(log);
  unpin({*pinned});
  EXPECT_TRUE(pins().empty());
  // Has to be checked before the second unpin, since the same log goes on collecting and will then
  // contain this warning.
  EXPECT_FALSE(log.contains("removing the server route failed"));
  // A route that is gone already: a warning, and the next route still goes.
  must(ns_->ip({"route", "add", "192.0.2.11/32", "via", "198.51.100.1", "dev", "qa0"}));
  // The first route was removed above, so its removal fails now; the second one must still be
  // taken away.
  unpin({*pinned, PinnedRoute{"qa0", addr("198.51.100.1"), addr("192.0.2.11")}});
  EXPECT_TRUE(log.contains("removing the server route failed"));
  // An empty JSON list is what ip prints for no match. The "?" makes a failed command fail this
  // check instead of passing for an absent route.
  EXPECT_EQ(ns_->ip({"-j", "route", "show", "192.0.2.11/32"}).value_or("?"), "[]\n");
}

TEST_F(HostNet, OnLinkDefaultRoutePinsWithoutANextHop) {
  // The default route names no gateway, so the pin has no next hop and goes straight to the
  // device.
  must(ns_->ip({"route", "add", "default", "dev", "qb0"}));
  auto pinned = run_sync(pin_server_route(*runner_, node_));
  ASSERT_TRUE(pinned) << pinned.error().display();
  EXPECT_EQ(*pinned, (PinnedRoute{"qb0", std::nullopt, node_}));
  EXPECT_THAT(pins(), UnorderedElementsAre("on-link qb0"));
}

TEST_F(HostNet, WatchFollowsTheDefaultRouteBetweenUplinks) {
  must(ns_->ip({"route", "add", "default", "via", "198.51.100.1", "dev", "qa0", "metric", "100"}));
  auto pinned = run_sync(pin_server_route(*runner_, node_));
  ASSERT_TRUE(pinned) << pinned.error().display();

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  core::ManualClock clock;
  auto cell = std::make_shared<PinCell>(*pinned);
  core::CancelToken token;
  records::StatusTx status;
  status.set_phase(records::phase::Connected{records::TransportKind::Quic});
  auto [changed_tx, changed_rx] = core::make_watch<std::uint64_t>(0);
  auto watch = core::spawn(io, watch_server_route(*runner_, clock, cell, token, status, changed_tx));
  // A pass is over when the watch sleeps until the next tick.
  auto pass_done = [&] {
    // After an advance of 5 s the old deadline equals the present time, not the present time plus
    // 5 s. The condition therefore holds only when the watch has finished its pass and gone to
    // sleep again.
    return eventually([&] { return clock.sleepers() == 1 && clock.next_deadline() == clock.now() + 5s; });
  };
  ASSERT_TRUE(pass_done());
  // The first pass finds the pin already in line with the default route and reports no change.
  EXPECT_EQ(changed_rx.get(), 0u);

  // The second uplink takes over the default route.
  must(ns_->ip({"route", "add", "default", "via", "203.0.113.1", "dev", "qb0", "metric", "50"}));
  clock.advance(5s);
  // The count is awaited before the routes are read, so pins() sees the state after the move. A
  // single entry then shows that the old pin went as well.
  ASSERT_TRUE(eventually([&] { return changed_rx.get() == 1; }));
  ASSERT_TRUE(pass_done());
  EXPECT_THAT(pins(), UnorderedElementsAre("203.0.113.1 qb0"));

  // And gives it back.
  must(ns_->ip({"route", "del", "default", "via", "203.0.113.1", "dev", "qb0"}));
  clock.advance(5s);
  ASSERT_TRUE(eventually([&] { return changed_rx.get() == 2; }));
  ASSERT_TRUE(pass_done());
  EXPECT_THAT(pins(), UnorderedElementsAre("198.51.100.1 qa0"));

  // Nothing moves: nothing changes.
  clock.advance(5s);
  ASSERT_TRUE(pass_done());
  EXPECT_EQ(changed_rx.get(), 2u);

  token.cancel();
  // Cancelling must end the watch even while it sleeps, as the clock is not advanced any more.
  ASSERT_TRUE(eventually([&] { return watch.is_finished(); }));
  std::promise<std::optional<PinnedRoute>> last;
  // Taking the cell's lock is an awaitable operation, so the route is read by a coroutine on the
  // loop and handed to the test through the promise.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto locking = cell->lock();
    auto guard = co_await std::move(locking);
    last.set_value(guard.route());
  }, [](std::exception_ptr) {});
  EXPECT_EQ(last.get_future().get(), (PinnedRoute{"qa0", addr("198.51.100.1"), node_}));
  // The coroutine above refers to locals of this test; with the guard gone the loop ends, and the
  // join makes sure nothing uses them afterwards.
  work.reset();
  loop.join();
}

TEST_F(HostNet, RouteBatchesAreAppliedAndTakenBack) {
  // Without a second namespace as argument; the test needs only one device that can carry routes.
  ASSERT_TRUE(ns_->add_veth("qt0", "qt1"));
  static const auto identity = *core::Identity::generate();
  auto settings = tunnel_config_from_admission({}, {}, identity, {}, {}, {}, records::StatusTx{});
  settings.excluded_networks = {net("10.0.0.0/8")};
  settings.blocked_networks = {net("2000::/3")};
  // The same session goes through all three batches. Its installed list is what the next batch is
  // compared with.
  SessionRoutes session{std::make_shared<const std::string>("qt0"), {}};
  auto on_device = [&] {
    std::vector<std::string> dsts;
    for (std::string family : {"-4", "-6"}) {
      auto out = ns_->ip({"-j", family, "route", "show", "dev", "qt0"});
      if (!out) continue;
      for (const auto& r : nlohmann::json::parse(*out)) {
        std::string dst = r["dst"];
        // The kernel adds link-local IPv6 routes to the device by itself; they do not belong to
        // the batch and are left out.
        if (!dst.starts_with("fe80")) dsts.push_back(dst);
      }
    }
    return dsts;
  };
  auto apply = [&](std::vector<IpNetwork> wanted) {
    run_sync([&]() -> asio::awaitable<bool> {
      auto applying = apply_route_batch(*runner_, wanted, settings, session);
      co_await std::move(applying);
      co_return true;
    }());
  };

  // Only the growth of the counter is checked, so its starting value does not matter.
  auto before = control::route_generation();
  apply({net("0.0.0.0/0"), net("192.0.2.0/24")});
  EXPECT_THAT(on_device(), UnorderedElementsAre("0.0.0.0/5", "8.0.0.0/7", "11.0.0.0/8", "12.0.0.0/6", "16.0.0.0/4",
                                                "32.0.0.0/3", "64.0.0.0/2", "128.0.0.0/1", "192.0.2.0/24",
                                                "2000::/3"));
  EXPECT_EQ(session.installed.size(), 10u);

  // The node narrows the routes: the pieces go, one network stays.
  apply({net("192.0.2.0/24")});
  EXPECT_THAT(on_device(), UnorderedElementsAre("192.0.2.0/24", "2000::/3"));

  // With nothing wanted, the blocked 2000::/3 goes too, although it is still in the settings.
  apply({});
  EXPECT_TRUE(on_device().empty());
  EXPECT_TRUE(session.installed.empty());
  EXPECT_EQ(control::route_generation() - before, 3u);  // one addition, two removals
}

TEST_F(HostNet, TunnelNameServersAreAppliedAndGivenBack) {
  // For a named namespace, ip netns exec shows the files of this folder in place of those in /etc,
  // so the host's own resolv.conf is not touched.
  std::filesystem::path dir = "/etc/netns/" + ns_->name();  // removed with the namespace
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "resolv.conf") << "nameserver 198.51.100.1\n";
  NameServerHost host{std::make_shared<platform::ProcessRunner>(ns_->runner()),
                      platform::NameServerSettings{dir / "resolv.conf", false}};
  SessionNameServers session{std::make_shared<const std::string>("qeltun0"), {}, false};

  asio::io_context io;
  run_sync(io, [&]() -> asio::awaitable<bool> {
    // The task is stored in the session and not awaited here, so the file may change a little
    // later; hence the polling below.
    session.task = core::spawn(io, apply_tunnel_dns(host, {addr("203.0.113.53"), addr("2001:db8::53")},
                                                    session.interface_name));
    session.settled = true;
    co_return true;
  }());
  // The namespace's own view of /etc/resolv.conf.
  EXPECT_TRUE(eventually([&] {
    auto inside = ns_->exec("cat", {"/etc/resolv.conf"});
    return inside && *inside == "# QEL tunnel\nnameserver 203.0.113.53\nnameserver 2001:db8::53\n";
  }));

  run_sync(io, [&]() -> asio::awaitable<bool> {
    auto falling_back = dns_fallback(host, session);
    co_await std::move(falling_back);
    co_return true;
  }());
  // The file must hold its former text again, byte for byte, as soon as the fallback has been
  // awaited; no polling is needed here.
  EXPECT_EQ(ns_->exec("cat", {"/etc/resolv.conf"}).value(), "nameserver 198.51.100.1\n");
  EXPECT_TRUE(session.settled);
  // The fallback also clears the stored task, while settled stays true.
  EXPECT_FALSE(session.task);
}

}  // namespace
}  // namespace qel::client

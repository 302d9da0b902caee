// Holding and releasing the network, the kill switch steps on worker
// threads, the firewall when the tunnel is up and letting the server past,
// over a recording firewall, stand-in adapters and a scripted route tool.
#include "qel-platform/coro_warnings.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "killswitch_fakes.hpp"
#include "qel-client/system/hold.hpp"
#include "qel-client/system/server_past.hpp"
#include "qel-observe/log_capture.hpp"
#include "support/fake_runner.hpp"
#include "support/run_sync.hpp"
#include "started_pool.hpp"

namespace qel::client {
namespace {

namespace asio = boost::asio;
using testing::FakeFirewall;
using testing::TempDir;
using qel::test::run_sync;

// Adapters over socket pairs; records what was asked, fails on request.
class FakeAdapters final : public AdapterFactory {
 public:
  explicit FakeAdapters(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  Result<AdapterHandle> create_tun(std::string_view name, std::span<const IpNetwork> addresses,
                                   std::uint16_t mtu) override {
    std::lock_guard lock(mu);
    std::string line = fmt::format("{} mtu {}", name, mtu);
    for (const auto& a : addresses) fmt::format_to(std::back_inserter(line), " {}", a.to_string());
    asked.push_back(line);
    // The line was added to asked before this check, so a refused attempt is numbered too: the
    // first refusal reads "attempt 1".
    if (failures > 0) {
      --failures;
      return fail(fmt::format("cannot create {} (attempt {})", name, asked.size()));
    }
    int fds[2];
    // The device needs just a real descriptor, so the peer end is closed at once.
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) != 0) return fail("socketpair failed");
    ::close(fds[1]);
    auto dev = platform::TunDevice::adopt(ex_, fds[0], std::string(name));
    // A second handle to the same device, so a test can still ask is_closed() after the hold has
    // dropped its own.
    if (dev) made.push_back(*dev);
    return dev;
  }
  std::mutex mu;
  std::vector<std::string> asked;
  std::vector<AdapterHandle> made;
  // How many of the coming create_tun calls to refuse; each refusal counts it down.
  int failures = 0;

 private:
  asio::any_io_executor ex_;
};

// Runs the real FirewallKillSwitch and KillSwitchSteps over the fakes. Members are initialised in
// declaration order, so the folder, the io context and the pool stand before what is built from
// them, and deps_ comes after everything it is given.
class KillSwitchHold : public ::testing::Test {
 protected:
  // The two lambdas in deps_ are the hold's view of the last tunnel: the first hands out its
  // allowances, the second forgets them, which release_network() uses.
  KillSwitchHold()
      : fw_(std::make_shared<FakeFirewall>()),
        ks_(std::make_shared<firewall::FirewallKillSwitch>(fw_, firewall::StateStore::in_folder(dir_.path()))),
        steps_(pool_, ks_),
        adapters_(std::make_shared<FakeAdapters>(io_.get_executor())),
        deps_{steps_, pool_, adapters_, routes_, [this] { return facts_; }, [this] { facts_.reset(); }} {}

  // Runs a hold until its phase is published, then stops it.
  Result<void> hold_until_announced() {
    records::StatusTx status;
    core::CancelToken stop;
    // A hold that fails before announcing leaves this coroutine suspended in io_ after the
    // function has returned. It takes its copies as parameters, which live in the coroutine's own
    // frame, so it doesn't depend on the function's locals.
    auto watcher = [](records::StatusTx s, core::CancelToken stop) -> asio::awaitable<void> {
      auto rx = s.subscribe();
      auto announced = rx.wait_for(
          [](const records::StatusSnapshot& v) { return v.reason == records::DisconnectReason::KillSwitch; });
      (void)co_await std::move(announced);
      stop.cancel();
    };
    // Spawned on the context that run_sync() drives, so the watcher gets its turns while the hold
    // is waiting.
    asio::co_spawn(io_, watcher(status, stop), asio::detached);
    auto r = run_sync(io_, hold_network(deps_, status, stop));
    // Read after the hold has ended. A hold that failed before its announcement leaves the reason
    // empty, which the failure tests check.
    last_phase_ = status.current();
    return r;
  }

  TempDir dir_;
  asio::io_context io_;
  std::unique_ptr<core::WorkerPool> pool_owner_ = qel::test::started_pool(2);
  core::WorkerPool& pool_ = *pool_owner_;
  std::shared_ptr<FakeFirewall> fw_;
  std::shared_ptr<firewall::FirewallKillSwitch> ks_;
  KillSwitchSteps steps_;
  std::shared_ptr<FakeAdapters> adapters_;
  // The runner looks at this on every command, so a test can set it after the fixture is built.
  bool fail_routes_ = false;
  test::FakeRunner routes_{[this](const platform::CommandRequest&) -> Result<platform::CommandOutput> {
    if (fail_routes_) return test::FakeRunner::exit(2, "", "RTNETLINK answers: Operation not permitted");
    return test::FakeRunner::ok();
  }};
  std::optional<records::Allow> facts_;
  HoldDeps deps_;
  records::StatusSnapshot last_phase_;
  observe::CaptureDispatcher capture_;
  // Works on capture_, so it is declared after it and destroyed before it.
  observe::ScopedDispatcher scope_{capture_};
};

TEST_F(KillSwitchHold, RulesAlreadyInPlaceAreLeftAlone) {
  ASSERT_TRUE(ks_->engage(records::Allow{}));
  const auto state = ks_->store().read();
  // Drops the calls made by the engage above, so the later check sees the hold's own calls alone.
  fw_->take_calls();
  ASSERT_TRUE(hold_until_announced());
  // One query and no install: the hold looks whether rules are there and doesn't replace them.
  EXPECT_EQ(fw_->take_calls(), std::vector<std::string>{"list"});
  EXPECT_EQ(ks_->store().read(), state);
  EXPECT_TRUE(fw_->installed_plan);
  EXPECT_EQ(last_phase_.phase, records::Phase(records::phase::Reconnecting{"kill switch"}));
  EXPECT_TRUE(capture_.contains("the network is held by the kill switch in the system firewall until disconnected"));
}

TEST_F(KillSwitchHold, EngagesWithTheLastTunnelsAllowancesWithoutItsAdapter) {
  records::Allow facts;
  facts.tunnel_interface = "qeltun0";
  facts.endpoints = {*SocketAddr::parse("192.0.2.10:4433")};
  facts.hosts = {*IpAddr::parse("198.51.100.7")};
  facts_ = facts;
  // The adapter can be found, so its absence from the stored allowances below is the hold's doing
  // and not the result of a failed lookup.
  fw_->interfaces.insert("qeltun0");
  ASSERT_TRUE(hold_until_announced());
  auto stored = ks_->store().stored_allowances();
  EXPECT_EQ(stored.tunnel_interface, std::nullopt);
  EXPECT_EQ(stored.endpoints, facts.endpoints);
  EXPECT_EQ(stored.hosts, facts.hosts);
  EXPECT_TRUE(adapters_->asked.empty());
  // The rules stay when the hold ends.
  EXPECT_TRUE(fw_->installed_plan);

  // After a release the hold has nothing but the basics.
  ASSERT_TRUE(run_sync(io_, release_network(deps_)));
  EXPECT_FALSE(facts_);
  EXPECT_FALSE(fw_->installed_plan);
  ASSERT_TRUE(hold_until_announced());
  // With no endpoints, hosts or networks left, 22 is the size of the fixed part of the plan.
  // Adding or removing a basic filter changes this number.
  EXPECT_EQ(fw_->installed_plan->size(), 22u);
}

TEST_F(KillSwitchHold, RouteFormWhenTheFirewallCannotEngage) {
  // Makes install() fail, which pushes the hold into its fallback: an adapter of its own with
  // routes pointing at it.
  fw_->engine_down = true;
  ASSERT_TRUE(hold_until_announced());
  EXPECT_TRUE(capture_.contains("the firewall kill switch could not be engaged; holding with routes"));
  EXPECT_TRUE(capture_.contains("the network is held cut off by the kill switch until disconnected"));
  EXPECT_EQ(adapters_->asked,
            std::vector<std::string>{"QEL-hold mtu 1280 10.255.255.254/32 fd7a:7165:6c00::2/128"});
  // One batch in, one batch out: the IPv4 default as its two halves, so
  // they beat a default route of metric 0.
  const auto requests = routes_.requests();
  // The first request puts the routes in and the second takes them out after the stop. Both travel
  // as text on the tool's input, not as arguments.
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_TRUE(requests.front().input && requests.back().input);
  // 2000::/3 spans the IPv6 global unicast range and, being longer than ::/0, beats an IPv6
  // default route as the two halves do for IPv4.
  EXPECT_EQ(*requests.front().input,
            "route replace 0.0.0.0/1 dev QEL-hold metric 1\nroute replace 128.0.0.0/1 dev QEL-hold metric 1\n"
            "route replace 2000::/3 dev QEL-hold metric 1\n");
  EXPECT_EQ(*requests.back().input,
            "route del 0.0.0.0/1 dev QEL-hold\nroute del 128.0.0.0/1 dev QEL-hold\n"
            "route del 2000::/3 dev QEL-hold\n");
  ASSERT_EQ(adapters_->made.size(), 1u);
  EXPECT_TRUE(adapters_->made.front()->is_closed());
  EXPECT_EQ(last_phase_.reason, records::DisconnectReason::KillSwitch);
}

TEST_F(KillSwitchHold, HoldAdapterRetriesWithItsIpv4AddressOnly) {
  fw_->engine_down = true;
  // One refusal hits the attempt with both addresses; the second attempt leaves IPv6 out and goes
  // through.
  adapters_->failures = 1;
  ASSERT_TRUE(hold_until_announced());
  EXPECT_EQ(adapters_->asked, (std::vector<std::string>{"QEL-hold mtu 1280 10.255.255.254/32 fd7a:7165:6c00::2/128",
                                                        "QEL-hold mtu 1280 10.255.255.254/32"}));
}

TEST_F(KillSwitchHold, TunnelAdapterDropsARefusedIpv6Address) {
  // Here failures is how many attempts the factory refuses, and asked lists the attempts expected
  // in order. Without IPv6 there is nothing to leave out, so a single refusal is final.
  struct Case {
    std::string what;
    bool ipv6;
    int failures;
    std::vector<std::string> asked;
    std::optional<AdapterAddresses> outcome;  // none: the step fails
    bool warned;
  };
  const std::string both = "QEL mtu 1400 100.64.0.2/32 fd7a:7165:6c00::2/128", v4 = "QEL mtu 1400 100.64.0.2/32";
  const std::vector<Case> cases = {
      {"no IPv6 asked for: every address", false, 0, {v4}, AdapterAddresses::Every, false},
      {"IPv6 taken", true, 0, {both}, AdapterAddresses::Every, false},
      {"IPv6 refused", true, 1, {both, v4}, AdapterAddresses::WithoutIpv6, true},
      {"both refused: the second error", true, 2, {both, v4}, std::nullopt, true},
      {"no IPv6 asked, refused", false, 1, {v4}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new factory for each case, so attempt numbers start again at 1.
    FakeAdapters adapters(io_.get_executor());
    adapters.failures = c.failures;
    // The capture belongs to the fixture; a warning left from an earlier case would count for this
    // one.
    capture_.clear();
    std::optional<IpNetwork> v6;
    if (c.ipv6) v6 = *IpNetwork::parse("fd7a:7165:6c00::2/128");
    auto made = create_tunnel_adapter(adapters, "QEL", {*IpNetwork::parse("100.64.0.2/32")}, v6, 1400);
    EXPECT_EQ(adapters.asked, c.asked);
    // The warning comes before the second attempt, so it is expected even in the case where that
    // attempt is refused as well.
    EXPECT_EQ(capture_.contains("the tunnel device takes no IPv6 address; IPv6 is left alone"), c.warned);
    if (c.outcome) {
      ASSERT_TRUE(made) << made.error().display();
      EXPECT_EQ(made->addresses, *c.outcome);
    } else {
      ASSERT_FALSE(made);
      // The error reported is that of the last attempt: "attempt 2" when both forms were refused,
      // "attempt 1" when IPv4 alone was asked for.
      EXPECT_EQ(made.error().display(), fmt::format("cannot create QEL (attempt {})", c.asked.size()));
    }
  }
}

TEST_F(KillSwitchHold, NoAdapterNoHold) {
  fw_->engine_down = true;
  // Enough to refuse both the attempt with IPv6 and the one without it.
  adapters_->failures = 2;
  auto r = hold_until_announced();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "creating the tunnel device for the kill switch: cannot create QEL-hold (attempt 2)");
  // Routes need a device to point at, so without an adapter the route tool isn't run at all.
  EXPECT_TRUE(routes_.command_lines().empty());
  EXPECT_EQ(last_phase_.reason, std::nullopt);
}

TEST_F(KillSwitchHold, NoSinkRouteEndsTheHoldWithAnError) {
  fw_->engine_down = true;
  fail_routes_ = true;
  auto r = hold_until_announced();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "no kill switch route could be installed");
  ASSERT_EQ(adapters_->made.size(), 1u);
  // A hold that fails after making its adapter still closes it, so no half-built hold stays
  // behind.
  EXPECT_TRUE(adapters_->made.front()->is_closed());
  EXPECT_EQ(last_phase_.reason, std::nullopt);
  EXPECT_FALSE(capture_.contains("the network is held cut off by the kill switch until disconnected"));
  std::size_t route_warnings = 0;
  for (const auto& e : capture_.events())
    if (e.message == "installing a kill switch route failed") ++route_warnings;
  // Fewer warnings than the three routes of a full batch, so failures aren't reported route by
  // route.
  EXPECT_EQ(route_warnings, 2u);
}

TEST_F(KillSwitchHold, StepsWhoseWorkerNeverAnswers) {
  // With the pool stopped, the blocking task can't run. The awaiting step has to come back with an
  // error instead of waiting for an answer.
  pool_.stop();
  auto check = run_sync(io_, steps_.engaged_check());
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().display(), "the firewall task failed: the blocking task was cancelled before it ran");
  auto engage = run_sync(io_, steps_.engage(records::Allow{}));
  ASSERT_FALSE(engage);
  EXPECT_TRUE(engage.error().display().starts_with("the firewall task failed"));
  // The step's own error passes unchanged.
}

TEST_F(KillSwitchHold, StepErrorsPassUnchanged) {
  fw_->engine_down = true;
  ASSERT_TRUE(ks_->engage(records::Allow{}).error().display().starts_with("opening the filtering engine"));
  auto engage = run_sync(io_, steps_.engage(records::Allow{}));
  ASSERT_FALSE(engage);
  // The fake's code 5 is shown as eight hex digits, and no "the firewall task failed" prefix is
  // put in front, unlike for a task that didn't run.
  EXPECT_EQ(engage.error().display(), "opening the filtering engine (administrator rights needed) failed: 0x00000005");
  // Release with nothing installed touches nothing.
  fw_->engine_down = false;
  // The refused engages above left their own entries in the log.
  fw_->take_calls();
  ASSERT_TRUE(run_sync(io_, steps_.release_if_engaged()));
  EXPECT_EQ(fw_->take_calls(), std::vector<std::string>{"list"});
}

TEST_F(KillSwitchHold, FirewallWhenUpEngagesOnceConnected) {
  struct Case {
    std::string what;
    std::vector<records::Phase> phases;  // published after the task started
    // When set, the stop token is cancelled after the last phase; otherwise the task has to end by
    // itself.
    bool cancel;
    std::size_t installs;
  };
  const std::vector<Case> cases = {
      {"connected later",
       {records::phase::Connecting{}, records::phase::Connected{records::TransportKind::Quic}},
       false,
       1},
      {"connected, lost, connected: one engage",
       {records::phase::Connected{records::TransportKind::Quic}, records::phase::Reconnecting{"x"},
        records::phase::Connected{records::TransportKind::Quic}},
       false,
       1},
      {"stopped before connecting", {records::phase::Connecting{}}, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The fake is shared by the cases, so calls from the previous one are thrown away first.
    fw_->take_calls();
    records::StatusTx status;
    core::CancelToken stop;
    records::Allow allow;
    allow.tunnel_interface = "qeltun0";
    auto driver = [&]() -> asio::awaitable<void> {
      auto task = core::spawn(io_.get_executor(), firewall_when_up(steps_, allow, "qeltun0", status.subscribe(), stop));
      for (const auto& p : c.phases) {
        status.set_phase(p);
        auto ex = co_await asio::this_coro::executor;
        // Posting to the executor gives the waiting task a turn, so it can see this phase before
        // the next one replaces it.
        co_await asio::post(ex, asio::use_awaitable);
      }
      if (c.cancel) stop.cancel();
      // The join completes when the task has ended, either after its engage or through the stop
      // token, so the install count below is final.
      auto joined = task.join();
      (void)co_await std::move(joined);
    };
    run_sync(io_, driver());
    std::size_t installs = 0;
    // Queries are logged as "list", so the prefix matches install attempts alone.
    for (const auto& call : fw_->take_calls())
      if (call.starts_with("install")) ++installs;
    EXPECT_EQ(installs, c.installs);
  }
  EXPECT_TRUE(capture_.contains("the tunnel is up: the kill switch holds the network in the system firewall"));
}

TEST_F(KillSwitchHold, FirewallWhenUpAlreadyConnectedAndFailing) {
  records::StatusTx status;
  // Set before the subscription: the task has to act on the current phase, not just on later
  // changes.
  status.set_phase(records::phase::Connected{records::TransportKind::TlsTcp});
  fw_->engine_down = true;
  // The token is not cancelled here, so returning at all shows that the task ends after a failed
  // engage too.
  run_sync(io_, firewall_when_up(steps_, records::Allow{}, "qeltun0", status.subscribe(), core::CancelToken{}));
  EXPECT_TRUE(capture_.contains(
      "the firewall kill switch could not be engaged; only the routes hold the network if the tunnel fails"));
}

TEST_F(KillSwitchHold, LetServerPast) {
  const auto server = *SocketAddr::parse("192.0.2.10:4433");
  // No kill switch: nothing happens, nothing said.
  run_sync(io_, let_server_past(steps_, server, {}));
  EXPECT_TRUE(capture_.events().empty());
  EXPECT_FALSE(fw_->installed_plan);

  ASSERT_TRUE(ks_->engage(records::Allow{}));
  // Makes sure that the message checked next was logged by the call below.
  capture_.clear();
  run_sync(io_, let_server_past(steps_, server, {*IpAddr::parse("192.0.2.11")}));
  EXPECT_TRUE(capture_.contains("the kill switch holds the network: the server is let past it"));
  // The address list given as the third argument does not turn into endpoints; the server alone is
  // stored as one.
  EXPECT_EQ(ks_->store().stored_allowances().endpoints, std::vector<SocketAddr>{server});

  // Index 0 fails the first filter, so a plan of any length is refused. The stored endpoints must
  // then stay as they were, in step with the rules still in force.
  fw_->fail_at_filter = 0;
  run_sync(io_, let_server_past(steps_, *SocketAddr::parse("192.0.2.12:4433"), {}));
  EXPECT_TRUE(capture_.contains("the kill switch could not let the server past; connecting may fail"));
  EXPECT_EQ(ks_->store().stored_allowances().endpoints, std::vector<SocketAddr>{server});
}

}  // namespace
}  // namespace qel::client

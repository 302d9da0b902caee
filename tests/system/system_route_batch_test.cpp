// Route batches: the adapter's routes brought in line with the wanted list,
// with the command runner scripted.
#include "qel-platform/coro_warnings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ip_text.hpp"
#include "log_lines.hpp"
#include "qel-control/route_generation.hpp"
#include "qel-client/system/route_plan.hpp"
#include "qel-client/system/routes.hpp"
#include "qel-observe/log_capture.hpp"
#include "support/fake_runner.hpp"
#include "support/run_sync.hpp"

namespace qel::client {
namespace {

using test::nets;
using test::texts;

using test::FakeRunner;
using test::run_sync;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The manager's events as "<level number> <message> name=value ...".
std::vector<std::string> manager_lines(const observe::CaptureDispatcher& log) {
  // Events of other targets are dropped, so the tests can compare whole lists. In the expected
  // lines failures carry level 2, batch totals 3 and single routes 4.
  return qel::test::level_lines(log, "qel_client::manager");
}

// Only the two lists that decide the routes are set; extra becomes the blocked networks. The
// identity is generated once and shared by all calls.
TunnelSettings settings(std::vector<IpNetwork> excluded, std::vector<IpNetwork> extra) {
  static const auto identity = *core::Identity::generate();
  auto s = tunnel_config_from_admission({}, {}, identity, {}, {}, {}, records::StatusTx{});
  s.excluded_networks = std::move(excluded);
  s.blocked_networks = std::move(extra);
  return s;
}

// Starts with routes that count as installed although no command was run for them.
SessionRoutes session(std::vector<IpNetwork> installed) {
  return SessionRoutes{std::make_shared<const std::string>("qeltun0"), std::move(installed)};
}

// What one batch left behind: the commands and log lines, and by how much the route generation
// grew.
struct Run {
  std::vector<std::string> commands;
  std::vector<std::string> log;
  std::uint64_t batches = 0;
};

// Runs one batch to its end and updates routes in place. The commands are all those the runner has
// recorded, so a test that applies twice needs a new runner to see the second batch alone.
Run apply(FakeRunner& runner, std::vector<IpNetwork> wanted, const TunnelSettings& s, SessionRoutes& routes) {
  observe::CaptureDispatcher log;
  observe::ScopedDispatcher scope(log);
  auto before = control::route_generation();
  run_sync([&]() -> boost::asio::awaitable<bool> {
    auto applying = apply_route_batch(runner, std::move(wanted), s, routes);
    co_await std::move(applying);
    co_return true;
  }());
  return Run{runner.command_lines(), manager_lines(log), control::route_generation() - before};
}

TEST(ApplyRouteBatch, NothingToChangeRunsNothing) {
  FakeRunner runner;
  auto routes = session(nets({"0.0.0.0/0", "2000::/3"}));
  // Wanted and blocked networks together equal the installed list, so there is nothing to remove
  // or add and the generation stays as it was.
  auto run = apply(runner, nets({"0.0.0.0/0"}), settings({}, nets({"2000::/3"})), routes);
  EXPECT_THAT(run.commands, IsEmpty());
  EXPECT_THAT(run.log, IsEmpty());
  EXPECT_EQ(run.batches, 0u);
  EXPECT_THAT(texts(routes.installed), ElementsAre("0.0.0.0/0", "2000::/3"));
}

TEST(ApplyRouteBatch, TearDownRemovesEverythingInOneBatch) {
  FakeRunner runner;
  auto routes = session(nets({"0.0.0.0/0", "2000::/3"}));
  auto run = apply(runner, {}, settings({}, nets({"2000::/3"})), routes);
  ASSERT_EQ(runner.requests().size(), 1u);
  EXPECT_EQ(runner.requests()[0].input,
            "route del 0.0.0.0/1 dev qeltun0\nroute del 128.0.0.0/1 dev qeltun0\nroute del 2000::/3 dev qeltun0\n");
  EXPECT_THAT(run.log, ElementsAre("3 routes removed routes=2"));
  EXPECT_EQ(run.batches, 1u);
  EXPECT_THAT(routes.installed, IsEmpty());
}

TEST(ApplyRouteBatch, ExcludedNetworksAreCarvedOut) {
  FakeRunner runner;
  auto routes = session({});
  auto run = apply(runner, nets({"0.0.0.0/0"}), settings(nets({"10.0.0.0/8"}), {}), routes);
  std::vector<std::string> pieces{"0.0.0.0/5",  "8.0.0.0/7",  "11.0.0.0/8", "12.0.0.0/6",
                                  "16.0.0.0/4", "32.0.0.0/3", "64.0.0.0/2", "128.0.0.0/1"};
  EXPECT_EQ(texts(routes.installed), pieces);
  // One line for each of the eight pieces and one for the total.
  ASSERT_EQ(run.log.size(), 9u);
  for (std::size_t i = 0; i < pieces.size(); ++i) EXPECT_EQ(run.log[i], "4 route installed route=" + pieces[i]);
  EXPECT_EQ(run.log[8], "3 routes installed routes=8");
  EXPECT_EQ(run.batches, 1u);
}

TEST(ApplyRouteBatch, FailedAddIsLoggedAndTriedAgainNextTime) {
  bool refuse = true;
  FakeRunner runner([&](const platform::CommandRequest& r) -> Result<platform::CommandOutput> {
    // The batch command as a whole is refused, which makes the code fall back to one command per
    // route and shows which of them fails.
    if (r.args[0] == "-batch") return FakeRunner::exit(1, "", "Error: one line failed");
    // Looks for the network among all arguments, so the refusal does not depend on where it stands
    // in the command.
    if (refuse && std::find(r.args.begin(), r.args.end(), "198.51.100.0/24") != r.args.end())
      return FakeRunner::exit(2, "", "Error: Nexthop device is not up.");
    return FakeRunner::ok();
  });
  auto routes = session({});
  auto s = settings({}, {});
  auto run = apply(runner, nets({"192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/24"}), s, routes);
  // Two successes, one failure and the total. The failed route does not stop the third, and the
  // total counts only the two that went in.
  ASSERT_EQ(run.log.size(), 4u);
  EXPECT_EQ(run.log[0], "4 route installed route=192.0.2.0/24");
  EXPECT_THAT(run.log[1], ::testing::StartsWith("2 installing route failed route=198.51.100.0/24 error=ip route "
                                                "replace 198.51.100.0/24 dev qeltun0 metric 1 failed"));
  EXPECT_EQ(run.log[2], "4 route installed route=203.0.113.0/24");
  EXPECT_EQ(run.log[3], "3 routes installed routes=2");
  // The refused network is left out of the installed list, which is why the next batch sees it as
  // missing.
  EXPECT_THAT(texts(routes.installed), ElementsAre("192.0.2.0/24", "203.0.113.0/24"));

  refuse = false;
  FakeRunner again;
  auto second = apply(again, nets({"192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/24"}), s, routes);
  // Two of the three networks are already installed, so only the refused one is sent. As a single
  // change it goes as a plain command and not as a batch.
  EXPECT_THAT(second.commands, ElementsAre("ip route replace 198.51.100.0/24 dev qeltun0 metric 1"));
  // The new route is added at the end of the list and not at its place in the wanted order.
  EXPECT_THAT(texts(routes.installed), ElementsAre("192.0.2.0/24", "203.0.113.0/24", "198.51.100.0/24"));
}

TEST(ApplyRouteBatch, RemovalsComeFirstAndAFailedRemovalIsForgotten) {
  FakeRunner runner([](const platform::CommandRequest& r) -> Result<platform::CommandOutput> {
    // Both the batch and one of the single removals fail, so the code has to go on after an error
    // at each of the two levels.
    if (r.args[0] == "-batch") return FakeRunner::exit(1);
    if (r.args[1] == "del" && r.args[2] == "192.0.2.0/24") return FakeRunner::exit(2, "", "Error: permission denied");
    return FakeRunner::ok();
  });
  auto routes = session(nets({"192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/24"}));
  // Of the three installed networks one is still wanted and two have to go; the IPv6 network is
  // new.
  auto run = apply(runner, nets({"203.0.113.0/24", "2001:db8::/32"}), settings({}, {}), routes);
  auto& cmds = run.commands;
  ASSERT_FALSE(cmds.empty());
  // The addition is the last command, after all the removals.
  EXPECT_EQ(cmds.back(), "ip route replace 2001:db8::/32 dev qeltun0 metric 1");
  ASSERT_EQ(run.log.size(), 4u);
  // The total of one removal comes before the warning about the other, unlike the additions, where
  // the total closes the list.
  EXPECT_EQ(run.log[0], "3 routes removed routes=1");
  EXPECT_THAT(run.log[1], ::testing::StartsWith("2 removing route failed route=192.0.2.0/24 error="));
  EXPECT_EQ(run.log[2], "4 route installed route=2001:db8::/32");
  EXPECT_EQ(run.log[3], "3 routes installed routes=1");
  // The removals and the additions each raise the generation once.
  EXPECT_EQ(run.batches, 2u);
  EXPECT_THAT(texts(routes.installed), ElementsAre("203.0.113.0/24", "2001:db8::/32"));
}

TEST(ApplyRouteBatch, WantedInsideExcludedLeavesNothingNotEvenExtras) {
  FakeRunner runner;
  auto routes = session(nets({"10.1.0.0/16", "2000::/3"}));
  auto s = settings(nets({"10.0.0.0/8"}), nets({"2000::/3"}));
  EXPECT_THAT(desired_routes(nets({"10.1.0.0/16", "10.2.0.0/16"}), s), IsEmpty());
  auto run = apply(runner, nets({"10.1.0.0/16", "10.2.0.0/16"}), s, routes);
  // Both installed routes are removed, the blocked one included, and no addition follows.
  EXPECT_THAT(run.log, ElementsAre("3 routes removed routes=2"));
  EXPECT_THAT(routes.installed, IsEmpty());
  // Extras join a non-empty set once, not twice.
  EXPECT_THAT(texts(desired_routes(nets({"192.0.2.0/24", "2000::/3"}), s)), ElementsAre("192.0.2.0/24", "2000::/3"));
}

TEST(RouteLists, DedupAndSplitByFamily) {
  // The result is sorted as well as freed of doubles: IPv4 before IPv6, and for the same address
  // the shorter prefix first.
  EXPECT_THAT(texts(dedup_prefixes(nets({"10.0.0.0/8", "::/0", "10.0.0.0/8", "10.0.0.0/16"}))),
              ElementsAre("10.0.0.0/8", "10.0.0.0/16", "::/0"));
  // Compared exactly: host bits make a different network.
  EXPECT_THAT(texts(dedup_prefixes(nets({"10.1.2.3/8", "10.0.0.0/8"}))), ElementsAre("10.0.0.0/8", "10.1.2.3/8"));

  auto [v4, v6] = split_by_family(nets({"10.1.2.3/8", "2001:db8::1/32", "192.168.1.0/24"}));
  EXPECT_THAT(texts(v4), ElementsAre("10.0.0.0/8", "192.168.1.0/24"));
  EXPECT_THAT(texts(v6), ElementsAre("2001:db8::/32"));
  auto [e4, e6] = split_by_family({});
  EXPECT_THAT(e4, IsEmpty());
  EXPECT_THAT(e6, IsEmpty());

  // Each network loses the half that is subtracted: the /24 keeps its lower /25, the /8 its upper
  // /9. The result follows the order of the input and is not sorted.
  EXPECT_THAT(texts(subtract_routes(nets({"192.0.2.0/24", "10.0.0.0/8"}), nets({"10.0.0.0/9", "192.0.2.128/25"}))),
              ElementsAre("192.0.2.0/25", "10.128.0.0/9"));
}

}  // namespace
}  // namespace qel::client

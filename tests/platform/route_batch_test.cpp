/*
 * Exercises the helpers that change and query routes through the ip tool, and the PowerShell
 * wrapper, against a scripted runner. A test may hand FakeRunner a lambda that picks the reply
 * from the arguments; run_sync drives the coroutine to its end, and the test compares the result
 * with the command lines the runner recorded. Several networks go out as one script, and when that
 * fails or prints anything, each network is tried alone. Pinning a host route builds on the
 * default-route query, so the order of commands matters there too.
 */
#include "qel-platform/coro_warnings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ip_text.hpp"
#include "log_lines.hpp"
#include "qel-observe/log_capture.hpp"
#include "qel-platform/linux/route_batch.hpp"
#include "support/fake_runner.hpp"
#include "support/run_sync.hpp"

namespace qel::platform {
namespace {

using test::FakeRunner;
using test::run_sync;
using ::testing::ElementsAre;

using qel::test::net;
using qel::test::addr;


// The script goes in as "ip -batch -", two arguments, while a single change has "route" first.
// Replies keyed on this can fail the script alone.
bool is_batch(const CommandRequest& r) { return r.args.size() == 2 && r.args[0] == "-batch"; }

TEST(RunCommand, OutputAndFailureTexts) {
  FakeRunner runner([](const CommandRequest& r) -> Result<CommandOutput> {
    if (r.args[0] == "ok") return FakeRunner::ok("  out\n", "warning on stderr");
    if (r.args[0] == "bad") return FakeRunner::exit(2, "  partial \n", "\n RTNETLINK answers: File exists \n");
    // The literal is split because a hex escape takes in every hex digit that follows: \xFFb would
    // be read as one escape, not as the bytes FF and 62.
    if (r.args[0] == "utf8") return FakeRunner::exit(1, "a\xFF" "b", "");
    // No exit code here: the runner itself fails. That error reaches the caller without the "ip
    // ... failed:" prefix.
    return fail("spawn failed");
  });
  observe::CaptureDispatcher log;
  observe::ScopedDispatcher scope(log);
  // Standard error of a tool that exits 0 is dropped; output is not trimmed.
  EXPECT_EQ(run_sync(run_command(runner, "ip", {"ok", "x"})).value(), "  out\n");
  EXPECT_THAT(qel::test::target_lines(log), ElementsAre("qel_platform::net running command=ok x program=ip"));

  auto bad = run_sync(run_command(runner, "ip", {"bad", "route"}));
  ASSERT_FALSE(bad);
  // Each stream is trimmed, then the two are joined with one space, so standard output gives
  // "partial" and standard error gives the RTNETLINK text.
  EXPECT_EQ(bad.error().display(), "ip bad route failed: partial RTNETLINK answers: File exists");
  ASSERT_TRUE(bad.error().root_as<CommandFailed>());
  EXPECT_EQ(bad.error().root_as<CommandFailed>()->exit_code, 2);

  // The lone FF byte is not valid UTF-8 and becomes U+FFFD, bytes EF BF BD. The space at the end
  // is the joint to an empty standard error.
  EXPECT_EQ(run_sync(run_command(runner, "ip", {"utf8"})).error().display(), "ip utf8 failed: a\xEF\xBF\xBD" "b ");
  EXPECT_EQ(run_sync(run_command(runner, "ip", {"spawn"})).error().display(), "spawn failed");
}

TEST(RunPowershell, ToolAndArguments) {
  FakeRunner runner;
  ASSERT_TRUE(run_sync(run_powershell(runner, "Clear-DnsClientCache")));
  EXPECT_THAT(runner.command_lines(),
              ElementsAre("WindowsPowerShell\\v1.0\\powershell.exe -NoProfile -NonInteractive -Command Clear-DnsClientCache"));
}

// No networks means no command at all; a single one goes out as a plain ip command, with no
// script. "add" turns into "route replace" with metric 1.
TEST(RunRouteBatch, EmptyAndSingleSkipTheBatch) {
  FakeRunner runner;
  EXPECT_TRUE(run_sync(run_route_batch(runner, {}, "tun0", "add")).empty());
  EXPECT_TRUE(runner.requests().empty());

  auto one = run_sync(run_route_batch(runner, {net("10.0.0.0/8")}, "tun0", "add"));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_FALSE(one[0].error);
  EXPECT_THAT(runner.command_lines(), ElementsAre("ip route replace 10.0.0.0/8 dev tun0 metric 1"));
}

TEST(RunRouteBatch, BatchOnStandardInput) {
  FakeRunner runner;
  observe::CaptureDispatcher log;
  observe::ScopedDispatcher scope(log);
  // Two networks make three script lines: the IPv4 default route is written as two /1 halves,
  // which together cover the same addresses. The result still has one entry per network, in input
  // order.
  auto result = run_sync(run_route_batch(runner, {net("0.0.0.0/0"), net("2001:db8::/32")}, "tun0", "add"));
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[0].network, net("0.0.0.0/0"));
  EXPECT_FALSE(result[0].error);
  EXPECT_FALSE(result[1].error);
  auto reqs = runner.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(is_batch(reqs[0]));
  EXPECT_EQ(reqs[0].input.value_or(""),
            "route replace 0.0.0.0/1 dev tun0 metric 1\nroute replace 128.0.0.0/1 dev tun0 metric 1\n"
            "route replace 2001:db8::/32 dev tun0 metric 1\n");
  EXPECT_THAT(qel::test::target_lines(log), ElementsAre("qel_platform::net running script program=ip lines=3"));
}

// Each case pairs a script result with the log line that gives the reason for falling back to
// single commands.
TEST(RunRouteBatch, FailedOrTroubledBatchGoesOneByOne) {
  struct Case {
    CommandOutput batch;
    std::string log;
  } cases[] = {
      {FakeRunner::exit(1, "", "RTNETLINK answers: Invalid argument\nCommand failed -:2\n"),
       "qel_platform::net route batch failed; applying one by one error=ip script failed: RTNETLINK answers: Invalid "
       "argument\nCommand failed -:2"},
      // Exit 0 yet something printed, on either stream.
      {FakeRunner::ok("", "RTNETLINK answers: File exists\n"),
       "qel_platform::net route batch reported trouble; applying one by one output=RTNETLINK answers: File exists"},
  };
  for (const auto& c : cases) {
    FakeRunner runner([&](const CommandRequest& r) -> Result<CommandOutput> {
      if (is_batch(r)) return c.batch;
      if (r.args[2] == "10.0.0.0/8") return FakeRunner::exit(2, "", "RTNETLINK answers: Invalid argument");
      return FakeRunner::ok();
    });
    observe::CaptureDispatcher log;
    observe::ScopedDispatcher scope(log);
    auto result = run_sync(run_route_batch(runner, {net("10.0.0.0/8"), net("192.0.2.0/24")}, "tun0", "add"));
    ASSERT_EQ(result.size(), 2u);
    ASSERT_TRUE(result[0].error);
    // Two spaces after the colon: standard output is empty, and the joining space stays.
    EXPECT_EQ(result[0].error->display(),
              "ip route replace 10.0.0.0/8 dev tun0 metric 1 failed:  RTNETLINK answers: Invalid argument");
    EXPECT_FALSE(result[1].error);
    // One script plus two single commands: the first network's failure does not stop the second.
    EXPECT_EQ(runner.requests().size(), 3u);
    ASSERT_GE(qel::test::target_lines(log).size(), 2u);
    EXPECT_EQ(qel::test::target_lines(log)[1], c.log);
  }
}

// A script that never started leads to the same fallback. Deleting uses "route del" and names no
// metric.
TEST(RunRouteBatch, StartFailureGoesOneByOne) {
  FakeRunner runner([](const CommandRequest& r) -> Result<CommandOutput> {
    if (is_batch(r)) return fail("ip: not found");
    return FakeRunner::ok();
  });
  auto result = run_sync(run_route_batch(runner, {net("10.0.0.0/8"), net("192.0.2.0/24")}, "tun0", "delete"));
  EXPECT_FALSE(result[0].error);
  EXPECT_FALSE(result[1].error);
  EXPECT_THAT(runner.command_lines(), ElementsAre("ip -batch -", "ip route del 10.0.0.0/8 dev tun0",
                                                  "ip route del 192.0.2.0/24 dev tun0"));
}

TEST(RouteChangeOneByOne, DefaultRouteHalvesStopAtFirstError) {
  FakeRunner runner([](const CommandRequest& r) -> Result<CommandOutput> {
    if (r.args[2] == "0.0.0.0/1") return FakeRunner::exit(2, "", "RTNETLINK answers: Network is down");
    return FakeRunner::ok();
  });
  auto result = run_sync(route_change_one_by_one(runner, {net("0.0.0.0/0")}, "tun0", "add"));
  ASSERT_EQ(result.size(), 1u);
  ASSERT_TRUE(result[0].error);
  EXPECT_THAT(result[0].error->display(), ::testing::HasSubstr("Network is down"));
  EXPECT_THAT(runner.command_lines(), ElementsAre("ip route replace 0.0.0.0/1 dev tun0 metric 1"));

  FakeRunner good;
  EXPECT_FALSE(run_sync(route_change_one_by_one(good, {net("::/0")}, "tun0", "add"))[0].error);
  EXPECT_THAT(good.command_lines(), ElementsAre("ip route replace ::/1 dev tun0 metric 1",
                                                "ip route replace 8000::/1 dev tun0 metric 1"));
}

// Changes that find the table already as wanted count as done, though ip exits with 2: "File
// exists" on replace, "No such process" on del.
TEST(RouteChangeOneByOne, RoutesAlreadyAsWantedAreDone) {
  FakeRunner runner([](const CommandRequest& r) -> Result<CommandOutput> {
    if (r.args[1] == "replace") return FakeRunner::exit(2, "", "RTNETLINK answers: File exists");
    return FakeRunner::exit(2, "", "RTNETLINK answers: No such process");
  });
  EXPECT_FALSE(run_sync(route_change_one_by_one(runner, {net("10.0.0.0/8")}, "tun0", "add"))[0].error);
  EXPECT_FALSE(run_sync(route_change_one_by_one(runner, {net("0.0.0.0/0")}, "tun0", "delete"))[0].error);
  EXPECT_EQ(runner.requests().size(), 3u);  // both halves of the default route were tried
}

TEST(RouteChangeOneByOne, GroupsOfSixteenInOrder) {
  FakeRunner runner([](const CommandRequest& r) -> Result<CommandOutput> {
    if (r.args[2] == "10.0.39.0/24") return FakeRunner::exit(2, "", "boom");
    return FakeRunner::ok();
  });
  std::vector<IpNetwork> nets;
  for (int i = 0; i < 40; ++i) nets.push_back(*IpNetwork::make(IpAddr::v4(10, 0, static_cast<std::uint8_t>(i), 0), 24));
  auto result = run_sync(route_change_one_by_one(runner, nets, "tun0", "add"));
  ASSERT_EQ(result.size(), 40u);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(result[i].network, nets[i]);
    EXPECT_EQ(result[i].error.has_value(), i == 39);
  }
  EXPECT_EQ(runner.max_in_flight(), 16u);
  // Each group starts only when the one before has ended entirely.
  const auto& ev = runner.events();
  // running counts commands not yet ended, started those begun in the current group. A start with
  // nothing running closes the group before it: after 16 starts and 16 ends, the 17th start pushes
  // 16 and counts again from 0. Groups that overlapped would merge into one larger number.
  std::vector<std::size_t> group_sizes;
  std::size_t running = 0, started = 0;
  for (const auto& e : ev) {
    if (e.starts_with("start")) {
      EXPECT_TRUE(running == 0 || started > 0) << e;
      if (running == 0 && started > 0) {
        group_sizes.push_back(started);
        started = 0;
      }
      ++running;
      ++started;
    } else {
      --running;
    }
  }
  // No start follows the last group, so the loop never pushes its 8.
  group_sizes.push_back(started);
  EXPECT_THAT(group_sizes, ElementsAre(16u, 16u, 8u));
}

// An empty list is an error even with exit 0. The flag picks the family: false asks with -4, true
// with -6.
TEST(QueryDefaultRoute, ParsesOrFails) {
  FakeRunner runner([](const CommandRequest& r) -> Result<CommandOutput> {
    if (r.args[1] == "-4") return FakeRunner::ok(R"([{"dst":"default","gateway":"198.51.100.1","dev":"eth0"}])");
    return FakeRunner::ok("[]");
  });
  EXPECT_EQ(run_sync(query_default_route(runner, false)).value(), (RouteHop{"eth0", addr("198.51.100.1")}));
  EXPECT_EQ(run_sync(query_default_route(runner, true)).error().display(), "no default route");
  EXPECT_THAT(runner.command_lines(), ElementsAre("ip -j -4 route show default", "ip -j -6 route show default"));
}

// The default route of the endpoint's family supplies gateway and device. An old host route is
// deleted first, and "No such process" from that delete is no failure; then the new one is set, as
// /32 or, for IPv6, /128.
TEST(PinHostRoute, DefaultRouteFirstThenLookup) {
  FakeRunner runner([](const CommandRequest& r) -> Result<CommandOutput> {
    if (r.args[0] == "-j" && r.args[1] == "-4")
      return FakeRunner::ok(R"([{"dst":"default","gateway":"198.51.100.1","dev":"eth0"}])");
    if (r.args[1] == "del") return FakeRunner::exit(2, "", "RTNETLINK answers: No such process");
    return FakeRunner::ok();
  });
  EXPECT_EQ(run_sync(pin_host_route(runner, addr("203.0.113.5"))).value(), (RouteHop{"eth0", addr("198.51.100.1")}));
  EXPECT_THAT(runner.command_lines(),
              ElementsAre("ip -j -4 route show default", "ip route del 203.0.113.5/32 via 198.51.100.1 dev eth0",
                          "ip route replace 203.0.113.5/32 via 198.51.100.1 dev eth0 metric 1"));

  // With the default-route query broken, the hop comes from "ip -j route get" for the endpoint
  // itself.
  FakeRunner lookup([](const CommandRequest& r) -> Result<CommandOutput> {
    if (r.args[1] == "-6") return FakeRunner::exit(1, "", "broken");
    if (r.args[1] == "route" && r.args[2] == "get")
      return FakeRunner::ok(R"([{"dst":"2001:db8:5::1","gateway":"fe80::1","dev":"eth1"}])");
    return FakeRunner::ok();
  });
  EXPECT_EQ(run_sync(pin_host_route(lookup, addr("2001:db8:5::1"))).value(), (RouteHop{"eth1", addr("fe80::1")}));
  EXPECT_EQ(lookup.command_lines().back(), "ip route replace 2001:db8:5::1/128 via fe80::1 dev eth1 metric 1");
}

// Two empty answers give the general message, while a lookup or a replace that fails passes on its
// own error.
TEST(PinHostRoute, Failures) {
  FakeRunner unknown([](const CommandRequest& r) -> Result<CommandOutput> {
    if (r.args[2] == "get") return FakeRunner::ok("[]");
    return FakeRunner::ok("[]");
  });
  EXPECT_EQ(run_sync(pin_host_route(unknown, addr("203.0.113.5"))).error().display(),
            "cannot determine route to tunnel endpoint");

  FakeRunner lookup_fails([](const CommandRequest& r) -> Result<CommandOutput> {
    if (r.args[2] == "get") return FakeRunner::exit(2, "", "RTNETLINK answers: Network is unreachable");
    return FakeRunner::ok("[]");
  });
  EXPECT_EQ(run_sync(pin_host_route(lookup_fails, addr("203.0.113.5"))).error().display(),
            "ip -j route get 203.0.113.5 failed:  RTNETLINK answers: Network is unreachable");

  FakeRunner add_fails([](const CommandRequest& r) -> Result<CommandOutput> {
    if (r.args[0] == "-j") return FakeRunner::ok(R"([{"dst":"default","dev":"eth0"}])");
    if (r.args[1] == "replace") return FakeRunner::exit(2, "", "RTNETLINK answers: Invalid argument");
    return FakeRunner::ok();
  });
  EXPECT_THAT(run_sync(pin_host_route(add_fails, addr("203.0.113.5"))).error().display(),
              ::testing::HasSubstr("Invalid argument"));
}

}  // namespace
}  // namespace qel::platform

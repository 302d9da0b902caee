// The server route pin's decisions, and its watch driven by a manual clock
// with the route tool scripted.
#include "qel-platform/coro_warnings.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ip_text.hpp"
#include "log_lines.hpp"
#include "qel-client/system/route_watch.hpp"
#include "qel-core/async/task.hpp"
#include "qel-observe/log_capture.hpp"
#include "support/fake_runner.hpp"
#include "support/run_sync.hpp"

namespace qel::client {
namespace {

namespace asio = boost::asio;
using test::FakeRunner;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

using qel::test::addr;

TEST(RoutePin, MovedWhenGatewayOrInterfaceDiffers) {
  // The third field is the server address, which a RouteHop does not carry, so only the interface
  // and the gateway can decide whether the route moved.
  PinnedRoute pinned{"eth0", addr("198.51.100.1"), addr("203.0.113.5")};
  struct Case {
    platform::RouteHop now;
    bool moved;
  };
  // Each case after the first changes one field. A pinned gateway against none counts as a move,
  // and so does a gateway of the other address family.
  std::vector<Case> cases{
      {{"eth0", addr("198.51.100.1")}, false},
      {{"eth0", addr("198.51.100.254")}, true},
      {{"wlan0", addr("198.51.100.1")}, true},
      {{"eth0", std::nullopt}, true},
      {{"eth0", addr("2001:db8::1")}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(route_moved(pinned, c.now), c.moved) << c.now.interface;
  // A pin without a gateway equals a hop without one, so two empty gateways are no move, while
  // gaining a gateway is.
  PinnedRoute on_link{"eth0", std::nullopt, addr("203.0.113.5")};
  EXPECT_FALSE(route_moved(on_link, {"eth0", std::nullopt}));
  EXPECT_TRUE(route_moved(on_link, {"eth0", addr("198.51.100.1")}));
}

TEST(RoutePin, LongReconnectPassesComeEveryTwentySeconds) {
  core::ManualClock clock;
  auto t0 = clock.now();
  // One state runs through all the steps, so their order matters and the times must not go
  // backwards.
  RouteWatchTimes times;
  struct Step {
    int at;
    bool connecting;
    bool repin;
  };
  // A pass re-pins once 20 s have gone by both since connecting began and since the last re-pin.
  // Connecting from 0 gives 20 and 40. The break at 45 makes 50 the new start, so 65 is only 15 s
  // in and 70 is due; after the break at 75 the start is 80, so 99 is one second short and 100 is
  // due.
  std::vector<Step> steps{
      {0, true, false},  {5, true, false},   {15, true, false}, {20, true, true},  {25, true, false},
      {35, true, false}, {40, true, true},   {45, false, false}, {50, true, false}, {65, true, false},
      {70, true, true},  {75, false, false}, {80, true, false},  {99, true, false}, {100, true, true},
  };
  for (const auto& s : steps)
    EXPECT_EQ(long_reconnect_pass(times, s.connecting, t0 + std::chrono::seconds(s.at)), s.repin) << "at " << s.at;
  // A break forgets when connecting began, not when the last re-pin was.
  RouteWatchTimes t;
  EXPECT_FALSE(long_reconnect_pass(t, true, t0));
  EXPECT_TRUE(long_reconnect_pass(t, true, t0 + 20s));
  EXPECT_FALSE(long_reconnect_pass(t, false, t0 + 25s));
  // Connecting starts afresh at 30 s, so this pass is 0 s into the new stretch and only 10 s after
  // the last re-pin.
  EXPECT_FALSE(long_reconnect_pass(t, true, t0 + 30s));
  EXPECT_FALSE(t.connecting_since != t0 + 30s);
  EXPECT_TRUE(t.last_long_repin == t0 + 20s);
}

// Builds the one-element array that answer() gives for a route listing. The doubled braces are
// format escapes for single ones, and both arguments go in as they are, so they must not contain
// quotes or backslashes.
std::string default_route_json(std::string_view gateway, std::string_view dev) {
  return fmt::format(R"([{{"dst":"default","gateway":"{}","dev":"{}","protocol":"static","metric":100,"flags":[]}}])",
                     gateway, dev);
}

// The system's events as "<level number> <message> name=value ...".
std::vector<std::string> system_lines(const observe::CaptureDispatcher& log) {
  return qel::test::level_lines(log, "qel_client::system");
}

// A watch on one thread's event loop, stepped by the manual clock.
class WatchRig {
 public:
  // The lambda reads gateway, device and refuse_add when a command runs, not now, so a test can
  // change them between ticks. They are declared after runner and so are not yet set here; no
  // command may run before the constructor is done.
  explicit WatchRig(std::optional<PinnedRoute> pinned)
      : runner([this](const platform::CommandRequest& r) { return answer(r); }),
        cell(std::make_shared<PinCell>(std::move(pinned))),
        changes(core::make_watch<std::uint64_t>(0)),
        scope(log) {}

  // The owner stops the watch by signalling it and letting it end.
  ~WatchRig() {
    // The destructor body runs before any member is destroyed, so the watch ends while the runner,
    // the clock and the cell still exist.
    token.cancel();
    settle();
  }

  // The first pass runs right here at time 0, without a tick. Tests that look only at later
  // commands must first skip its route listing.
  void start() {
    task.emplace(core::spawn(io, watch_server_route(runner, clock, cell, token, status, changes.first)));
    settle();
  }
  // poll() runs what is ready and does not wait, so a sleeping watch moves on only through the
  // manual clock. The twenty rounds are a fixed bound, not a check that the loop is idle.
  void settle() {
    for (int i = 0; i < 20; ++i) {
      io.poll();
      io.restart();
    }
  }
  // Moves to the next tick and runs its pass.
  void tick() {
    // The clock has to move first: the step equals the pause between passes, so the sleeping watch
    // is due exactly when settle() runs.
    clock.advance(5s);
    settle();
  }
  // The caller keeps `seen` as an index into the runner's whole history, starting at 0. Each call
  // returns what came after it and moves it to the end.
  std::vector<std::string> commands_since(std::size_t& seen) {
    auto all = runner.command_lines();
    std::vector<std::string> out(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    seen = all.size();
    return out;
  }
  // The cell is read under its asynchronous lock, hence the coroutine on the same loop. It writes
  // to the local `out` by reference, so it has to finish within settle(), which it can do only if
  // nobody keeps holding the lock.
  std::optional<PinnedRoute> pinned() {
    std::optional<PinnedRoute> out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto locking = cell->lock();
      auto guard = co_await std::move(locking);
      out = guard.route();
    }, asio::detached);
    settle();
    return out;
  }

  Result<platform::CommandOutput> answer(const platform::CommandRequest& r) {
    // Matches "ip -j -4 route ...", where the program name is not among the arguments. The size
    // check comes first because changing commands begin with "route" and are told apart by their
    // second argument.
    if (r.args.size() > 2 && r.args[0] == "-j" && r.args[2] == "route") {
      if (!gateway) return FakeRunner::ok("[]");
      return FakeRunner::ok(default_route_json(*gateway, device));
    }
    // Only the replace is refused. The delete that comes before it still succeeds, which leaves
    // the old route gone when pinning fails.
    if (r.args[1] == "replace" && refuse_add) return FakeRunner::exit(2, "", "Error: Nexthop has invalid gateway.");
    return FakeRunner::ok();
  }

  // Members are destroyed in reverse order, so the loop outlives the task, the cell and the other
  // objects that may still have work on it.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  core::ManualClock clock;
  FakeRunner runner;
  std::shared_ptr<PinCell> cell;
  core::CancelToken token;
  records::StatusTx status;
  // The first half goes to the watch and the second stays here for the tests. The value starts at
  // 0 and grows by one with each signal, so it also counts them.
  std::pair<NetworkChangeTx, core::WatchReceiver<std::uint64_t>> changes;
  observe::CaptureDispatcher log;
  // Must come after log, which it is built from.
  observe::ScopedDispatcher scope;
  std::optional<core::JoinHandle<void>> task;

  // The scripted state of the system. An empty gateway makes the listing an empty array, as with
  // no default route.
  std::optional<std::string> gateway = "198.51.100.1";
  std::string device = "eth0";
  bool refuse_add = false;
};

// The server address is fixed, so two pins made here differ only by gateway or interface.
PinnedRoute pin_via(std::string_view gateway, std::string dev) {
  return PinnedRoute{std::move(dev), addr(gateway), addr("203.0.113.5")};
}

TEST(RouteWatch, EmptyCellEndsAtOnce) {
  WatchRig rig(std::nullopt);
  rig.start();
  EXPECT_TRUE(rig.task->is_finished());
  EXPECT_THAT(rig.runner.command_lines(), IsEmpty());
  // No sleeper on the clock means the watch ended without waiting for a next pass.
  EXPECT_EQ(rig.clock.sleepers(), 0u);
}

TEST(RouteWatch, SteadyRouteOnlyListsTheDefaultRoute) {
  WatchRig rig(pin_via("198.51.100.1", "eth0"));
  // With the tunnel connected, the re-pin for long reconnects stays out of play and the route
  // alone decides.
  rig.status.set_phase(records::phase::Connected{records::TransportKind::Quic});
  rig.start();
  rig.tick();
  rig.tick();
  rig.tick();
  // Four listings for three ticks, since start() already ran a pass.
  EXPECT_THAT(rig.runner.command_lines(), ElementsAre("ip -j -4 route show default", "ip -j -4 route show default",
                                                      "ip -j -4 route show default", "ip -j -4 route show default"));
  EXPECT_EQ(rig.changes.second.get(), 0u);
  EXPECT_THAT(system_lines(rig.log), IsEmpty());
  // The schedule: one pass every 5 s, the next one waiting.
  EXPECT_EQ(rig.clock.next_deadline(), rig.clock.now() + 5s);
}

TEST(RouteWatch, MovedRouteIsPinnedAgainAndSignalled) {
  WatchRig rig(pin_via("198.51.100.1", "eth0"));
  rig.start();
  std::size_t seen = 0;
  rig.commands_since(seen);
  rig.gateway = "198.51.100.254";
  rig.tick();
  // The old host route is deleted by its own gateway and interface before the new one is set, so
  // the watch needs the old pin up to this point.
  EXPECT_THAT(rig.commands_since(seen),
              ElementsAre("ip -j -4 route show default", "ip route del 203.0.113.5/32 via 198.51.100.1 dev eth0",
                          "ip route replace 203.0.113.5/32 via 198.51.100.254 dev eth0 metric 1"));
  EXPECT_EQ(rig.pinned(), pin_via("198.51.100.254", "eth0"));
  EXPECT_EQ(rig.changes.second.get(), 1u);
  EXPECT_THAT(system_lines(rig.log), ElementsAre("3 the network changed: route to the server moved, reconnecting "
                                         "gateway=198.51.100.254 device=eth0"));

  // Another interface with the same gateway is a move too.
  rig.device = "wlan0";
  rig.tick();
  EXPECT_EQ(rig.pinned(), pin_via("198.51.100.254", "wlan0"));
  EXPECT_EQ(rig.changes.second.get(), 2u);
}

TEST(RouteWatch, FailedRepinKeepsTheOldPinAndRetriesAtTheNextPass) {
  WatchRig rig(pin_via("198.51.100.1", "eth0"));
  rig.start();
  std::size_t seen = 0;
  rig.commands_since(seen);
  rig.gateway = "198.51.100.254";
  // The pass now deletes the old route and then fails to set the new one.
  rig.refuse_add = true;
  rig.tick();
  // Keeping the old pin is what brings the retry: the next pass again finds it different from the
  // default route. No signal goes out, as nothing new was pinned.
  EXPECT_EQ(rig.pinned(), pin_via("198.51.100.1", "eth0"));
  EXPECT_EQ(rig.changes.second.get(), 0u);
  // Stops the test here if there is no line, because the next check reads element 0.
  ASSERT_EQ(system_lines(rig.log).size(), 1u);
  EXPECT_THAT(system_lines(rig.log)[0], ::testing::StartsWith("2 pinning the server route again failed; trying again at the "
                                                      "next check error=ip route replace 203.0.113.5/32"));
  rig.commands_since(seen);

  rig.refuse_add = false;
  rig.tick();
  // The retry repeats the whole sequence, including the delete of a route that the failed pass
  // already removed.
  EXPECT_THAT(rig.commands_since(seen),
              ElementsAre("ip -j -4 route show default", "ip route del 203.0.113.5/32 via 198.51.100.1 dev eth0",
                          "ip route replace 203.0.113.5/32 via 198.51.100.254 dev eth0 metric 1"));
  EXPECT_EQ(rig.pinned(), pin_via("198.51.100.254", "eth0"));
  EXPECT_EQ(rig.changes.second.get(), 1u);
}

TEST(RouteWatch, LongReconnectPinsAgainEveryTwentySeconds) {
  WatchRig rig(pin_via("198.51.100.1", "eth0"));
  rig.status.set_phase(records::phase::Reconnecting{"connection lost"});
  rig.start();  // tick at 0 s
  std::vector<int> repins;
  for (int at = 5; at <= 45; at += 5) {
    // The gateway never changes in this test, so a higher count can come only from the
    // long-reconnect rule. Nine ticks end at 45 s, before a third re-pin would be due at 60 s.
    auto before = rig.changes.second.get();
    rig.tick();
    if (rig.changes.second.get() != before) repins.push_back(at);
  }
  EXPECT_THAT(repins, ElementsAre(20, 40));
  // The second line also says 20, although connecting has lasted 40 s by then: the field gives the
  // interval, not the total.
  EXPECT_THAT(system_lines(rig.log), ElementsAre("3 reconnecting for a while: route to the server pinned again seconds=20",
                                         "3 reconnecting for a while: route to the server pinned again seconds=20"));
}

TEST(RouteWatch, NoDefaultRouteChangesNothing) {
  WatchRig rig(pin_via("198.51.100.1", "eth0"));
  // Has to happen before start(), whose first pass already asks for the route.
  rig.gateway.reset();
  rig.start();
  EXPECT_THAT(rig.runner.command_lines(), ElementsAre("ip -j -4 route show default"));
  EXPECT_THAT(system_lines(rig.log), ElementsAre("4 no default route to pin the server to error=no default route"));
  EXPECT_EQ(rig.pinned(), pin_via("198.51.100.1", "eth0"));
}

TEST(RouteWatch, CancelEndsBetweenPassesAndTakingTheRouteEndsTheNextPass) {
  WatchRig rig(pin_via("198.51.100.1", "eth0"));
  rig.start();
  // The watch is asleep between passes here. It ends although the clock does not move, so the
  // token itself wakes it.
  rig.token.cancel();
  rig.settle();
  EXPECT_TRUE(rig.task->is_finished());

  WatchRig taken(pin_via("198.51.100.1", "eth0"));
  taken.start();
  asio::co_spawn(taken.io, [&]() -> asio::awaitable<void> {
    auto locking = taken.cell->lock();
    auto guard = co_await std::move(locking);
    // Empties the cell as an owner taking the route would. The watch does not notice while asleep,
    // so it takes the tick below to end it.
    guard.route().reset();
  }, asio::detached);
  taken.settle();
  taken.tick();
  EXPECT_TRUE(taken.task->is_finished());
  // The one command is the listing from start(); the pass that finds the cell empty runs none.
  EXPECT_EQ(taken.runner.command_lines().size(), 1u);
}

}  // namespace
}  // namespace qel::client

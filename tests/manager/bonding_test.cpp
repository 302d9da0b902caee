// The bonding controller: the tick classification as a table, and the task
// on a manual clock with an injected byte total and a recording starter of
// extra connections, driven on this thread.

#include "qel-platform/coro_warnings.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "qel-client/manager/bonding.hpp"
#include "qel-client/manager/session.hpp"
#include "qel-core/async/clock.hpp"
#include "qel-core/async/task.hpp"
#include "qel-observe/log_capture.hpp"
#include "test_device.hpp"

namespace qel::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Action = BondingAction;

// Bytes that make a rate over one second: 250 000 B/s is exactly 2.0 Mbit/s,
// 37 500 B/s exactly 0.3.
constexpr std::uint64_t kBusy = 250'000;
constexpr std::uint64_t kIdle = 37'500;
// 0.8 Mbit/s, between the idle limit of 0.3 and the busy limit of 2.0, so it counts as neither.
constexpr std::uint64_t kMiddle = 100'000;

struct Step {
  std::int64_t moved;  // below 0: the total goes down by that much
  std::chrono::milliseconds elapsed{1000};
};

std::vector<Step> repeat(std::size_t n, Step s) { return std::vector<Step>(n, s); }
// Joins runs of steps, so a row can be written as 14 idle, 1 busy, 14 idle.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(BondingMeter, ClassifiesTicksAndDecides) {
  struct Row {
    const char* name;
    bool extras_open;
    std::vector<Step> steps;
    std::vector<Action> actions;  // one per step
    double last_rate;
    // A tick of one kind clears the other count, and a middle tick clears both. Opening or closing
    // also starts the count again, so two busy ticks that open extras leave busy at 0 and not 2.
    std::uint32_t busy, idle;  // after the last step
  };
  const auto none = [](std::size_t n) { return std::vector<Action>(n, Action::None); };
  // Puts the deciding action at the end: then(none(14), CloseExtras) is 15 actions, one for each
  // of 15 steps.
  const auto then = [](std::vector<Action> a, Action last) {
    a.push_back(last);
    return a;
  };
  const std::vector<Row> rows = {
      {"rate exactly 2.0 is busy; two in a row open", false, {{kBusy}, {kBusy}}, then(none(1), Action::OpenExtras), 2.0, 0, 0},
      {"just under 2.0 is the middle band", false, {{kBusy - 1}}, none(1), (kBusy - 1) * 8 / 1e6, 0, 0},
      {"rate exactly 0.3 is idle", false, {{kIdle}}, none(1), 0.3, 0, 1},
      {"just over 0.3 is the middle band", false, {{kIdle + 1}}, none(1), (kIdle + 1) * 8 / 1e6, 0, 0},
      {"busy, middle, busy opens nothing", false, {{kBusy}, {kMiddle}, {kBusy}}, none(3), 2.0, 1, 0},
      {"busy ticks count while open, but open nothing", true, {{kBusy}, {kBusy}, {kBusy}}, none(3), 2.0, 3, 0},
      {"14 idle, 1 busy, 14 idle keep the extras", true, repeat(14, {0}) + repeat(1, {kBusy}) + repeat(14, {0}), none(29), 0, 0, 14},
      {"the 15th idle tick closes", true, repeat(15, {0}), then(none(14), Action::CloseExtras), 0, 0, 0},
      {"idle ticks count while closed, but close nothing", false, repeat(16, {0}), none(16), 0, 0, 16},
      {"a counter going down moves 0 bytes", false, {{kBusy}, {-1000}}, none(2), 0, 0, 1},
      {"half the bytes over half a second is busy", false, {{kBusy / 2, 500ms}}, none(1), 2.0, 1, 0},
      {"a first tick at once with nothing moved is idle", false, {{0, 0ms}}, none(1), 0, 0, 1},
      // Under 1 ms counts as 1 ms: 250 bytes then make 2.0 Mbit/s.
      {"a clock read earlier than the last tick measures 1 ms", false, {{250, -5ms}}, none(1), 2.0, 1, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    core::Clock::SteadyTime at{10s};
    // Starts high so that a step below 0 cannot wrap the unsigned total, and so that a meter using
    // the total itself instead of the difference would give absurd rates.
    std::uint64_t total = 1'000'000'000;
    BondingMeter meter(total, at);
    bool open = row.extras_open;
    std::vector<Action> actions;
    double rate = -1;
    for (const auto& s : row.steps) {
      // The sign is taken off before the cast, since a negative value cast to unsigned would
      // become a huge one.
      total = s.moved >= 0 ? total + static_cast<std::uint64_t>(s.moved) : total - static_cast<std::uint64_t>(-s.moved);
      at += s.elapsed;
      auto tick = meter.tick(total, at, open);
      actions.push_back(tick.action);
      rate = tick.rate;
      // The meter is told on each tick whether extras are open, so the test plays the controller's
      // part and follows the actions it gets.
      if (tick.action == Action::OpenExtras) open = true;
      if (tick.action == Action::CloseExtras) open = false;
    }
    EXPECT_EQ(actions, row.actions);
    EXPECT_DOUBLE_EQ(rate, row.last_rate);
    EXPECT_EQ(meter.busy_ticks(), row.busy);
    EXPECT_EQ(meter.idle_ticks(), row.idle);
  }
}

// Converting a double that does not fit the integer type is undefined in C++, so NaN, negative and
// huge rates need an answer of their own: 0 for the first two, the maximum for 1e30, which is far
// above the 1.8e19 that 64 bits hold.
TEST(BondingMeter, WholeMbpsTruncatesAndSaturates) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::vector<std::pair<double, std::uint64_t>> rows = {
      {0.0, 0}, {2.9, 2}, {-3.0, 0}, {std::numeric_limits<double>::quiet_NaN(), 0}, {1e30, kMax},
      {std::numeric_limits<double>::infinity(), kMax}, {12345.99, 12345},
  };
  for (const auto& [rate, want] : rows) EXPECT_EQ(whole_mbps(rate), want) << rate;
}

using testing::device;

// The controller on an event loop this thread polls, so time moves only by
// the manual clock and the log capture sees every event.
class BondingController : public ::testing::Test {
 protected:
  struct Started {
    std::uint64_t conn;
    core::CancelToken token;
    SessionId session_id;
    bool ended = false;
  };

  BondingController() : session(std::make_shared<SessionRecord>(device())) {
    session->clock = &clock;
    // The main connection counts as one of these, so a batch is two extras.
    session->connections = 3;
  }

  void start() {
    BondingSources sources;
    sources.byte_total = [this] {
      ++reads;
      return total;
    };
    sources.start_extra = [this](std::shared_ptr<SessionRecord>, std::uint64_t conn, core::CancelToken token,
                                 SessionId id) -> asio::awaitable<void> {
      // An index and not a reference is kept across the wait: a later push_back may move the
      // vector's elements.
      const std::size_t i = started.size();
      started.push_back(Started{conn, token, id});
      auto cancelled = token.cancelled();
      co_await std::move(cancelled);
      started[i].ended = true;
    };
    controller.emplace(core::spawn(io, run_bonding_controller(session, path, id, std::move(sources))));
    // Runs the controller through its start reading and first tick, up to its first sleep.
    io.poll();
  }

  // One second later with `bytes` moved in it.
  void tick(std::uint64_t bytes, core::Clock::Duration after = 1s) {
    // The bytes go in before the clock moves, so the tick that wakes up already sees them.
    total += bytes;
    clock.advance(after);
    io.poll();
  }

  std::size_t ended() const {
    std::size_t n = 0;
    for (const auto& s : started) n += s.ended;
    return n;
  }

  // Lets the controller and the waiting extras finish while the members they use still exist.
  ~BondingController() override {
    path.cancel();
    io.poll();
  }

  core::ManualClock clock;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  observe::CaptureDispatcher log;
  observe::ScopedDispatcher scope{log};
  std::shared_ptr<SessionRecord> session;
  core::CancelToken path;
  SessionId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::uint64_t total = 5'000;
  std::uint64_t reads = 0;
  std::vector<Started> started;
  std::optional<core::JoinHandle<void>> controller;
};

TEST_F(BondingController, OpensABatchUnderLoadAndClosesItWhenIdle) {
  start();
  EXPECT_EQ(reads, 2u) << "the start reading and a first tick at once";
  tick(kBusy);
  EXPECT_TRUE(started.empty());
  tick(kBusy);
  ASSERT_EQ(started.size(), 2u) << "connections 3: two extras";
  EXPECT_LT(started[0].conn, started[1].conn);
  EXPECT_GE(started[0].conn, 1u);
  // One token is shared by the batch and differs from the path's, so the extras can be closed
  // together while the path stays up.
  EXPECT_EQ(started[0].token, started[1].token);
  EXPECT_NE(started[0].token, path);
  EXPECT_EQ(started[0].session_id, id);
  auto events = log.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().message, "bonding: opening extra connections under load");
  EXPECT_EQ(events.back().field("extra"), "2");
  EXPECT_EQ(events.back().field("mbps"), "2");

  // Still busy: no second batch.
  tick(kBusy);
  tick(kBusy);
  EXPECT_EQ(started.size(), 2u);

  // The busy ticks before left the idle count at 0, so these are idle ticks 1 to 14 and the next
  // one is the 15th, which closes.
  for (int i = 0; i < 14; ++i) tick(0);
  EXPECT_EQ(ended(), 0u);
  EXPECT_FALSE(log.contains("bonding: closing extra connections (idle)"));
  tick(0);
  EXPECT_EQ(ended(), 2u);
  EXPECT_TRUE(log.contains("bonding: closing extra connections (idle)"));

  // A new batch gets new numbers.
  tick(kBusy);
  tick(kBusy);
  ASSERT_EQ(started.size(), 4u);
  EXPECT_GT(started[2].conn, started[1].conn);
  EXPECT_GT(started[3].conn, started[2].conn);
  EXPECT_NE(started[2].token, started[0].token);

  path.cancel();
  io.poll();
  // Two were ended by the idle close; the other two end now because their token follows the
  // path's.
  EXPECT_EQ(ended(), 4u);
  EXPECT_TRUE(controller->is_finished());
}

TEST_F(BondingController, ALateTickIsOneTickAndMovesTheSchedule) {
  start();
  const auto before = reads;
  tick(0, 5500ms);
  EXPECT_EQ(reads, before + 1) << "no catch-up burst";
  // The next tick is planned from now, not from the schedule that was missed.
  EXPECT_EQ(clock.next_deadline(), clock.now() + 1s);
  // The late tick measured 5.5 s: 5.5 x 250 000 bytes is busy, less is not.
  tick(kBusy * 11 / 2 - 1, 5500ms);
  // The tick before moved 1 374 999 bytes in 5.5 s, just under 2.0 Mbit/s, so this is the first
  // busy tick and opens nothing. Measured over one second the earlier one would have been busy,
  // and this one would open a batch.
  tick(kBusy);
  EXPECT_TRUE(started.empty());
}

TEST_F(BondingController, CancellingThePathEndsTheControllerAndItsBatch) {
  start();
  tick(kBusy);
  tick(kBusy);
  ASSERT_EQ(started.size(), 2u);
  path.cancel();
  io.poll();
  EXPECT_EQ(ended(), 2u);
  EXPECT_TRUE(started[0].token.is_cancelled());
  EXPECT_TRUE(controller->is_finished());
  // No sleep is left behind on the clock, so the controller's wait for its next tick ended with
  // the cancel.
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(BondingController, OneConnectionRunsNoController) {
  session->connections = 1;
  start();
  EXPECT_TRUE(controller->is_finished());
  // Not even the start reading is taken: the controller returns before it looks at the counters.
  EXPECT_EQ(reads, 0u);
  tick(kBusy);
  tick(kBusy);
  EXPECT_TRUE(started.empty());
}

}  // namespace
}  // namespace qel::client

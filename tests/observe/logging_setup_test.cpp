/*
 * Tests the installation steps on slots owned by each test and not on the process-wide ones. A
 * call checks the level text, then claims the dispatcher slot, then offers the level to the
 * bridge; it returns nothing on success and a failure text otherwise. Counting the bridge's
 * install calls shows how far a refused call got, and captured lines with a fixed clock show what
 * the installed dispatcher writes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "qel-observe/logging_setup.hpp"
#include "qel-observe/targets.hpp"

namespace {

using namespace qel::observe;

// Stands in for spdlog's default logger.
class FakeBridge final : public BridgeSlot {
 public:
  explicit FakeBridge(bool occupied = false) : occupied_(occupied) {}
  bool install(Level max_level) override {
    // Counted before the refusal, so attempts on an occupied bridge count too.
    installs.fetch_add(1);
    if (occupied_) return false;
    level = max_level;
    return true;
  }
  std::atomic<int> installs{0};
  // Stays empty until an install succeeds, so a refused one can't be mistaken for a level.
  std::optional<Level> level;

 private:
  bool occupied_;
};

std::chrono::system_clock::time_point fixed_time() {
  using namespace std::chrono;
  return sys_days{year{2026} / 12 / 15} + hours{7} + minutes{41} + seconds{52} + microseconds{654321};
}

// GoogleTest builds a new fixture for each test, so the slot starts empty every time.
class LoggingSetup : public ::testing::Test {
 protected:
  std::optional<std::string> init(std::string_view level) {
    return init_logging(LoggingSlots{slot, bridge}, level, capture.sink(), false, fixed_time);
  }
  DispatcherSlot slot;
  FakeBridge bridge;
  CaptureSink capture;
};

TEST_F(LoggingSetup, InstallsFilterOutputAndBridge) {
  ASSERT_EQ(init("debug"), std::nullopt);
  ASSERT_NE(slot.get(), nullptr);
  EXPECT_EQ(bridge.level, Level::Debug);
  // The slot belongs to the test, so the log calls reach its dispatcher only through this scope.
  ScopedDispatcher scope(*slot.get());
  log_debug("qel_client::manager", "shown {}", 1);
  log_trace("qel_client::manager", "hidden");
  log_debug(kUdpSocketTarget, "hidden");
  log_error(kUdpSocketTarget, "send failed");
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 "2026-12-15T07:41:52.654321Z DEBUG qel_client::manager: shown 1\n",
                                 "2026-12-15T07:41:52.654321Z ERROR qel_transport::udp: send failed\n",
                             }));
}

TEST_F(LoggingSetup, RefusedLevelInstallsNothing) {
  // The text is neither trimmed nor given a default: " info" with its leading space and the empty
  // string are refused like an unknown word.
  for (std::string_view text : {"0", "off", "verbose", "", " info"}) {
    EXPECT_EQ(init(text), fmt::format("invalid log level `{}`", text));
  }
  EXPECT_EQ(slot.get(), nullptr);
  EXPECT_EQ(bridge.installs.load(), 0);
  // The refused calls haven't used up the slot, so a valid level still installs.
  EXPECT_EQ(init("info"), std::nullopt);
}

TEST_F(LoggingSetup, SecondCallIsRefusedAndKeepsTheLevel) {
  ASSERT_EQ(init("error"), std::nullopt);
  Dispatcher* first = slot.get();
  EXPECT_EQ(init("trace"), "a global default trace dispatcher has already been set");
  EXPECT_EQ(slot.get(), first);
  EXPECT_FALSE(first->enabled(Level::Warn, "qel_client::manager"));
  // The second call fails at the slot and never gets to the bridge, so the count stays at 1.
  EXPECT_EQ(bridge.installs.load(), 1);
  EXPECT_EQ(bridge.level, Level::Error);
}

TEST_F(LoggingSetup, OccupiedBridgeKeepsTheOutput) {
  FakeBridge occupied(true);
  auto r = init_logging(LoggingSlots{slot, occupied}, "info", capture.sink(), false, fixed_time);
  // The failure concerns the bridge alone. The slot was filled before it, and that dispatcher is
  // kept and not rolled back.
  EXPECT_EQ(r, "attempted to set a logger after the logging system was already initialized");
  ASSERT_NE(slot.get(), nullptr);
  EXPECT_TRUE(slot.get()->enabled(Level::Info, "qel_client::manager"));
}

TEST_F(LoggingSetup, ConcurrentInstallsExactlyOneWins) {
  constexpr int kThreads = 16;
  std::latch start(kThreads);
  std::vector<std::optional<std::string>> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread writes only its own element of a vector sized beforehand, so the results need
      // no lock. The levels alternate so that the callers compete with different settings.
      results[i] = init(i % 2 ? "info" : "debug");
    });
  }
  for (auto& t : threads) t.join();
  int wins = 0;
  for (auto& r : results) {
    if (!r) ++wins;
    else EXPECT_EQ(*r, "a global default trace dispatcher has already been set");
  }
  EXPECT_EQ(wins, 1);
  // Fifteen callers must turn back before the bridge, otherwise this count would exceed 1.
  EXPECT_EQ(bridge.installs.load(), 1);
}

}  // namespace

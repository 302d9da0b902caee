// Node cost, the nodes a watchdog move may go to, and the automatic choice.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "qel-gui/account/node_choice.hpp"

namespace qel::gui {
namespace {

using namespace std::chrono_literals;

// Checks how a node's cost is worked out and how that cost, the allowed flag, set-aside times and
// the user's pick decide which node is used. The first tests call the cost and the switch filter
// directly; the fixture tests go through a NodeChoice that holds the nodes, latencies, pick, clock
// and state folder. The clock is moved by hand, so expiry is tested without waiting. The last test
// also looks at the file that keeps the pick between runs.
records::Node node(std::string id, std::optional<records::Load> load = std::nullopt, bool allowed = true,
                   std::string name = "") {
  records::Node n;
  n.id = id;
  n.name = name.empty() ? id : name;
  n.load = load;
  n.allowed = allowed;
  return n;
}

records::Load load(std::optional<std::uint64_t> score, std::uint64_t devices = 0, std::optional<std::uint64_t> rx = {},
                   std::optional<std::uint64_t> tx = {}) {
  records::Load l;
  l.score = score;
  l.devices = devices;
  l.rx_bps = rx;
  l.tx_bps = tx;
  l.sessions = 999;  // never counted
  l.cpu = 99;
  return l;
}

TEST(NodeCost, LatencyMadeDearerByLoad) {
  struct Case {
    std::optional<records::Load> load;
    std::optional<std::uint32_t> latency;
    double cost;
  };
  // The expected costs follow latency × (1 + busy/100)², with 1000 ms when unmeasured. Busy is the
  // largest of score, device count and traffic share, capped at 100; the share is one point per
  // 10,000,000 bps of rx and tx together. Score 50 at 100 ms gives 100 × 1.5² = 225. With 10
  // devices and 900,000,000 bps the share of 90 wins, giving 100 × 1.9² = 361.
  const std::vector<Case> cases{
      {std::nullopt, 40, 40.0},
      {std::nullopt, std::nullopt, 1000.0},
      {load(50), 100, 225.0},
      {load(std::nullopt, 300), 100, 400.0},                            // devices capped at 100
      {load(std::nullopt, 10, 600'000'000, 300'000'000), 100, 361.0},  // share 90: f = 1.9
      {load(std::nullopt, 10, 5'000'000), 100, 121.0},                  // share rounds down to 0
      {load(250), 60, 240.0},                                           // score past 100 caps
      {load(30, 0, 800'000'000, 800'000'000), 10, 40.0},                // share 160 caps
      {load(0, 0, UINT64_MAX, UINT64_MAX), 10, 40.0},                   // a huge report is busy, not idle
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "latency " << c.latency.value_or(0));
    EXPECT_DOUBLE_EQ(node_cost(node("n", c.load), c.latency), c.cost);
  }
}

TEST(NodeSwitch, QualifyingNodes) {
  const auto now = core::Clock::SteadyTime{} + 1000s;
  // A node qualifies again at the very instant its time is reached, but not 1 ns before. The time
  // for "cur" has already passed, so its refusal comes from being the current node.
  SetAside aside{{"until-now", now}, {"one-ns-later", now + 1ns}, {"cur", now - 1s}};
  struct Case {
    records::Node n;
    bool qualifies;
  };
  const std::vector<Case> cases{
      {node("free"), true},
      {node("until-now"), true},
      {node("one-ns-later"), false},
      {node("cur"), false},
      {node("barred", std::nullopt, false), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n.id);
    EXPECT_EQ(node_switch_filter("cur", aside, now, c.n), c.qualifies);
    // With nothing set aside, every allowed node other than the current one qualifies, which shows
    // that the time alone held "one-ns-later" back.
    if (c.n.id != "cur" && c.n.allowed) {
      EXPECT_TRUE(node_switch_filter("cur", {}, now, c.n));
    }
  }
}

class NodeChoiceTest : public testing::Test {
 protected:
  NodeChoiceTest() {
    folder_ = std::filesystem::temp_directory_path() / ("qel-node-choice-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    c_.state_folder = folder_;
    // The choice keeps a pointer to the clock, so clock_ is declared before c_ and outlives it.
    c_.clock = &clock_;
  }
  ~NodeChoiceTest() override { std::filesystem::remove_all(folder_); }
  std::string picked() const {
    const auto* n = pick_node(c_);
    return n ? n->id : "none";
  }
  core::ManualClock clock_;
  std::filesystem::path folder_;
  NodeChoice c_;
};

TEST_F(NodeChoiceTest, PicksTheCheapestAllowedNodeWithTiesToTheSmallerName) {
  EXPECT_EQ(picked(), "none");
  c_.nodes = {node("barred", std::nullopt, false)};
  EXPECT_EQ(picked(), "none");
  EXPECT_EQ(current_node(c_).node, nullptr);

  // Unmeasured: the least busy wins.
  c_.nodes = {node("busy", load(50)), node("idle", load(0)), node("barred", std::nullopt, false)};
  // Both take the 1000 ms default: busy costs 1000 × 1.5² = 2250, idle 1000.
  EXPECT_EQ(picked(), "idle");
  // Measured: 40 ms at full load (160) loses to 100 ms idle (100).
  c_.nodes = {node("near", load(100)), node("far", load(0))};
  c_.latencies = {{"near", 40}, {"far", 100}};
  EXPECT_EQ(picked(), "far");
  // Equal costs: the smaller name wins wherever it stands; a prefix is smaller.
  c_.latencies.clear();
  // All three cost 1000, so the name decides; b and c tie on that too, and b is expected.
  c_.nodes = {node("a", {}, true, "Tokyo 2"), node("b", {}, true, "Tokyo"), node("c", {}, true, "Tokyo")};
  EXPECT_EQ(picked(), "b");
}

TEST_F(NodeChoiceTest, ASetAsideNodeComesBackAfterSixHundredSeconds) {
  // Costs are 1000 and 1210, so "best" wins again as soon as it may be used.
  c_.nodes = {node("best", load(0)), node("other", load(10))};
  set_node_aside(c_, "best");
  clock_.advance(599s);
  EXPECT_EQ(picked(), "other");
  clock_.advance(1s);
  EXPECT_EQ(picked(), "best");
}

TEST_F(NodeChoiceTest, CurrentNodeAndRegionCodes) {
  // "mine" is the dearest usable node, 1000 × 1.9² = 3610 against 1000 for "auto", so it can come
  // up just by being chosen. A barred or unknown pick falls back to the automatic choice.
  c_.nodes = {node("auto", load(0)), node("barred", load(0), false), node("mine", load(90))};
  c_.chosen_node = "mine";
  EXPECT_EQ(current_node(c_).node->id, "mine");
  c_.chosen_node = "barred";
  EXPECT_EQ(current_node(c_).node->id, "auto");
  c_.chosen_node = "gone";
  EXPECT_EQ(current_node(c_).node->id, "auto");

  // The code is the first two letters in upper case, after trimming. A third letter directly
  // behind them, a single letter or a digit gives none.
  const std::vector<std::pair<std::string, std::optional<std::string>>> regions{
      {"jp", "JP"}, {"JP-Tokyo", "JP"}, {"  us ", "US"}, {"jpn", {}}, {"j", {}}, {"", {}}, {"1a", {}}};
  for (const auto& [text, code] : regions) EXPECT_EQ(region_code(text), code) << text;
}

TEST_F(NodeChoiceTest, SavingAChoiceWritesTheFileAndMarksAMoveOnlyWhenTheNodeChanges) {
  c_.nodes = {node("auto", load(0)), node("other", load(50)), node("barred", load(0), false)};
  // Stays set for the whole test, so the marks below differ through the node change alone.
  c_.connection_busy = true;
  save_node_choice(c_, "auto");  // the automatic choice already uses it
  EXPECT_FALSE(c_.node_change_pending);
  EXPECT_EQ(read_node_choice(folder_), "auto");
  EXPECT_EQ(std::filesystem::status(folder_ / "node.txt").permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));

  save_node_choice(c_, "barred");  // stored although not usable
  EXPECT_EQ(c_.chosen_node, "barred");
  // Marked even though a barred pick falls back to "auto", the node already in use.
  EXPECT_TRUE(c_.node_change_pending);

  // Reset by hand, so the next check sees the effect of the next save alone.
  c_.node_change_pending = false;
  save_node_choice(c_, std::nullopt);  // from a barred pick (auto in use) back to auto
  EXPECT_FALSE(c_.node_change_pending);
  // The automatic choice is stored as the absence of the file.
  EXPECT_FALSE(std::filesystem::exists(folder_ / "node.txt"));

  save_node_choice(c_, "other");
  EXPECT_TRUE(c_.node_change_pending);
  // A file with nothing but whitespace also reads as no pick.
  std::ofstream(folder_ / "node.txt") << "  \n";
  EXPECT_EQ(read_node_choice(folder_), std::nullopt);
}

}  // namespace
}  // namespace qel::gui

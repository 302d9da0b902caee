#pragma once
// Choosing a node: the user's pick kept in "node.txt", else the allowed node
// of lowest cost (latency made dearer by load), skipping nodes the tunnel
// watchdog moved away from recently; and the nodes such a move may go to.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel-records/node.hpp"
#include "qel-core/async/clock.hpp"

namespace qel::gui {

using SetAside = std::map<std::string, core::Clock::SteadyTime, std::less<>>;
using Latencies = std::map<std::string, std::uint32_t, std::less<>>;

inline constexpr auto kSetAsideFor = std::chrono::seconds(600);
inline constexpr double kUnmeasuredLatencyMs = 1000.0;
inline constexpr std::string_view kNodeChoiceFile = "node.txt";

// Busy figure 0 to 100.
std::uint64_t load_percent(const records::Node& node);
// latency (1000 ms when unmeasured) x f x f, f = 1 + load percent / 100.
double node_cost(const records::Node& node, std::optional<std::uint32_t> latency_ms);
// Allowed, not the node in use, and no longer set aside at now.
bool node_switch_filter(std::string_view current, const SetAside& set_aside, core::Clock::SteadyTime now,
                        const records::Node& node);
// Lowest cost among the nodes `qualifies` lets through; equal costs go to
// the smaller name in byte order, equal names to the earlier node.
template <class Pred>
const records::Node* cheapest_node(const std::vector<records::Node>& nodes, const Latencies& latencies, Pred qualifies);

// The account's part that the choice reads and writes.
struct NodeChoice {
  std::vector<records::Node> nodes;
  std::optional<std::string> chosen_node;
  Latencies latencies;
  SetAside set_aside;
  bool connection_busy = false;
  bool node_change_pending = false;
  std::filesystem::path state_folder;
  core::Clock* clock = &core::system_clock();
};

// "node.txt" trimmed; unreadable: none; empty text: none (automatic).
std::optional<std::string> read_node_choice(const std::filesystem::path& state_folder);

const records::Node* pick_node(const NodeChoice& c);
struct CurrentNode {
  const records::Node* node = nullptr;
  std::optional<std::string> region_code;  // two upper-case letters
};
CurrentNode current_node(const NodeChoice& c);
// Two ASCII letters at the start of the trimmed region, not followed by a
// third letter, upper-cased.
std::optional<std::string> region_code(std::string_view region);
// Stores the choice (none: automatic), writes or removes "node.txt" (best
// effort), and marks a running connection to move when the node in use
// changes.
void save_node_choice(NodeChoice& c, std::optional<std::string> choice);
void set_node_aside(NodeChoice& c, const std::string& id);

template <class Pred>
const records::Node* cheapest_node(const std::vector<records::Node>& nodes, const Latencies& latencies,
                                   Pred qualifies) {
  const records::Node* best = nullptr;
  double best_cost = 0;
  for (const auto& n : nodes) {
    if (!qualifies(n)) continue;
    const auto it = latencies.find(n.id);
    const double cost =
        node_cost(n, it == latencies.end() ? std::nullopt : std::optional<std::uint32_t>(it->second));
    if (!best || cost < best_cost || (cost == best_cost && n.name < best->name)) {
      best = &n;
      best_cost = cost;
    }
  }
  return best;
}

}  // namespace qel::gui

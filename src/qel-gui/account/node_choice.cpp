/*
 * Works out which node is in use and keeps the user's choice in memory and on disk. A chosen node
 * wins while it is listed and allowed; otherwise pick_node takes the cheapest allowed node that is
 * not set aside. save_node_choice compares the node in use before and after a change to decide
 * whether a busy connection has to move, and set_node_aside withholds a node from automatic picks
 * for a limited time.
 */
#include "qel-gui/account/node_choice.hpp"

#include "qel-gui/account/regions.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "qel-core/fs.hpp"
#include "qel-core/text.hpp"

namespace qel::gui {

namespace {

constexpr unsigned kNodeChoiceMode = 0644;

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool set_aside_at(const SetAside& set_aside, std::string_view id, core::Clock::SteadyTime now) {
  const auto it = set_aside.find(id);
  // An entry stops counting at the very instant it expires. Expired entries stay in the map and
  // are simply ignored.
  return it != set_aside.end() && now < it->second;
}

// The node in use for a given choice: the chosen node when the list holds
// it and it is allowed, else the automatic one.
const records::Node* in_use(const NodeChoice& c, const std::optional<std::string>& choice) {
  if (choice) {
    for (const auto& n : c.nodes) {
      if (n.id != *choice) continue;
      // The set-aside list is not consulted here, so a node the user chose stays in use even while
      // automatic picks skip it.
      if (n.allowed) return &n;
      break;
    }
  }
  return pick_node(c);
}

}  // namespace

std::uint64_t load_percent(const records::Node& node) { return records::load_rating(node); }

double node_cost(const records::Node& node, std::optional<std::uint32_t> latency_ms) {
  // At 50 percent load f is 1.5, so a 100 ms node costs 225; at 100 percent f is 2 and the same
  // latency costs 400.
  const double f = 1.0 + static_cast<double>(load_percent(node)) / 100.0;
  const double latency = latency_ms ? static_cast<double>(*latency_ms) : kUnmeasuredLatencyMs;
  return latency * f * f;
}

bool node_switch_filter(std::string_view current, const SetAside& set_aside, core::Clock::SteadyTime now,
                        const records::Node& node) {
  if (!node.allowed) return false;
  if (node.id == current) return false;
  return !set_aside_at(set_aside, node.id, now);
}

std::optional<std::string> read_node_choice(const std::filesystem::path& state_folder) {
  std::ifstream in(state_folder / kNodeChoiceFile, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  std::string id(trim_ascii(text));
  if (id.empty()) return std::nullopt;
  return id;
}

const records::Node* pick_node(const NodeChoice& c) {
  const auto now = c.clock->now();
  return cheapest_node(c.nodes, c.latencies,
                       [&](const records::Node& n) { return n.allowed && !set_aside_at(c.set_aside, n.id, now); });
}

std::optional<std::string> region_code(std::string_view region) {
  const std::string_view r = trim_white_space(region);
  if (r.size() < 2 || !ascii_letter(r[0]) || !ascii_letter(r[1])) return std::nullopt;
  // A third letter means a word and not a code: "us-west" gives "US", while "usa" gives none.
  if (r.size() > 2 && ascii_letter(r[2])) return std::nullopt;
  std::string code(r.substr(0, 2));
  for (char& ch : code)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return code;
}

CurrentNode current_node(const NodeChoice& c) {
  CurrentNode out;
  // The pointer refers into c.nodes, so it holds only until that vector is changed or destroyed.
  out.node = in_use(c, c.chosen_node);
  if (out.node) out.region_code = region_code(out.node->region);
  return out;
}

void save_node_choice(NodeChoice& c, std::optional<std::string> choice) {
  // Has to run before chosen_node is replaced at the end, because it resolves the old choice.
  const records::Node* before_node = in_use(c, c.chosen_node);
  std::optional<std::string> before = before_node ? std::optional(before_node->id) : std::nullopt;
  std::optional<std::string> after = choice;
  if (!after) {
    const records::Node* picked = pick_node(c);
    if (picked) after = picked->id;
  }
  // Ids are compared, not choices: going from automatic to the very node automatic had picked
  // leaves both equal and requests no move.
  if (c.connection_busy && before != after) c.node_change_pending = true;

  const auto path = c.state_folder / kNodeChoiceFile;
  if (choice) {
    (void)core::write_file_atomically(path, std::string_view(*choice), kNodeChoiceMode);
  } else {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  c.chosen_node = std::move(choice);
}

// Setting aside an id that is already in the map restarts its 600 seconds from now.
void set_node_aside(NodeChoice& c, const std::string& id) { c.set_aside[id] = c.clock->now() + kSetAsideFor; }

}  // namespace qel::gui

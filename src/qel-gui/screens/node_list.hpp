#pragma once
// The node list of the left panel: the automatic row, the recent and
// favourite places, and every country or region with its nodes, or the
// results of a search. The list only reports what the user did; its host
// (the node panel) carries it out.

#include <imgui.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "qel-records/node.hpp"
#include "qel-gui/account/node_choice.hpp"
#include "qel-gui/screens/favourites_file.hpp"
#include "qel-gui/kit/color.hpp"
#include "qel-gui/kit/texts.hpp"

namespace qel::gui::kit {
class FontSet;
}

namespace qel::gui::screens {

struct NodeListInput {
  std::vector<records::Node> const& nodes;
  std::optional<std::string> const& chosen;
  Latencies const& latencies;
  std::vector<std::string> const& recent;  // most recent first
  IdSet const& favourites;
  IdSet const& expanded;  // region keys
  std::string needle;                     // trimmed and lower-cased search text
  kit::Language language = kit::Language::en;
  records::Node const* picked = nullptr;  // the automatic choice
  kit::FontSet* fonts = nullptr;         // new glyphs are asked for here
};

// What the user did this frame; each slot at most once.
struct NodeListActions {
  std::optional<std::string> choose_and_connect;
  // Set: choose this node, or (inner none) the automatic choice.
  std::optional<std::optional<std::string>> choose;
  std::optional<std::string> toggle_favourite;
  std::optional<std::string> toggle_region;
  bool buy = false;
};

// What the list shows, top to bottom.
namespace item {
struct Automatic {
  std::string title;
  bool selected = false;
};
struct Heading {
  kit::TextId text;
};
struct NoMatch {};
// kind 0 expanded region, 1 collapsed region, 2 plain row.
struct Region {
  std::string key;
  std::string label;
  int kind = 2;
  bool selected = false;
  std::optional<std::string> best_id;  // the node a click chooses
  bool places = false;                 // a Recent or Favourites row
};
struct Card {
  std::string id;
  std::string title;
  std::string subtitle;
  std::optional<std::uint32_t> latency_ms;
  std::optional<std::string> lock;
  bool favourite = false;
  bool selected = false;
  bool allowed = true;
};
}  // namespace item
using NodeListItem = std::variant<item::Automatic, item::Heading, item::NoMatch, item::Region, item::Card>;

std::vector<NodeListItem> node_list_items(NodeListInput const& in);

// Draws the list at the cursor across the available width and fills actions.
void node_list(NodeListInput const& in, NodeListActions& actions);

// A region row, 36 high: 0 not clicked; clicked: 2 for kind 0, 1 for kinds 1 and 2.
int node_row(char const* id, std::string_view region_code, std::string_view label, int kind, bool selected);

struct ChoiceCard {
  std::string title;
  std::string subtitle;
  std::optional<std::uint32_t> latency_ms;
  std::optional<std::string> lock;
  std::optional<bool> star;  // none: the radio mark of the automatic row
  std::string star_tip;
  bool selected = false;
};
// 34 high: 0 nothing, 1 card clicked, 2 star clicked.
int choice_card(char const* id, ChoiceCard const& card);

// The latency's colour: accent below 120 ms, amber from 120, red from 300.
kit::Color latency_color(std::uint32_t ms);

// A 12-point muted line across the available width, cut to fit.
void caption(std::string_view text);

}  // namespace qel::gui::screens

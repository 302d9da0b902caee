// What the node list shows, decided from plain inputs: drawn and tested
// apart from each other.

#include <algorithm>
#include <fmt/format.h>

#include "qel-gui/account/regions.hpp"
#include "qel-gui/screens/node_list.hpp"

namespace qel::gui::screens {
namespace {

using kit::TextId;

std::string tr(TextId id, kit::Language l) { return std::string(kit::text(id, l)); }

// Lives for one node_list_items call and refers to the caller's input without copying it, so it
// must not outlive that call. While automatic is set, selected is false for each id, so the
// automatic row and a place are not marked together.
struct Context {
  NodeListInput const& in;
  int lang;
  bool automatic;  // nothing but the automatic row is shown selected
  bool selected(std::string const& id) const { return !automatic && in.chosen && *in.chosen == id; }
};

records::Node const* find(std::vector<records::Node> const& nodes, std::string const& id) {
  for (auto const& n : nodes)
    if (n.id == id) return &n;
  return nullptr;
}

// Recent or Favourites: one row per region, standing for its best node.
void place_rows(Context const& c, std::vector<records::Node const*> const& entries, std::vector<NodeListItem>& out) {
  std::set<std::string> drawn;
  for (auto const* e : entries) {
    auto key = node_region_code(e->region);
    // The first entry of a region fixes the row's position, so Recent keeps its order when later
    // entries share that region.
    if (!drawn.insert(key).second) continue;
    auto const* best = best_node_in_region(c.in.nodes, c.in.latencies, key);
    // Without a best node for the region the entry itself stands in, so the row still has an id to
    // choose.
    if (!best) best = e;
    out.push_back(item::Region{key, region_name(c.lang, key), 2, c.selected(best->id), best->id, true});
  }
}

item::Card card(Context const& c, records::Node const& n) {
  item::Card k;
  k.id = n.id;
  k.title = fmt::format("{}-{}", region_name(c.lang, n.region), city_name(c.lang, n, c.in.nodes));
  k.subtitle = fmt::format("{}: {}", tr(TextId::devices_connected, c.in.language), n.load ? n.load->devices : 0);
  // A locked node shows the plan it needs instead of a latency, even if one was measured; an
  // allowed node without a measurement shows neither.
  if (n.allowed) {
    if (auto it = c.in.latencies.find(n.id); it != c.in.latencies.end()) k.latency_ms = it->second;
  } else {
    k.lock = n.required_plan.value_or("VIP");
  }
  k.favourite = c.in.favourites.contains(n.id);
  k.selected = c.selected(n.id);
  k.allowed = n.allowed;
  return k;
}

// Only the searched texts are lowered here, so the needle must arrive lower-cased. The region is
// tried both as stored and by its name in the interface language.
bool matches(Context const& c, records::Node const& n) {
  auto const& needle = c.in.needle;
  auto has = [&](std::string const& s) { return unicode_lower(s).find(needle) != std::string::npos; };
  return has(n.name) || has(n.region) || has(region_name(c.lang, n.region));
}

}  // namespace

std::vector<NodeListItem> node_list_items(NodeListInput const& in) {
  int const lang = int(in.language);
  bool chosen_listed = false;
  // A chosen id that is gone from the list, or whose node is not allowed, counts as no choice and
  // gives the mark to the automatic row, provided there is a picked node to name.
  if (in.chosen)
    if (auto const* n = find(in.nodes, *in.chosen)) chosen_listed = n->allowed;
  Context const c{in, lang, !chosen_listed && in.picked != nullptr};
  std::vector<NodeListItem> out;
  bool const searching = !in.needle.empty();

  if (!searching) {
    std::string title = tr(TextId::fastest, in.language);
    if (c.automatic) title = fmt::format("{}  ({})", title, node_display_name(lang, *in.picked, in.nodes));
    out.push_back(item::Automatic{std::move(title), c.automatic});
    std::vector<records::Node const*> recent;
    // Ids that match no node are dropped first, so the heading appears only with at least one row
    // under it.
    for (auto const& id : in.recent)
      if (auto const* n = find(in.nodes, id)) recent.push_back(n);
    if (!recent.empty()) {
      out.push_back(item::Heading{TextId::recent_heading});
      place_rows(c, recent, out);
    }
    std::vector<records::Node const*> favourites;
    for (auto const& n : in.nodes)
      if (in.favourites.contains(n.id)) favourites.push_back(&n);
    if (!favourites.empty()) {
      out.push_back(item::Heading{TextId::favourites_heading});
      place_rows(c, favourites, out);
    }
    out.push_back(item::Heading{TextId::countries_heading});
  }

  // Groups by region key in list order, then sorted by key (stable).
  std::vector<std::pair<std::string, std::vector<records::Node const*>>> groups;
  for (auto const& n : in.nodes) {
    if (searching && !matches(c, n)) continue;
    auto key = node_region_code(n.region);
    auto it = std::find_if(groups.begin(), groups.end(), [&](auto const& g) { return g.first == key; });
    if (it == groups.end()) groups.push_back({std::move(key), {&n}});
    else it->second.push_back(&n);
  }
  std::stable_sort(groups.begin(), groups.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
  if (groups.empty()) out.push_back(item::NoMatch{});
  for (auto const& [key, members] : groups) {
    // A search ignores the expanded set and puts the matching nodes under a plain row; otherwise
    // kind 1 stops after the region's own row.
    int const kind = searching ? 2 : in.expanded.contains(key) ? 0 : 1;
    // The best node is sought with the full node list, not just the members that matched, so in a
    // search the row's target need not have a card below it.
    auto const* best = best_node_in_region(in.nodes, in.latencies, key);
    std::optional<std::string> best_id;
    if (best) best_id = best->id;
    out.push_back(item::Region{key, region_name(lang, key), kind, best && c.selected(best->id), best_id, false});
    if (kind == 1) continue;
    for (auto const* n : members) out.push_back(card(c, *n));
  }
  return out;
}

}  // namespace qel::gui::screens

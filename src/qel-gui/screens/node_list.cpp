/*
 * Draws the node list in one pass over the items built from the input and writes clicks into the
 * caller's actions; choosing, connecting and buying are left to whoever reads them. Rows and cards
 * paint straight into the window's draw list and report a click as a small number, which node_list
 * translates according to the item. The bold font reaches the rows through a file-wide pointer
 * that is set before the loop and cleared after it.
 */
#include "qel-gui/screens/node_list.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include "qel-gui/kit/fonts.hpp"
#include "qel-gui/kit/theme.hpp"
#include "qel-gui/kit/widgets.hpp"
#include "qel-gui/screens/flags.hpp"

namespace qel::gui::screens {
namespace {

using kit::Color;

constexpr float item_spacing = 4;

Color accent() { return kit::palette()[7]; }
Color amber() { return kit::palette()[10]; }
Color red() { return kit::palette()[12]; }

// A colour at the opacity the surrounding style asks for (stale data is
// drawn faded).
Color faded(Color c) { return c.scaled(ImGui::GetStyle().Alpha); }
// Raw draw list calls do not apply the style's alpha themselves, so shapes take their colour
// through here to fade together with the text.
std::uint32_t u32(Color c) { return faded(c).imgui(); }

// The kit's hit area (which brings a focus reached by Tab into view), with
// the accent ring of a focused row.
kit::Response sensed(char const* id, ImVec2 min, ImVec2 max, float rounding) {
  auto r = kit::hit_area(id, min, max);
  if (r.focused) ImGui::GetWindowDrawList()->AddRect(min, max, u32(accent()), rounding, 0, 1.5f);
  return r;
}

// Text at a size in a font, cut with "…" to a width.
void text_in(ImFont* font, ImVec2 pos, float size, Color color, std::string_view text, float width) {
  // A null font keeps the current one, which is also what rows get when no fonts were passed in.
  if (font) ImGui::PushFont(font);
  kit::clipped_text(*ImGui::GetWindowDrawList(), pos, size, faded(color), text, width);
  if (font) ImGui::PopFont();
}

float text_width(float size, std::string const& s) { return ImGui::GetFont()->CalcTextSizeA(size, 1e9f, 0, s.c_str()).x; }

ImFont* strong_font = nullptr;  // set for the frame by node_list

void heading(std::string_view text) {
  // The spacing ImGui adds after the Dummy makes up the rest: 4 + 4 = 8 pixels of extra gap above
  // the caption.
  ImGui::Dummy({0, 8 - item_spacing});
  caption(text);
}

}  // namespace

void caption(std::string_view text) {
  ImVec2 const at = ImGui::GetCursorScreenPos();
  float const w = ImGui::GetContentRegionAvail().x;
  text_in(nullptr, at, 12, kit::muted_text_color(), text, w);
  // Text painted on the draw list does not move the layout cursor, so the space is claimed here.
  ImGui::Dummy({w, 16});
}

// 119 ms gets the accent colour, 120 to 299 amber, and 300 or more red.
Color latency_color(std::uint32_t ms) { return ms >= 300 ? red() : ms >= 120 ? amber() : accent(); }

// Returns 0 without a click, 2 for a click on a row of kind 0, and 1 for a click on other kinds.
int node_row(char const* id, std::string_view region_code, std::string_view label, int kind, bool selected) {
  ImVec2 const min = ImGui::GetCursorScreenPos();
  ImVec2 const max{min.x + ImGui::GetContentRegionAvail().x, min.y + 36};
  auto const r = sensed(id, min, max, 8);
  auto& list = *ImGui::GetWindowDrawList();
  if (selected) list.AddRectFilled(min, max, u32(accent().scaled(0.22f)), 8);
  else if (r.hovered)
    list.AddRectFilled(min, max, u32(kit::pick(Color::straight(0, 0, 0, 7), Color::premul(10, 10, 10, 10))), 8);
  float const cy = (min.y + max.y) / 2;
  flag_image(list, {min.x + 22 - 12, cy - 8}, {min.x + 22 + 12, cy + 8}, region_code);
  text_in(strong_font, {min.x + 42, cy - 15 * 0.6f}, 15, kit::text_color(), label, max.x - min.x - 42 - 8);
  if (!r.clicked) return 0;
  return kind == 0 ? 2 : 1;
}

// Returns 0 without a click, 1 for the body and 2 for the star.
int choice_card(char const* id, ChoiceCard const& c) {
  ImVec2 const min = ImGui::GetCursorScreenPos();
  float const w = ImGui::GetContentRegionAvail().x;
  ImVec2 const max{min.x + w, min.y + 34};
  // What counts here is whether star holds a value, not which: a false one still gets its 26
  // pixels and an outlined star. The body's hit area ends where the star's begins, so one click
  // cannot hit both.
  float const star_w = c.star ? 26.0f : 0.0f;
  auto& list = *ImGui::GetWindowDrawList();
  // The star senses its own clicks; the rest of the card the card's.
  auto const body = sensed(id, min, {max.x - star_w, max.y}, 6);
  kit::Response star;
  if (c.star) {
    ImGui::SetCursorScreenPos({max.x - star_w, min.y});
    std::string const star_id = std::string(id) + "-star";
    star = sensed(star_id.c_str(), {max.x - star_w, min.y}, max, 6);
  }
  bool const hovered = body.hovered || star.hovered;
  if (c.selected) list.AddRectFilled(min, max, u32(accent().scaled(0.30f)), 6);
  else if (hovered)
    list.AddRectFilled(min, max, u32(kit::pick(Color::straight(0, 0, 0, 10), Color::premul(14, 14, 14, 14))), 6);
  float x = min.x + 10;
  // A card without a star shows a round selection mark instead, and its text starts at 28 rather
  // than 10 to clear it.
  if (!c.star) {
    ImVec2 const centre{min.x + 15, (min.y + max.y) / 2};
    Color const mark = c.selected ? accent() : kit::muted_text_color();
    list.AddCircle(centre, 5, u32(mark), 16, 1.5f);
    list.AddCircleFilled(centre, 2, u32(mark), 12);
    x = min.x + 28;
  }
  // From the right: star, then the latency or the lock.
  float right = max.x - star_w - 6;
  if (c.star) {
    char const* s = *c.star ? "★" : "☆";
    ImVec2 const t = ImGui::GetFont()->CalcTextSizeA(15, 1e9f, 0, s);
    list.AddText(ImGui::GetFont(), 15, {max.x - star_w / 2 - t.x / 2, (min.y + max.y - t.y) / 2},
                 u32(*c.star ? amber() : kit::muted_text_color()), s);
    if (star.hovered) ImGui::SetTooltip("%s", c.star_tip.c_str());
  }
  // A known latency hides the lock. Each piece moves right leftwards and the titles get what
  // remains: on a card from 0 to 200 with a star, right starts at 168, a label 30 wide goes to
  // 138, right becomes 132, and a title at 10 may be 122 wide.
  if (c.latency_ms) {
    auto const s = fmt::format("{} ms", *c.latency_ms);
    right -= text_width(12, s);
    list.AddText(ImGui::GetFont(), 12, {right, min.y + 10}, u32(latency_color(*c.latency_ms)), s.c_str());
    right -= 6;
  } else if (c.lock) {
    // A long lock text is cut at 60 pixels so that it cannot squeeze out the title.
    float const lw = std::min(text_width(11, *c.lock), 60.0f);
    right -= lw;
    text_in(nullptr, {right, min.y + 11}, 11, kit::gold_color(), *c.lock, lw);
    right -= 6;
  }
  text_in(nullptr, {x, min.y + 3}, 14, kit::text_color(), c.title, right - x);
  text_in(nullptr, {x, min.y + 19}, 11, kit::muted_text_color(), c.subtitle, right - x);
  // The hit areas may have left the cursor elsewhere; going back to the corner makes the card
  // count as one item 34 high.
  ImGui::SetCursorScreenPos(min);
  ImGui::Dummy({w, 34});
  if (star.clicked) return 2;
  return body.clicked ? 1 : 0;
}

void node_list(NodeListInput const& in, NodeListActions& actions) {
  auto const items = node_list_items(in);
  strong_font = in.fonts ? in.fonts->fonts().bold : nullptr;
  auto want = [&](std::string const& s) {
    if (in.fonts) in.fonts->want(s);
  };
  // These characters are drawn by the cards and by clipped text but need not occur in any title,
  // so they are requested separately.
  want("★☆…");
  auto const tr = [&](kit::TextId id) { return std::string(kit::text(id, in.language)); };
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, item_spacing});
  int section = 0;  // rows are named by section and key, so the focus stays on them
  for (auto const& it : items) {
    if (auto const* a = std::get_if<item::Automatic>(&it)) {
      want(a->title);
      ChoiceCard c{a->title, tr(kit::TextId::fastest_hint), {}, {}, std::nullopt, {}, a->selected};
      // Automatic is passed on as an empty optional, where a node's card passes its id.
      if (choice_card("node-automatic", c) == 1) actions.choose = std::optional<std::string>{};
    } else if (auto const* h = std::get_if<item::Heading>(&it)) {
      // A region listed under two headings thus gets two ids, such as region-1-x and region-2-x,
      // since ImGui needs them to be distinct within a window.
      ++section;
      heading(kit::text(h->text, in.language));
    } else if (std::get_if<item::NoMatch>(&it)) {
      heading(kit::text(kit::TextId::no_node_matches, in.language));
    } else if (auto const* r = std::get_if<item::Region>(&it)) {
      want(r->label);
      std::string const rid = fmt::format("region-{}-{}", section, r->key);
      int const result = node_row(rid.c_str(), r->key, r->label, r->kind, r->selected);
      if (result == 0) continue;
      // A row with places never expands: either kind of click connects to its best node, or does
      // nothing when there is none.
      if (r->places) {
        if (r->best_id) actions.choose_and_connect = r->best_id;
      } else if (result == 1) {
        // The action is a toggle, so it is sent only for a closed region; clicking an open one
        // connects again without folding it.
        if (!in.expanded.contains(r->key)) actions.toggle_region = r->key;
        if (r->best_id) actions.choose_and_connect = r->best_id;
      } else {
        // Rows of kind 0 just open or close and leave the connection alone.
        actions.toggle_region = r->key;
      }
    } else if (auto const* k = std::get_if<item::Card>(&it)) {
      want(k->title);
      want(k->subtitle);
      ChoiceCard c{k->title,
                   k->subtitle,
                   k->latency_ms,
                   k->lock,
                   k->favourite,
                   tr(k->favourite ? kit::TextId::remove_favourite : kit::TextId::add_favourite),
                   k->selected};
      std::string const cid = "node-" + k->id;
      int const result = choice_card(cid.c_str(), c);
      // The star works on locked nodes too, while a click on the body of a node that is not
      // allowed leads to buying instead of choosing it.
      if (result == 2) actions.toggle_favourite = k->id;
      else if (result == 1 && k->allowed) actions.choose = std::optional<std::string>{k->id};
      else if (result == 1) actions.buy = true;
    }
  }
  ImGui::PopStyleVar();
  // Cleared so that no font pointer outlives the frame it was taken for.
  strong_font = nullptr;
}

}  // namespace qel::gui::screens

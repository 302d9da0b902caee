/*
 * Builds the kit's buttons and clipped text on ImGui's low-level item functions. Each button
 * settles its rectangle, passes it to hit_area() for layout, mouse and keyboard handling, and then
 * paints itself from the Response that comes back. Input therefore comes before painting, and the
 * colours show the state of the current frame. Sizes come either from the measured text at the
 * cursor or from a rectangle given by the caller. Colours follow the look in force through pick()
 * and palette().
 */
#include "qel-gui/kit/widgets.hpp"

#include <imgui_internal.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "qel-gui/kit/draw.hpp"
#include "qel-gui/kit/focus.hpp"
#include "qel-gui/kit/items.hpp"
#include "qel-gui/kit/theme.hpp"

namespace qel::gui::kit {

Color text_color() { return pick(Color::rgb(0xf2f2f5), Color::rgb(0x1b1d26)); }
Color muted_text_color() { return pick(Color::rgb(0x9a9aa8), Color::rgb(0x565b6c)); }
Color gold_color() { return pick(Color::rgb(0xf2c14e), Color::rgb(0x855d00)); }
Color card_tint() { return pick(Color::premul(18, 18, 18, 18), Color::straight(0, 0, 0, 13)); }

// Draws nothing at rest. A press takes precedence over hover and focus, which share the weaker
// fill.
void icon_button_backdrop(ImDrawList& list, ImVec2 min, ImVec2 max, Interaction s) {
  bool const strong = s.pressed;
  bool const light = !strong && (s.hovered || s.focused);
  if (!strong && !light) return;
  float const r = std::clamp(std::round((max.y - min.y) / 2), 0.0f, 255.0f);
  Color const fill = strong ? pick(Color::premul(0x1A, 0x1A, 0x1A, 0x1A), Color::straight(0, 0, 0, 19))
                            : pick(Color::premul(0x10, 0x10, 0x10, 0x10), Color::straight(0, 0, 0, 12));
  list.AddRectFilled(min, max, fill.imgui(), r);
  // The sheen covers the upper half only and its radius is rounded down, so it fits inside that
  // half: for height 31 the fill uses 16 and the sheen 15.
  float const rs = std::clamp(std::floor((max.y - min.y) / 2), 0.0f, 255.0f);
  Color const sheen = pick(Color::premul(6, 6, 6, 6), Color::straight(0, 0, 0, 4));
  list.AddRectFilled(min, {max.x, (min.y + max.y) / 2}, sheen.imgui(), rs, ImDrawFlags_RoundCornersTop);
}

// Submits one item to ImGui and merges mouse and keyboard into one Response. The id is hashed with
// the current window's id stack, so it has to be unique there. ItemSize() advances the layout
// cursor even when the caller chose the rectangle.
Response hit_area(char const* id, ImVec2 min, ImVec2 max, bool focusable, bool enabled_here) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  ImGuiID const gid = w->GetID(id);
  ImRect const bb(min, max);
  Response r{false, false, false, min, max};
  ImGui::ItemSize(bb);
  // One value decides the click, the focus and the record.
  if (!enabled_here) ImGui::PushItemFlag(ImGuiItemFlags_Disabled, true);
  // Read after the push, so it covers both enabled_here and a BeginDisabled() block around the
  // call.
  bool const enabled = !(GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled);
  // Scrolled out of view the item stays in the focus chain, so that Tab
  // reaches it and brings it into view.
  KeyFocus::State f;
  if (focusable && enabled) f = key_focus().item(gid);
  if (f.arrived) ImGui::ScrollToRect(w, bb, ImGuiScrollFlags_KeepVisibleEdgeY);
  // ItemAdd() returns false for a clipped item, which then skips the mouse test; clicked and
  // hovered stay false.
  if (ImGui::ItemAdd(bb, gid)) {
    bool hovered = false, held = false;
    r.clicked = ImGui::ButtonBehavior(bb, gid, &hovered, &held);
    r.hovered = hovered;
  }
  if (!enabled_here) ImGui::PopItemFlag();
  // Keyboard activation counts as a click, even for an item that was clipped this frame. A
  // disabled item reports neither.
  r.clicked = enabled && (r.clicked || f.activated);
  r.focused = f.focused;
  if (r.focused) focus_ring(*w->DrawList, min, max);
  record_item(id, min, max, enabled, r.focused, focusable);
  return r;
}

Response icon_button(char const* id, ImVec2 min, ImVec2 max) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  // Computed just as in hit_area(), so comparing it with the active id tells whether this very
  // button is held down. The comparison must follow hit_area(), which is where a press makes the
  // item active.
  ImGuiID const gid = w->GetID(id);
  auto r = hit_area(id, min, max);
  bool const pressed = ImGui::GetActiveID() == gid;
  icon_button_backdrop(*w->DrawList, min, max, {r.hovered, pressed, r.focused});
  return r;
}

namespace {

// Inside BeginDisabled() the style's alpha carries the disabled factor;
// the kit paints with its own colours, so it dims them itself.
Color dimmed(Color c) {
  float const a = ImGui::GetStyle().Alpha;
  return a < 1.0f ? c.scaled(a) : c;
}

void paint_text_button(Response const& r, ImVec2 min, ImVec2 max, std::string_view text, float size, Color fill,
                       Color fill_hover, float rounding, Color label) {
  ImFont* font = ImGui::GetFont();
  std::string const s(text);
  ImVec2 const t = font->CalcTextSizeA(size, 1e9f, 0, s.c_str());
  auto& list = *ImGui::GetWindowDrawList();
  Color const f = dimmed(r.hovered ? fill_hover : fill);
  // A fully transparent fill adds no geometry; the frameless and muted buttons rely on this.
  if (f.a) list.AddRectFilled(min, max, f.imgui(), rounding);
  if (r.focused) list.AddRect(min, max, palette()[7].imgui(), rounding, 0, 1.5f);
  list.AddText(font, size, {min.x + (max.x - min.x - t.x) / 2, min.y + (max.y - min.y - t.y) / 2},
               dimmed(label).imgui(), s.c_str());
}

Response text_button(char const* id, std::string_view text, float size, Color fill, Color fill_hover, float rounding,
                     Color label, ImVec2 padding, float min_height) {
  ImFont* font = ImGui::GetFont();
  std::string const s(text);
  ImVec2 const t = font->CalcTextSizeA(size, 1e9f, 0, s.c_str());
  // The minimum applies to the height only. Text 14 high with padding 6 needs 26, so a minimum of
  // 30 decides; the label is centred in the result.
  ImVec2 const sz{t.x + padding.x * 2, std::max(min_height, t.y + padding.y * 2)};
  ImVec2 const min = ImGui::GetCursorScreenPos();
  ImVec2 const max{min.x + sz.x, min.y + sz.y};
  auto r = hit_area(id, min, max);
  paint_text_button(r, min, max, text, size, fill, fill_hover, rounding, label);
  return r;
}

}  // namespace

Response flat_button(char const* id, std::string_view text, float size) {
  auto const tint = card_tint();
  // The style's padding (10 x 6 unless a caller pushed another).
  return text_button(id, text, size, tint, tint.scaled(1.8f), 15, text_color(), ImGui::GetStyle().FramePadding, 30);
}

Response flat_button_in(char const* id, ImVec2 min, ImVec2 max, std::string_view text, float size, bool framed) {
  if (framed) {
    auto r = hit_area(id, min, max);
    auto const tint = card_tint();
    paint_text_button(r, min, max, text, size, tint, tint.scaled(1.8f), 15, text_color());
    return r;
  }
  // Frameless: nothing at rest, the icon buttons' backdrop under the pointer.
  ImGuiID const gid = ImGui::GetCurrentWindow()->GetID(id);
  auto r = hit_area(id, min, max);
  // Painted before the label, since later shapes in a draw list cover earlier ones.
  icon_button_backdrop(*ImGui::GetWindowDrawList(), min, max, {r.hovered, ImGui::GetActiveID() == gid, r.focused});
  paint_text_button(r, min, max, text, size, {0, 0, 0, 0}, {0, 0, 0, 0}, 0, text_color());
  return r;
}

Response muted_button(char const* id, std::string_view text, float size) {
  return text_button(id, text, size, {0, 0, 0, 0}, {0, 0, 0, 0}, 0, muted_text_color(), {4, 0}, 0);
}

// Predicts the size row_button() will take, for callers that place it beforehand. The 20, 6 and 24
// are twice its padding of 10 and 3 and its minimum height, and the font size 13 is shared; change
// them together.
ImVec2 row_button_size(std::string_view text) {
  std::string const s(text);
  ImVec2 const t = ImGui::GetFont()->CalcTextSizeA(13, 1e9f, 0, s.c_str());
  return {t.x + 20, std::max(24.0f, t.y + 6)};
}

Response row_button(char const* id, std::string_view text) {
  Color const rest = palette()[2];
  return text_button(id, text, 13, rest, palette()[3], 6, text_color(), {10, 3}, 24);
}

Response plan_badge(char const* id, bool active, std::string_view text) {
  ImFont* font = ImGui::GetFont();
  std::string const s(text);
  ImVec2 const t = font->CalcTextSizeA(13, 1e9f, 0, s.c_str());
  ImVec2 const min = ImGui::GetCursorScreenPos();
  // The extra 38 is the 28 before the label, where the crown sits, plus 10 after it.
  ImVec2 const max{min.x + t.x + 38, min.y + 26};
  auto r = icon_button(id, min, max);
  auto& list = *ImGui::GetWindowDrawList();
  ImVec2 const anchor{min.x + 15, (min.y + max.y) / 2 + 1};
  ImVec2 pts[7];
  for (int i = 0; i < 7; ++i) pts[i] = {anchor.x + crown_points[i].x, anchor.y + crown_points[i].y};
  fill_polygon(list, pts, active ? gold_color() : muted_text_color());
  list.AddText(font, 13, {min.x + 28, (min.y + max.y - t.y) / 2}, text_color().imgui(), s.c_str());
  if (r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return r;
}

// Text that fits is returned unchanged. Otherwise characters are dropped until the rest fits
// together with the dots: at 10 per character and a limit of 40, "abcdef" becomes "abc…". If even
// the dots are too wide, they are returned alone. The width callback runs once per dropped
// character, so very long texts cost many measurements.
std::string clip_to_width(std::string_view text, float max_width,
                          const std::function<float(std::string_view)>& width) {
  std::string s(text);
  if (width(s) <= max_width) return s;
  std::string const dots = "…";
  while (!s.empty() && width(s + dots) > max_width) {
    // One whole character off the end, however many bytes it takes.
    auto end = static_cast<std::int32_t>(s.size());
    // Moves end back to the first byte of the last character. With two three-byte Chinese
    // characters it goes from 6 to 3, so a character is never cut in half.
    U8_BACK_1(reinterpret_cast<std::uint8_t const*>(s.data()), 0, end);
    s.resize(static_cast<std::size_t>(end));
  }
  return s + dots;
}

void clipped_text(ImDrawList& list, ImVec2 pos, float size, Color color, std::string_view text, float max_width) {
  ImFont* font = ImGui::GetFont();
  // Passes an explicit end pointer because a string_view need not be null-terminated. Measuring
  // with the font and size used for drawing makes the cut match what appears.
  auto const measure = [&](std::string_view t) { return font->CalcTextSizeA(size, 1e9f, 0, t.data(), t.data() + t.size()).x; };
  std::string const s = clip_to_width(text, max_width, measure);
  list.AddText(font, size, pos, color.imgui(), s.c_str());
}

}  // namespace qel::gui::kit

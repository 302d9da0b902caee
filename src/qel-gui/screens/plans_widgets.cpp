/*
 * Lays out labels, buttons and spinners at the cursor and logs the labels and buttons for the
 * current frame. A piece typically reads the cursor, claims its box as a layout item, then paints
 * into the window's draw list at the saved position. The log is a single static list that empties
 * itself when the frame number changes, and callers can add their own entries with record_item.
 */
#include "qel-gui/screens/plans_widgets.hpp"

#include <string>

#include "qel-gui/kit/draw.hpp"
#include "qel-gui/kit/theme.hpp"

namespace qel::gui::screens::plans_kit {

using kit::Color;

Color muted() { return kit::pick(Color::rgb(0x9a9aa8), Color::rgb(0x565b6c)); }
Color primary_text() { return kit::pick(Color::rgb(0xf2f2f5), Color::rgb(0x1b1d26)); }
Color warning() { return kit::pick(Color::rgb(0xe0a848), Color::rgb(0x955700)); }
Color accent() { return kit::pick(Color::rgb(0x5b9cff), Color::rgb(0x1f62d4)); }
Color danger() { return kit::pick(Color::rgb(0xf0708a), Color::rgb(0xc02c48)); }
// Dark on the lighter accent, white on the darker one: the argument order has to match accent().
Color on_accent() { return kit::pick(Color::rgb(0x14141b), Color::rgb(0xffffff)); }

namespace {

struct Drawn {
  int frame = -1;
  std::vector<DrawnItem> items;
};
// Reading and recording both pass through here, so the first access in a new frame clears the
// list, and the initial -1 makes the very first access do so too.
Drawn& drawn() {
  static Drawn d;
  if (d.frame != ImGui::GetFrameCount()) {
    d.frame = ImGui::GetFrameCount();
    d.items.clear();
  }
  return d;
}

}  // namespace

// The reference is to the live list: later records may move its elements, and the next frame's
// first access empties it.
std::vector<DrawnItem> const& drawn_items() { return drawn().items; }
void record_item(DrawnItem item) { drawn().items.push_back(std::move(item)); }

namespace {

ImFont* face(kit::FontSet& fonts, bool strong) { return strong ? fonts.fonts().bold : fonts.fonts().regular; }

}  // namespace

// The copy supplies the terminating zero that a string_view may lack. 1e9 means no width limit,
// and a wrap width of 0 or less turns wrapping off.
ImVec2 measure(kit::FontSet& fonts, std::string_view text, float size, float wrap_width, bool strong) {
  std::string const s(text);
  return face(fonts, strong)->CalcTextSizeA(size, 1e9f, wrap_width > 0 ? wrap_width : 0, s.c_str());
}

ImVec2 label(kit::FontSet& fonts, std::string_view text, float size, Color color, float wrap_width, bool strong) {
  fonts.want(text);
  std::string const s(text);
  ImFont* font = face(fonts, strong);
  ImVec2 const box = font->CalcTextSizeA(size, 1e9f, wrap_width > 0 ? wrap_width : 0, s.c_str());
  // Read before Dummy, which moves the cursor on. The text is then drawn with the same wrap width
  // it was measured with, so it fills exactly the reserved box.
  ImVec2 const at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(box);
  record_item({DrawnItem::Kind::label, {}, s, at, {at.x + box.x, at.y + box.y}, true});
  ImGui::GetWindowDrawList()->AddText(font, size, at, color.imgui(), s.c_str(), nullptr,
                                      wrap_width > 0 ? wrap_width : 0);
  return box;
}

// The style's item spacing comes on top: with a vertical spacing of 6, gap(6) adds 12.
void gap(float height) { ImGui::Dummy({0, height}); }

void content_width(float width) { ImGui::Dummy({width, 0}); }

void begin_prompt_body(float width) {
  // Pushed before the width item, so that this item of no height adds no vertical gap either.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {8, 0});
  content_width(width);
}

void end_prompt_body() { ImGui::PopStyleVar(); }

ButtonResult button(kit::FontSet& fonts, char const* id, std::string_view text, ButtonLook look, bool enabled) {
  fonts.want(text);
  std::string const s(text);
  ImFont* font = fonts.fonts().regular;
  float const size = 14;
  ImVec2 const t = font->CalcTextSizeA(size, 1e9f, 0, s.c_str());
  ImVec2 const min = ImGui::GetCursorScreenPos();
  // Text of 60 x 14 gives a button of 88 x 30.
  ImVec2 const max{min.x + t.x + 28, min.y + t.y + 16};
  ButtonResult out;
  auto r = kit::hit_area(id, min, max, true, enabled);
  record_item({DrawnItem::Kind::button, id, s, min, max, enabled});
  // Disabled items get no hover from the toolkit; the hint still shows.
  out.hovered = enabled ? r.hovered : ImGui::IsMouseHoveringRect(min, max) && ImGui::IsWindowHovered();
  out.clicked = r.clicked;
  auto& list = *ImGui::GetWindowDrawList();
  Color fill = look == ButtonLook::primary ? accent() : kit::card_tint();
  Color text_colour = look == ButtonLook::primary ? on_accent() : primary_text();
  // Disabled is tested before hover, so a greyed button does not light up.
  if (!enabled) {
    fill = fill.scaled(0.45f);
    text_colour = muted();
  } else if (r.hovered) {
    fill = look == ButtonLook::primary ? fill : fill.scaled(1.8f);
  }
  list.AddRectFilled(min, max, fill.imgui(), 8);
  if (r.focused) list.AddRect(min, max, kit::palette()[7].imgui(), 8, 0, 1.5f);
  list.AddText(font, size, {min.x + 14, min.y + 8}, text_colour.imgui(), s.c_str());
  return out;
}

ButtonResult flat_button(kit::FontSet& fonts, char const* id, std::string_view text, bool enabled) {
  fonts.want(text);
  ImGui::BeginDisabled(!enabled);
  auto const r = kit::flat_button(id, text);
  ImGui::EndDisabled();
  record_item({DrawnItem::Kind::button, id, std::string(text), r.min, r.max, enabled});
  // Disabled items get no hover from the toolkit; the hint still shows.
  return {enabled && r.clicked, ImGui::IsMouseHoveringRect(r.min, r.max) && ImGui::IsWindowHovered()};
}

// At the default height of 30 the circle has its centre 15 in from each edge and a radius of 9.
void spinner_item(float height) {
  ImVec2 const at = ImGui::GetCursorScreenPos();
  ImGui::Dummy({height, height});
  kit::spinner(*ImGui::GetWindowDrawList(), {at.x + height / 2, at.y + height / 2}, height * 0.3f, muted(),
               ImGui::GetTime());
}

}  // namespace qel::gui::screens::plans_kit

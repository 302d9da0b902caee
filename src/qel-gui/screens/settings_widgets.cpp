/*
 * Paints the rows, switches, choices and cards of the settings screens straight into the current
 * ImGui window's draw list. A row widget first works out its rectangle from the cursor and the
 * available width, hands it to row_surface for recording, hit testing and background, then paints
 * its own content on top. An open card is held in one shared slot that narrows the available
 * width, so the begin and end calls must come in pairs. Text and shapes take their colours through
 * one fading step, which makes a disabled scope look dimmed. A second shared store keeps the
 * recorded widgets of a frame.
 */
#include "qel-gui/screens/settings_widgets.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "qel-gui/kit/draw.hpp"
#include "qel-gui/kit/items.hpp"
#include "qel-gui/kit/theme.hpp"

namespace qel::gui::screens {
namespace {

using kit::Color;

// min is the outer top left corner, but right is the content's edge, 18 inside the painted one.
// end_settings_card adds the 18 back.
struct Card {
  ImVec2 min;
  float right;
};
// Empty while no card is open. There is a single slot, so a second begin would overwrite the first
// card's bounds.
std::optional<Card>& open_card() {
  static std::optional<Card> card;
  return card;
}

constexpr float row_height = 54;

}  // namespace

// Both palettes are built once and the look is read on each call, so a change of theme shows at
// the next call. The initialisers are positional and must keep the field order of SettingsPalette.
SettingsPalette const& settings_palette() {
  static SettingsPalette const light{Color::rgb(0x1b1d26), Color::rgb(0x565b6c), Color::rgb(0x1f62d4),
                                     Color::premul(0, 0, 0, 10),  Color::premul(0, 0, 0, 19), Color::rgb(0xb8bdca),
                                     Color::rgb(0x1f62d4),        Color::rgb(0xffffff),       Color::rgb(0x955700),
                                     Color::rgb(0xc02c48)};
  static SettingsPalette const dark{Color::rgb(0xf2f2f5),           Color::rgb(0x9a9aa8),
                                    Color::rgb(0x5b9cff),           Color::premul(14, 14, 14, 14),
                                    Color::premul(26, 26, 26, 26),  Color::rgb(0x5a5a66),
                                    Color::rgb(0x5b9cff),           Color::rgb(0xf2f2f5),
                                    Color::rgb(0xe0a848),           Color::rgb(0xf0708a)};
  return kit::light_theme.load() ? light : dark;
}

// Reads the flags BeginDisabled sets, through ImGui's internal context, so it needs a current
// context and must be called inside the scope it asks about.
bool scope_disabled() { return (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) != 0; }

std::uint32_t faded(Color c) {
  ImVec4 v = ImGui::ColorConvertU32ToFloat4(c.imgui());
  return ImGui::GetColorU32(v);  // the style alpha carries the disabled look
}

// The copy gives the text a terminating zero, which a string_view need not have and CalcTextSizeA
// relies on when no end is passed. A wrap of 0 means no wrapping, and the huge maximum width keeps
// the text from being cut.
ImVec2 text_size(std::string_view text, float size, float wrap) {
  std::string const s(text);
  return ImGui::GetFont()->CalcTextSizeA(size, 1e9f, wrap, s.c_str());
}

void text_at(ImDrawList& list, ImVec2 pos, float size, Color color, std::string_view text) {
  std::string const s(text);
  list.AddText(ImGui::GetFont(), size, pos, faded(color), s.c_str());
}

void text_centred_v(ImDrawList& list, float x, float y, float size, Color color, std::string_view text) {
  text_at(list, {x, y - text_size(text, size).y / 2}, size, color, text);
}

// Takes the nearer of the window's and the card's edge, and gives 0 instead of a negative width
// once the cursor is past it.
float available_width() {
  float const window_right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
  float const right = open_card() ? std::min(window_right, open_card()->right) : window_right;
  return std::max(0.0f, right - ImGui::GetCursorScreenPos().x);
}

// Draws the text itself, then reports its size with ItemSize. That moves the cursor on and lets an
// enclosing group, such as a card, grow around the label.
void wrapped_label(std::string_view text, float size, Color color) {
  std::string const s(text);
  float const w = available_width();
  ImVec2 const pos = ImGui::GetCursorScreenPos();
  ImVec2 const sz = ImGui::GetFont()->CalcTextSizeA(size, 1e9f, w, s.c_str());
  ImGui::GetWindowDrawList()->AddText(ImGui::GetFont(), size, pos, faded(color), s.c_str(), nullptr, w);
  ImGui::ItemSize(ImRect(pos, {pos.x + sz.x, pos.y + sz.y}));
}

// Position and size are taken before wrapped_label moves the cursor, with the same size and width,
// so the recorded box matches the painted text.
void notice_label(std::string_view id, std::string_view text) {
  ImVec2 const at = ImGui::GetCursorScreenPos();
  ImVec2 const size = text_size(text, 13, available_width());
  wrapped_label(text, 13, kit::palette()[10]);
  kit::record_text(id, text, at, {at.x + size.x, at.y + size.y});
}

void section_heading(std::string_view text) {
  ImGui::Dummy({0, 2});
  wrapped_label(text, 14, settings_palette().secondary);
}

namespace {
// Frame -1 matches no real frame count, so the first record always starts a fresh list.
struct Drawn {
  int frame = -1;
  std::vector<WidgetRecord> widgets;
};
Drawn& drawn() {
  static Drawn d;
  return d;
}
}  // namespace

// The first record in a new frame clears the list. A frame that records nothing leaves the earlier
// entries in place.
void record_widget(std::string id, std::string_view label, ImVec2 min, ImVec2 max) {
  auto& d = drawn();
  if (d.frame != ImGui::GetFrameCount()) {
    d.frame = ImGui::GetFrameCount();
    d.widgets.clear();
  }
  // The enabled flag is read here, so recording has to happen while the row's disabled scope is
  // still open.
  d.widgets.push_back({std::move(id), std::string(label), min, max, !scope_disabled()});
}

std::vector<WidgetRecord> const& widgets_drawn() { return drawn().widgets; }

// The hit test comes before the painting, so this frame's hover already picks the fill. In a
// disabled scope click and hover are cleared, which also keeps the hover fill and the hand cursor
// away.
kit::Response row_surface(ImVec2 min, ImVec2 max, std::string const& identity, std::string_view label) {
  bool const disabled = scope_disabled();
  record_widget(identity, label, min, max);
  auto r = kit::hit_area(identity.c_str(), min, max);
  if (disabled) r.clicked = r.hovered = false;
  auto const& p = settings_palette();
  auto& list = *ImGui::GetWindowDrawList();
  list.AddRectFilled(min, max, faded(r.hovered ? p.surface_hover : p.surface_idle), 12);
  if (r.focused) list.AddRect(min, max, faded(p.accent), 12, 0, 1.5f);
  if (r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return r;
}

namespace {

// The full available width, 54 points high, at the cursor.
std::pair<ImVec2, ImVec2> allocate_row() {
  // Only computes the rectangle; the cursor stays where it is.
  ImVec2 const min = ImGui::GetCursorScreenPos();
  return {min, {min.x + available_width(), min.y + row_height}};
}

// The tag keeps widgets of different kinds apart when they share a title: "row/X" and "toggle/X".
// Two of the same kind with the same title in one window would share an identity.
std::string identity(char const* tag, std::string_view title) { return std::string(tag) + "/" + std::string(title); }

}  // namespace

void chevron(ImDrawList& list, float right, float c, Color color) {
  // The font's glyph is a dot at this size; the strokes keep its 24-point box.
  list.AddLine({right - 6, c - 6}, {right - 1, c}, faded(color), 1.6f);
  list.AddLine({right - 1, c}, {right - 6, c + 6}, faded(color), 1.6f);
}

kit::Response setting_row(SettingsIcon icon, std::string_view title, std::string_view value, bool chevron) {
  auto const [min, max] = allocate_row();
  auto r = row_surface(min, max, identity("row", title), title);
  auto const& p = settings_palette();
  auto& list = *ImGui::GetWindowDrawList();
  float const L = min.x, R = max.x, c = (min.y + max.y) / 2;
  draw_settings_icon(list, icon, {L + 20, c - 11}, 22, p.text);
  text_centred_v(list, L + 62, c - 10, 16, p.text, title);
  // The value: only its first wrapped line shows.
  float const w = std::max(0.0f, R - 50 - (L + 62));
  // The line height is measured without wrapping, while the drawing wraps at w. The clip rectangle
  // is one line plus 2 high, so the wrapped rest is cut off.
  if (w > 0 && !value.empty()) {
    std::string const s(value);
    float const line = text_size(value, 12).y;
    ImVec4 const clip{L + 62, c + 2, L + 62 + w, c + 2 + line + 2};
    list.AddText(ImGui::GetFont(), 12, {L + 62, c + 2}, faded(p.secondary), s.c_str(), nullptr, w, &clip);
  }
  // The bool parameter hides the function of the same name, hence the qualified call.
  if (chevron) screens::chevron(list, R - 18, c, p.secondary);
  return r;
}

// The identity serves both the hit test and the stored knob position, so a title that changes, for
// instance with the language, starts with a fresh position.
bool toggle_switch(std::string_view title, std::string_view subtitle, std::string_view hover, bool& value) {
  auto const [min, max] = allocate_row();
  auto const id = identity("toggle", title);
  auto r = row_surface(min, max, id, title);
  // Flipped before the painting, so the knob starts towards the new side in this frame.
  if (r.clicked) value = !value;
  auto const& p = settings_palette();
  auto& list = *ImGui::GetWindowDrawList();
  float const L = min.x, R = max.x, c = (min.y + max.y) / 2;
  ImVec2 const t0{R - 62, c - 12}, t1{R - 18, c + 12};
  text_centred_v(list, L + 20, c - 10, 16, p.text, title);
  // Keeps the subtitle 12 clear of the track. The max stops the clip rectangle from turning inside
  // out on a very narrow row.
  list.PushClipRect({L, min.y}, {std::max(L, t0.x - 12), max.y}, true);
  text_centred_v(list, L + 20, c + 11, 12, p.secondary, subtitle);
  list.PopClipRect();
  // The knob moves linearly towards the value over the style's time.
  float& a = *ImGui::GetStateStorage()->GetFloatRef(ImGui::GetID(id.c_str()), value ? 1.0f : 0.0f);
  // A switch seen for the first time starts at its value, without a slide. The reference points
  // into ImGui's state storage and holds only until another key is added there, so it is used up
  // before the tooltip.
  a = kit::toggle_position(a, value, ImGui::GetIO().DeltaTime);
  // Mixes one colour channel: from 184 to 31 at a = 0.5 gives 107.5, rounded to 108.
  auto blend = [a](std::uint8_t off, std::uint8_t on) {
    return std::uint8_t(std::clamp(std::lround(off + (float(on) - float(off)) * a), 0l, 255l));
  };
  Color const track{blend(p.track_off.r, p.track_on.r), blend(p.track_off.g, p.track_on.g),
                    blend(p.track_off.b, p.track_on.b), 255};
  list.AddRectFilled(t0, t1, faded(track), 12);
  // The track is 44 wide and 24 high, so the knob's centre travels 20, from 12 inside the left end
  // to 12 inside the right.
  list.AddCircleFilled({t0.x + 12 + (44 - 24) * a, c}, 9, faded(p.knob), 24);
  if (!hover.empty() && r.hovered) {
    std::string const h(hover);
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(ImGui::GetFontSize() * 30);
    ImGui::TextUnformatted(h.c_str());
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
  }
  return r.clicked;
}

// Only reports the click; the caller changes the selection. Without a description the title moves
// to the row's middle.
kit::Response choice_selector(std::string_view title, std::string_view description, bool selected) {
  auto const [min, max] = allocate_row();
  auto r = row_surface(min, max, identity("choice", title), title);
  auto const& p = settings_palette();
  auto& list = *ImGui::GetWindowDrawList();
  float const L = min.x, c = (min.y + max.y) / 2;
  list.AddCircle({L + 26, c}, 8, faded(selected ? p.accent : p.secondary), 24, 1.5f);
  if (selected) list.AddCircleFilled({L + 26, c}, 4.5f, faded(p.accent), 16);
  if (description.empty()) {
    text_centred_v(list, L + 50, c, 16, p.text, title);
  } else {
    text_centred_v(list, L + 50, c - 10, 16, p.text, title);
    text_centred_v(list, L + 50, c + 11, 12, p.secondary, description);
  }
  return r;
}

// The card's height is unknown until its content is drawn. The content therefore goes to channel
// 1, leaving channel 0 for the background that end_settings_card paints beneath it. With the left
// edge at 100 and a width of 400, content starts at 118 and ends at 482, which leaves 364.
void begin_settings_card() {
  ImVec2 const min = ImGui::GetCursorScreenPos();
  float const right = min.x + available_width();
  open_card() = Card{min, right - 18};
  auto& list = *ImGui::GetWindowDrawList();
  list.ChannelsSplit(2);
  list.ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos({min.x + 18, min.y + 14});
  ImGui::BeginGroup();
}

// Needs an open card, since the slot is dereferenced unchecked. The group's rectangle must be read
// straight after EndGroup, before another item replaces it.
void end_settings_card() {
  ImGui::EndGroup();
  auto const card = *open_card();
  open_card().reset();
  float const bottom = ImGui::GetItemRectMax().y + 14;
  auto& list = *ImGui::GetWindowDrawList();
  list.ChannelsSetCurrent(0);
  list.AddRectFilled(card.min, {card.right + 18, bottom}, faded(settings_palette().surface_idle), 12);
  list.ChannelsMerge();
  // Goes back to the corner and claims the whole card as one item, so what follows is laid out
  // below the lower margin.
  ImGui::SetCursorScreenPos(card.min);
  ImGui::Dummy({card.right + 18 - card.min.x, bottom - card.min.y});
}

}  // namespace qel::gui::screens

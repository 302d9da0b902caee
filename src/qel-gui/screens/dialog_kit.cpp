/*
 * Builds the widgets of the account dialogs on ImGui and the kit. Panels and cards push their
 * inner width on a shared stack that content_width reads, so labels and fields fit the innermost
 * frame; each begin needs its end, in reverse order. A text field notes whether Enter was pressed
 * in it, and a button drawn later in the panel can take that as its click, so fields come before
 * the button that submits them. Widgets also report what they draw to dialog_item_log when it is
 * set.
 */
#include "qel-gui/screens/dialog_kit.hpp"

#include <fmt/format.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <vector>

#include "qel-gui/account/regions.hpp"
#include "qel-gui/kit/draw.hpp"
#include "qel-gui/kit/focus.hpp"
#include "qel-gui/kit/items.hpp"
#include "qel-gui/kit/theme.hpp"
#include "qel-gui/kit/widgets.hpp"

namespace qel::gui::screens {
namespace {

// Enter in the panel's last field drawn (Tab between fields and buttons is
// the kit's focus chain).
struct FieldChain {
  // Describes the latest text field only: each text_field call overwrites it, and begin_panel
  // clears it so that Enter does not carry over into the next panel.
  bool enter_last = false;
};
FieldChain chain;

// Kept from begin_card to end_card, because the background can be drawn only once the content's
// height is known.
struct Card {
  ImVec2 start;
  float width;
  CardStyle style;
};
// Stacks of what is open now. A card pushes on both, a panel on widths only.
std::vector<Card> cards;
std::vector<float> widths;

// The false turns key repeat off, so holding a key down counts once.
bool pressed(ImGuiKey key) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), false); }

}  // namespace

std::vector<DialogItem>* dialog_item_log = nullptr;

namespace {
void record(DialogItem item) {
  if (dialog_item_log) dialog_item_log->push_back(std::move(item));
}
}  // namespace

std::string_view trimmed(std::string_view s) { return trim_white_space(s); }

std::size_t char_count(std::string_view utf8) {
  // Counts the bytes that do not continue a character, that is, those not of the form 10xxxxxx.
  // "é" is C3 A9: C3 masks to C0 and counts, A9 masks to 80 and does not, giving 1.
  return std::size_t(std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

kit::Color accent() { return kit::palette()[7]; }
kit::Color on_accent() { return kit::palette()[8]; }
kit::Color red() { return kit::palette()[12]; }
kit::Color amber() { return kit::palette()[10]; }

void begin_panel(float width) {
  // The empty item makes the window at least as wide as the panel even when the content is
  // narrower. The next line takes back the item spacing it added, so the panel starts at the
  // original height.
  ImGui::Dummy({width, 0});
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y);
  widths.push_back(width);
  // The wrap position is measured from the window's left edge, not from the cursor, hence the sum.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  chain.enter_last = false;
}

void end_panel() {
  ImGui::PopTextWrapPos();
  widths.pop_back();
}

float content_width() {
  float const avail = ImGui::GetContentRegionAvail().x;
  if (widths.empty()) return avail;
  float const left = ImGui::GetCursorScreenPos().x - ImGui::GetWindowPos().x - ImGui::GetCurrentWindow()->DC.Indent.x;
  (void)left;
  return std::min(avail, widths.back());
}

void heading_text(DialogContext const& ctx, std::string_view text) {
  // Without fonts, label receives null and falls back to the current font.
  label(text, 18, kit::text_color(), ctx.fonts ? ctx.fonts->bold : nullptr);
  space(4);
}

void label(std::string_view text, float size, kit::Color color, ImFont* font) {
  if (!font) font = ImGui::GetFont();
  float const width = content_width();
  ImVec2 const pos = ImGui::GetCursorScreenPos();
  // Measured with the same wrap width as the drawing below, so the reserved box fits the wrapped
  // text.
  ImVec2 const t = font->CalcTextSizeA(size, 1e9f, width, text.data(), text.data() + text.size());
  record({DialogItem::label, {}, std::string(text), true, false, pos, {pos.x + t.x, pos.y + t.y}});
  ImGui::ItemSize(ImVec2{t.x, t.y});
  // A label scrolled out of view is not drawn. It has already been logged and has taken its space,
  // so the layout does not jump.
  if (!ImGui::ItemAdd(ImRect(pos, {pos.x + t.x, pos.y + t.y}), 0)) return;
  ImGui::GetWindowDrawList()->AddText(font, size, pos, color.imgui(), text.data(), text.data() + text.size(), width);
}

void space(float points) {
  ImGui::Dummy({0, points});
  // Takes back the spacing that Dummy adds after itself: space(8) moves the cursor down by 8, not
  // by 8 plus ItemSpacing.y.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y);
}

CardStyle neutral_card() { return {kit::card_tint(), {0, 0, 0, 0}, 4}; }
CardStyle gold_card() { return {kit::gold_color().scaled(0.07f), kit::gold_color().scaled(0.28f), 4}; }

void begin_card(CardStyle const& style) {
  ImVec2 const start = ImGui::GetCursorScreenPos();
  float const width = content_width();
  cards.push_back({start, width, style});
  // The content goes to channel 1 and end_card paints the background into channel 0, so the fill
  // lies underneath although it is drawn later. A draw list cannot be split twice, so cards must
  // not be nested in one window.
  ImGui::GetWindowDrawList()->ChannelsSplit(2);
  ImGui::GetWindowDrawList()->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos({start.x + 12, start.y + 11});
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {8, style.spacing});
  // 24 is the inset of 12 on both sides: a card 400 wide leaves 376 for its content.
  widths.push_back(width - 24);
  // The group spans the card's inner width, so rows can align to its right.
  ImGui::Dummy({width - 24, 0});
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() - style.spacing);
}

void end_card() {
  widths.pop_back();
  ImGui::PopStyleVar();
  ImGui::EndGroup();
  Card const c = cards.back();
  cards.pop_back();
  // The last item is now the whole group, so its lower edge plus the same inset of 11 as at the
  // top gives the card's bottom.
  float const bottom = ImGui::GetItemRectMax().y + 11;
  auto* list = ImGui::GetWindowDrawList();
  list->ChannelsSetCurrent(0);
  ImVec2 const max{c.start.x + c.width, bottom};
  // A colour with zero alpha means no fill, or no stroke in the next line.
  if (c.style.fill.a) list->AddRectFilled(c.start, max, c.style.fill.imgui(), 10);
  if (c.style.stroke.a) list->AddRect(c.start, max, c.style.stroke.imgui(), 10, 0, 1);
  list->ChannelsMerge();
  // The group covered only the inset content. Going back to the corner and placing a Dummy of the
  // full size makes the layout count the padding too.
  ImGui::SetCursorScreenPos(c.start);
  ImGui::Dummy({c.width, bottom - c.start.y});
}

// Also used by button and mode_switch to draw, so a size asked for in advance matches. A text 50
// wide with the default padding of 14 gives 78.
ImVec2 button_size(std::string_view text, ButtonOptions const& o) {
  ImVec2 const t = ImGui::GetFont()->CalcTextSizeA(o.size, 1e9f, 0, text.data(), text.data() + text.size());
  return {t.x + o.padding.x * 2, t.y + o.padding.y * 2};
}

bool button(char const* id, std::string_view text, ButtonOptions const& o) {
  ImVec2 const sz = button_size(text, o);
  ImVec2 const min = ImGui::GetCursorScreenPos();
  ImVec2 const max{min.x + sz.x, min.y + sz.y};
  auto const r = kit::hit_area(id, min, max, true, o.enabled);
  record({DialogItem::button, id, std::string(text), o.enabled, false, min, max, r.focused});
  // Refers to the last item, so it must be asked before another one is added after hit_area.
  bool const active = ImGui::IsItemActive();
  kit::Color fill{0, 0, 0, 0}, ink = kit::text_color();
  switch (o.look) {
    case ButtonLook::plain: fill = r.hovered && o.enabled ? kit::palette()[3] : kit::palette()[2]; break;
    case ButtonLook::primary:
      fill = accent();
      ink = on_accent();
      break;
    case ButtonLook::danger: fill = red().scaled(0.75f); break;
    case ButtonLook::frameless_red: ink = red().scaled(0.85f); break;
  }
  // Only primary and danger are shaded here: plain has already changed its colour on hover and
  // frameless_red has no fill. Being pressed wins over being hovered.
  if (o.enabled && (r.hovered || active) && o.look != ButtonLook::plain && o.look != ButtonLook::frameless_red)
    fill = fill.scaled(active ? 0.85f : 0.92f);
  float const dim = o.enabled ? 1.0f : ImGui::GetStyle().DisabledAlpha;
  auto* list = ImGui::GetWindowDrawList();
  if (fill.a) list->AddRectFilled(min, max, fill.scaled(dim).imgui(), 6);
  if (r.focused) list->AddRect(min, max, accent().imgui(), 6, 0, 1.5f);
  list->AddText(ImGui::GetFont(), o.size, {min.x + o.padding.x, min.y + o.padding.y}, ink.scaled(dim).imgui(),
                text.data(), text.data() + text.size());
  if (!o.enabled) return false;
  // Using enter_last does not clear it, so only one button after a field should set takes_enter;
  // otherwise a single Enter would press them all.
  return r.clicked || (o.takes_enter && chain.enter_last);
}

kit::Response row_button(char const* id, std::string_view text, bool enabled) {
  ImGui::BeginDisabled(!enabled);
  auto r = kit::row_button(id, text);
  ImGui::EndDisabled();
  record({DialogItem::button, id, std::string(text), enabled, false, r.min, r.max, r.focused});
  // Masked with enabled, so callers can test clicked alone.
  r.clicked = enabled && r.clicked;
  return r;
}

void check_box(char const* id, std::string_view label, bool& checked) {
  // ImGui hides the part after ## but hashes the whole string, so the item's id also changes with
  // the label's language.
  std::string const text = fmt::format("{}##{}", label, id);
  ImGui::Checkbox(text.c_str(), &checked);
  ImVec2 const min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  // Checkbox deals with the mouse; the keyboard comes through the kit's focus chain. The chain is
  // given the id of the last item, so this has to follow Checkbox directly.
  auto const f = kit::key_focus().item(ImGui::GetItemID());
  if (f.activated) checked = !checked;
  if (f.focused) kit::focus_ring(*ImGui::GetWindowDrawList(), min, max);
  kit::record_item(id, min, max, true, f.focused, true);
  record({DialogItem::button, id, std::string(label), true, false, min, max, f.focused});
}

void mode_switch(char const* id, bool& use_code, std::string_view first, std::string_view second) {
  // Keeps the inner ids "first" and "second" of different switches apart.
  ImGui::PushID(id);
  ButtonOptions o{.padding = {14, 6}, .size = 13};
  auto one = [&](char const* bid, std::string_view text, bool selected) {
    ImVec2 const sz = button_size(text, o);
    ImVec2 const min = ImGui::GetCursorScreenPos();
    ImVec2 const max{min.x + sz.x, min.y + sz.y};
    auto const r = kit::hit_area(bid, min, max);
    record({DialogItem::button, std::string(id) + "/" + bid, std::string(text), true, false, min, max});
    auto* list = ImGui::GetWindowDrawList();
    kit::Color const fill = selected ? accent().scaled(0.18f) : (r.hovered ? kit::palette()[2] : kit::Color{0, 0, 0, 0});
    if (fill.a) list->AddRectFilled(min, max, fill.imgui(), 6);
    if (r.focused) list->AddRect(min, max, accent().imgui(), 6, 0, 1.5f);
    list->AddText(ImGui::GetFont(), o.size, {min.x + o.padding.x, min.y + o.padding.y},
                  (selected ? accent() : kit::text_color()).imgui(), text.data(), text.data() + text.size());
    return r.clicked;
  };
  // Each button sets its own value instead of toggling, so clicking the selected one changes
  // nothing.
  if (one("first", first, !use_code)) use_code = false;
  ImGui::SameLine(0, 4);
  if (one("second", second, use_code)) use_code = true;
  ImGui::PopID();
}

void text_field(char const* id, std::string& text, std::string_view hint, float width, bool password) {
  // With two arguments this picks the other overload, which returns a builder, so the function
  // does not call itself.
  screens::text_field(text, hint).desired_width(width > 0 ? width : content_width()).password_mode(password).show(id);
  record({DialogItem::field, id, std::string(hint), true, password, ImGui::GetItemRectMin(), ImGui::GetItemRectMax()});
  bool const active = ImGui::IsItemActive();
  bool const left = ImGui::IsItemDeactivated();
  // Enter can end the editing in the very frame it is pressed. The field is then no longer active,
  // so having just been left counts as well; otherwise that Enter would be missed.
  chain.enter_last = (active || left) && (pressed(ImGuiKey_Enter) || pressed(ImGuiKey_KeyPadEnter));
}

bool enter_in_last_field() { return chain.enter_last; }

void busy_spinner() {
  // Taken before the Dummy moves the cursor. A radius of 7 around the centre at 9 leaves a margin
  // of 2 inside the 18-point box.
  ImVec2 const p = ImGui::GetCursorScreenPos();
  ImGui::Dummy({18, 18});
  kit::spinner(*ImGui::GetWindowDrawList(), {p.x + 9, p.y + 9}, 7, accent(), ImGui::GetTime());
}

void error_line(DialogContext const& ctx, bool redeem_wording) {
  // A callback in the context replaces the line entirely, so the spinner below is drawn only
  // without one.
  if (ctx.error_line) {
    ctx.error_line(redeem_wording);
    return;
  }
  if (ctx.busy) busy_spinner();
}

}  // namespace qel::gui::screens

#pragma once
// The settings screens' own widgets, painted directly: section heading, row
// surface, settings row, switch row, radio-choice row and the card that
// holds explanations and list editors. One palette, chosen by the look in
// force each frame.

#include <imgui.h>

#include <string>
#include <string_view>
#include <vector>

#include "qel-gui/kit/color.hpp"
#include "qel-gui/kit/widgets.hpp"

namespace qel::gui::screens {

struct SettingsPalette {
  kit::Color text, secondary, accent, surface_idle, surface_hover, track_off, track_on, knob, note, error;
};
SettingsPalette const& settings_palette();

enum class SettingsIcon : std::uint8_t {
  protocol, split, kill_switch, adblock, port, language, appearance,
  update, log, folder, diagnostics, service, about, mail, telegram, avatar
};
// The vector form of the rows' and tiles' emoji, in a size x size box.
void draw_settings_icon(ImDrawList& list, SettingsIcon icon, ImVec2 top_left, float size, kit::Color color);

// The row's "›" at 24 points as two strokes, its right edge at right.
void chevron(ImDrawList& list, float right, float centre_y, kit::Color color);

// Text helpers at a size with the interface font; colours faded while the
// enclosing scope is disabled.
ImVec2 text_size(std::string_view text, float size, float wrap = 0);
std::uint32_t faded(kit::Color c);
void text_at(ImDrawList& list, ImVec2 pos, float size, kit::Color color, std::string_view text);
// Left-aligned, vertically centred at y.
void text_centred_v(ImDrawList& list, float x, float y, float size, kit::Color color, std::string_view text);
// A label at the cursor, wrapped to the available width.
void wrapped_label(std::string_view text, float size, kit::Color color);
// A 13-point amber line the window says of a state (a hold, a passing
// notice), recorded under id with its words.
void notice_label(std::string_view id, std::string_view text);

// The width items may use here: to the window's edge, or the card's.
float available_width();
bool scope_disabled();

// What the settings widgets drew in the last frame, in drawing order, so a
// test finds a row by its label.
struct WidgetRecord {
  std::string id;
  std::string label;
  ImVec2 min, max;
  bool enabled = true;
};
void record_widget(std::string id, std::string_view label, ImVec2 min, ImVec2 max);
std::vector<WidgetRecord> const& widgets_drawn();

void section_heading(std::string_view text);
kit::Response row_surface(ImVec2 min, ImVec2 max, std::string const& identity, std::string_view label = {});
kit::Response setting_row(SettingsIcon icon, std::string_view title, std::string_view value, bool chevron);
// Flips value in place on a click; true when it flipped.
bool toggle_switch(std::string_view title, std::string_view subtitle, std::string_view hover, bool& value);
kit::Response choice_selector(std::string_view title, std::string_view description, bool selected);

// A rounded card with inner margins 18 x 14 around what is drawn between
// the two calls; cards do not nest.
void begin_settings_card();
void end_settings_card();

}  // namespace qel::gui::screens

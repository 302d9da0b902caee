#pragma once
// The settings overlay: a rounded panel in place of the main screens with
// a header row (Back, title, Close) and the current page scrolling below.

#include <imgui.h>

namespace qel::gui::app {
class App;
}

namespace qel::gui::screens {

// The panel over the central area; saves the settings files when the page
// reported a change.
void settings_panel(app::App& app, ImVec2 min, ImVec2 max);
void settings_overlay(app::App& app, bool& changed);
void settings_header(app::App& app);
void settings_close_button(app::App& app, float right, float top);

}  // namespace qel::gui::screens

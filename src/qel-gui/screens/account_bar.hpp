#pragma once
// The account controls of the top bar: the menu button with the side menu,
// the daily free-time button, the plan badge and the update button. The
// bar carries out what is chosen in the same frame.

#include <imgui.h>

#include "qel-gui/app/app.hpp"
#include "qel-gui/screens/side_menu.hpp"

namespace qel::gui::screens {

// Runs in the top bar's rectangle; the controls sit at its right end.
void account_bar(app::App& app, window::FrameContext& frame, ImVec2 min, ImVec2 max);

// What a side menu choice does.
void carry_out_menu_choice(app::App& app, window::FrameContext& frame, MenuChoice choice);

// The side menu's rows and header for the App as it is.
MenuInput menu_input(app::App const& app);

}  // namespace qel::gui::screens

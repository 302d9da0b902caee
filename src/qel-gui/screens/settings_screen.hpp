#pragma once
// The settings overview: the account header, the seven connection tiles
// and the app rows; and the note the connection pages show at their top.

#include <string>

#include "qel-gui/screens/settings_values.hpp"

namespace qel::gui::app {
class App;
}

namespace qel::gui::screens {

TextChoice text_choice(app::App const& app);

// Tile grid geometry at an available width.
struct TileGrid {
  int columns = 2;
  int rows = 4;
  float tile_width = 0;
  float height = 0;
};
TileGrid tile_grid(float width);

// Draws the overview; true when a setting changed (the usage switch).
bool settings_screen(app::App& app);
// "Connection settings apply after reconnecting." while a connection task exists.
void reconnect_note(app::App& app);

// The diagnostics text of the package's about.txt, from the App as it is.
std::string diagnostics_text(app::App& app);
// Starts the export unless one runs; the per-frame logic collects it.
void start_diagnostics_export(app::App& app);

}  // namespace qel::gui::screens

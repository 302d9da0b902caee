#pragma once
// The dotted world map under the home card, with the node countries lit and
// the current one pulsing; a status orb when no current country is known.

#include <imgui.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qel-gui/app/app.hpp"
#include "qel-gui/screens/land_grid.hpp"

namespace qel::gui::screens {

struct MapGeometry {
  float k;  // points per degree
  float d;  // dot radius
  float ox, oy;
};
// M: the map rectangle.
MapGeometry map_geometry(float x0, float y0, float x1, float y1);

struct MapInput {
  float left, right, top_of_map_area /* H */, bottom /* Y1 */;
  app::ConnectionLook look;  // moves the map
  app::StateShade shade;     // colours it
  bool low_graphics;
  double time;
  std::vector<std::string> node_countries;  // sorted, unique
  std::optional<std::string> current_country;
};

// Draws the map (and the orb) on the given list; while it moves it marks
// the frame as animated.
void draw_node_map(ImDrawList& list, MapInput const& in, std::span<LandCell const> cells);

// The node countries of the account's node list.
std::vector<std::string> node_countries(app::App const& app);

}  // namespace qel::gui::screens

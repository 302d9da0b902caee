#pragma once
// The window's own chrome: background and tint, title bar with its three
// buttons, the eight resize edges; and the root area everything sits in.

#include "qel-gui/app/app.hpp"

namespace qel::gui::screens {

// The full-window area the frame draws into; pair them.
void begin_root();
void end_root();

void draw_chrome(app::App& app, window::FrameContext& frame, app::StateShade shade);

// The tint at the top of the window for the connection's state.
kit::Color tint_color(app::StateShade shade);

struct EdgeZone {
  float x0, y0, x1, y1;
  window::ResizeDirection direction;
  window::CursorShape cursor;
};
// The eight resize zones of a window rectangle, in their order.
std::array<EdgeZone, 8> resize_zones(float x0, float y0, float x1, float y1);

}  // namespace qel::gui::screens

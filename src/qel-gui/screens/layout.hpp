#pragma once
// The content area under the title bar: the settings card, or the main
// layout with the node list panel, its button, the banners, the home card,
// the node map and the connection details.

#include "qel-gui/app/app.hpp"

namespace qel::gui::screens {

struct MainLayout {
  float cx0, cy0, cx1, cy1;  // content rectangle C
  float panel_width;         // 0 while hidden
  float left;                // L
};
MainLayout main_layout(float x0, float y0, float x1, float y1, bool node_list_hidden);

// The look decides what the card offers; the shade colours the state.
void draw_content(app::App& app, window::FrameContext& frame, app::ConnectionLook look, app::StateShade shade,
                  app::Headline const& head);

}  // namespace qel::gui::screens

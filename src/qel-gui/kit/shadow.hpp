#pragma once
// Soft shadows under pop-ups. ImGui draws none of its own, so after the
// frame's draw data is made a shadow layer is put right under each pop-up
// and tooltip window, above whatever lies beneath it.

#include <imgui.h>

#include "qel-gui/kit/color.hpp"

namespace qel::gui::kit {

struct Shadow {
  ImVec2 offset;
  float blur = 0;
  float spread = 0;
  Color color;
};

// The pop-up shadow of the look in force.
Shadow popup_shadow();

// A shadow of a rounded rectangle: layers that fade out over the blur
// width, half of it outside the (offset, spread) rectangle.
void paint_shadow(ImDrawList& list, ImVec2 min, ImVec2 max, float rounding, Shadow const& shadow);

// Call after ImGui::Render() and before the draw data is drawn.
void add_popup_shadows();

}  // namespace qel::gui::kit

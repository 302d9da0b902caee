#pragma once
// Drawing helpers ImGui lacks: filled concave polygons, dashed lines, the
// spinner, the pill and the toggle's eased knob.

#include <imgui.h>

#include <span>
#include <vector>

#include "qel-gui/kit/color.hpp"

namespace qel::gui::kit {

// Ear-clipping triangulation of a simple polygon (either winding); the
// triangles as index triples.
std::vector<int> triangulate(std::span<ImVec2 const> points);
void fill_polygon(ImDrawList& list, std::span<ImVec2 const> points, Color color);

void dashed_line(ImDrawList& list, ImVec2 from, ImVec2 to, Color color, float thickness, float dash, float gap);

// A turning arc; time in seconds.
void spinner(ImDrawList& list, ImVec2 centre, float radius, Color color, double time, float thickness = 2.0f);

// A rounded label chip; returns its size.
ImVec2 pill(ImDrawList& list, ImVec2 top_left, char const* text, Color fill, Color text_color, float size = 12.0f);

// The position of a toggle's knob from 0 (off) to 1 (on), eased towards the
// target over 0.15 s.
float toggle_position(float current, bool on, float delta_seconds);

}  // namespace qel::gui::kit

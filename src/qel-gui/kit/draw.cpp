/*
 * Draws shapes on an ImGui draw list: filled polygons, dashed lines, a turning arc and text on a
 * rounded ground, and also works out the slide of a toggle. fill_polygon has triangulate cut the
 * outline into triangles and fills each one. spinner also marks the frame through animate(), which
 * keeps it turning.
 */
#include "qel-gui/kit/draw.hpp"

#include <algorithm>
#include <cmath>

#include "qel-gui/kit/animation.hpp"
#include "qel-gui/kit/items.hpp"

namespace qel::gui::kit {
namespace {

// Twice the signed area of the triangle: the sign tells which way the corner turns, and zero means
// the points lie on one line.
float cross(ImVec2 a, ImVec2 b, ImVec2 c) { return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x); }

// Inside means never on strictly opposite sides of two edges, so either winding works and a point
// on an edge counts as inside.
bool inside(ImVec2 p, ImVec2 a, ImVec2 b, ImVec2 c) {
  float const d1 = cross(a, b, p), d2 = cross(b, c, p), d3 = cross(c, a, p);
  bool const neg = d1 < 0 || d2 < 0 || d3 < 0;
  bool const pos = d1 > 0 || d2 > 0 || d3 > 0;
  return !(neg && pos);
}

}  // namespace

// Ear clipping: cuts off one convex corner at a time that holds no other point, and returns index
// triples into pts. A square 0, 1, 2, 3 gives 3, 0, 1 and then 1, 2, 3.
std::vector<int> triangulate(std::span<ImVec2 const> pts) {
  std::vector<int> out;
  int const n = int(pts.size());
  if (n < 3) return out;
  float area = 0;
  for (int i = 0; i < n; ++i) {
    auto const& a = pts[i];
    auto const& b = pts[(i + 1) % n];
    area += a.x * b.y - b.x * a.y;
  }
  std::vector<int> idx(n);
  for (int i = 0; i < n; ++i) idx[i] = i;
  // Multiplying by the winding's sign makes a convex corner positive whichever way the outline
  // runs.
  float const sign = area > 0 ? 1.0f : -1.0f;
  int guard = 0;
  while (idx.size() > 3 && guard++ < n * n) {
    bool clipped = false;
    for (std::size_t i = 0; i < idx.size(); ++i) {
      int const ia = idx[(i + idx.size() - 1) % idx.size()], ib = idx[i], ic = idx[(i + 1) % idx.size()];
      if (cross(pts[ia], pts[ib], pts[ic]) * sign <= 0) continue;  // reflex corner
      bool empty = true;
      for (int j : idx)
        if (j != ia && j != ib && j != ic && inside(pts[j], pts[ia], pts[ib], pts[ic])) empty = false;
      // Cutting here would cover ground outside the outline.
      if (!empty) continue;
      out.insert(out.end(), {ia, ib, ic});
      // Positions in idx shift after the erase, so the search starts again from the front.
      idx.erase(idx.begin() + long(i));
      clipped = true;
      break;
    }
    if (!clipped) break;  // not a simple polygon: draw what was found
  }
  if (idx.size() == 3) out.insert(out.end(), {idx[0], idx[1], idx[2]});
  return out;
}

void fill_polygon(ImDrawList& list, std::span<ImVec2 const> pts, Color color) {
  auto const tris = triangulate(pts);
  for (std::size_t i = 0; i + 2 < tris.size(); i += 3)
    list.AddTriangleFilled(pts[tris[i]], pts[tris[i + 1]], pts[tris[i + 2]], color.imgui());
}

void dashed_line(ImDrawList& list, ImVec2 from, ImVec2 to, Color color, float thickness, float dash, float gap) {
  float const dx = to.x - from.x, dy = to.y - from.y;
  float const len = std::sqrt(dx * dx + dy * dy);
  // A line without length has no direction, and dividing by it would fail.
  if (len <= 0 || dash <= 0) return;
  float const ux = dx / len, uy = dy / len;
  for (float s = 0; s < len; s += dash + gap) {
    // The last dash is cut at the end: length 9, dash 4 and gap 2 give 0 to 4 and 6 to 9.
    float const e = std::min(len, s + dash);
    list.AddLine({from.x + ux * s, from.y + uy * s}, {from.x + ux * e, from.y + uy * e}, color.imgui(), thickness);
  }
}

void spinner(ImDrawList& list, ImVec2 c, float r, Color color, double time, float thickness) {
  // It turns at the animation's rate; tests find where it turns.
  animate();
  record_item("spinner", {c.x - r, c.y - r}, {c.x + r, c.y + r}, false);
  // Six radians a second, about one turn in 1.05 s. The remainder is taken in double before
  // narrowing, so a large time does not make the angle coarse.
  float const start = float(std::fmod(time * 6.0, 2 * M_PI));
  list.PathArcTo(c, r, start, start + float(M_PI * 1.5), 24);
  list.PathStroke(color.imgui(), 0, thickness);
}

ImVec2 pill(ImDrawList& list, ImVec2 tl, char const* text, Color fill, Color text_color, float size) {
  ImFont* font = ImGui::GetFont();
  ImVec2 const t = font->CalcTextSizeA(size, 1e9f, 0, text);
  // Padding of 8 at each side and 3 above and below: text of 40 by 14 gives 56 by 20, with corners
  // of radius 10. The size is returned for the caller's layout.
  ImVec2 const sz{t.x + 16, t.y + 6};
  list.AddRectFilled(tl, {tl.x + sz.x, tl.y + sz.y}, fill.imgui(), sz.y / 2);
  list.AddText(font, size, {tl.x + 8, tl.y + 3}, text_color.imgui(), text);
  return sz;
}

float toggle_position(float current, bool on, float dt) {
  float const target = on ? 1.0f : 0.0f;
  // The full way takes 0.15 s, so a frame of 0.015 s moves a tenth; min and max below stop it at
  // the target.
  float const step = dt / 0.15f;
  if (current < target) return std::min(target, current + step);
  return std::max(target, current - step);
}

}  // namespace qel::gui::kit

/*
 * Draws land cells as a grid of dots, scaled evenly from longitude and latitude into the given
 * rectangle, and then one marker per node country on top. The geometry is worked out first, and
 * both passes place their points through it. The look decides what moves and the shade decides the
 * colour. The list of node countries must be sorted, because each cell is looked up in it by
 * binary search. Without a current country an orb is drawn over the middle of the map.
 */
#include "qel-gui/screens/node_map.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "qel-gui/kit/animation.hpp"

namespace qel::gui::screens {
namespace {

using kit::Color;

// Reads the first two characters of code, so it expects a two-letter region code.
bool is(LandCell const& c, std::string const& code) { return c.code[0] == code[0] && c.code[1] == code[1]; }

}  // namespace

// The smaller scale wins, so the 360 by 134 degree map fits both ways and is centred in the rest.
// A 720 by 402 rectangle gives scales 2 and 3, so k is 2, the dot radius 1.1, and the 268 high map
// starts 67 below y0.
MapGeometry map_geometry(float x0, float y0, float x1, float y1) {
  float const h = (y1 - y0) / 134.0f, w = (x1 - x0) / 360.0f;
  // Comparisons with NaN are false, so std::min would hand back a NaN h; a NaN w already yields h.
  float const k = std::isnan(h) ? w : std::min(h, w);
  float const d = std::clamp(0.55f * k, 1.0f, 3.2f);
  return {k, d, (x0 + x1) / 2 - 360 * k / 2, (y0 + y1) / 2 - 134 * k / 2};
}

std::vector<std::string> node_countries(app::App const& app) {
  std::vector<std::string> out;
  if (!app.account) return out;
  for (auto const& n : app.account->nodes)
    if (auto c = region_code(n.region)) out.push_back(*c);
  // std::unique removes only neighbouring duplicates, so the sort must come first; draw_node_map's
  // binary search needs the same order.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void draw_node_map(ImDrawList& list, MapInput const& in, std::span<LandCell const> cells) {
  int const s = int(in.look);
  auto const& p = kit::palette();
  float const mx0 = in.left + 12, my0 = in.top_of_map_area + 14, mx1 = in.right - 12, my1 = in.bottom - 14;
  // The pulse and the orb's breathing move at the animation's rate.
  if ((s == 1 || s == 2) && !in.low_graphics) kit::animate();
  int const shade = int(in.shade);
  Color const K = shade == 2 ? p[7] : shade == 1 ? p[10] : p[11];
  double const t = in.low_graphics ? 0.0 : in.time;
  // Runs from 0 to 1 in look 2. With low graphics t stays 0, which holds the pulse at 0.5 rather
  // than at 0.
  float const pulse = s == 2 ? float((std::sin(2 * t) + 1) / 2) : 0.0f;
  int const a = s == 2 ? 34 : 26;
  Color const D = kit::light_theme.load() ? Color::straight(0, 0, 0, std::uint8_t(3 * a / 4))
                                          : Color::premul(std::uint8_t(a), std::uint8_t(a), std::uint8_t(a),
                                                          std::uint8_t(a));
  auto const g = map_geometry(mx0, my0, mx1, my1);
  // Screen y grows downwards, so latitude 78 lies on the top edge and -56 on the bottom one.
  auto point = [&](LandCell const& c) { return ImVec2{g.ox + g.k * (c.lon + 180), g.oy + g.k * (78 - c.lat)}; };
  std::size_t current_cells = 0;
  if (in.current_country)
    for (auto const& c : cells) current_cells += is(c, *in.current_country);
  // A country of fewer than five cells gets a wide halo and a ring around each dot, as its few
  // dots would hardly stand out.
  bool const small = current_cells < 5;
  auto is_node = [&](LandCell const& c) {
    return std::binary_search(in.node_countries.begin(), in.node_countries.end(), std::string{c.code[0], c.code[1]});
  };
  float const d = g.d;
  for (auto const& c : cells) {
    ImVec2 const P = point(c);
    if (in.current_country && is(c, *in.current_country)) {
      if (small) {
        list.AddCircleFilled(P, (3 * pulse + 5) * d, K.scaled(0.18f).imgui());
        list.AddCircle(P, (3 * pulse + 5) * d, K.scaled(0.6f).imgui(), 0, 1.0f);
        list.AddCircleFilled(P, 2 * d, K.imgui());
      } else {
        list.AddCircleFilled(P, (2.2f + pulse) * d, K.scaled(0.35f * pulse + 0.25f).imgui());
        list.AddCircleFilled(P, 1.15f * d, K.imgui());
      }
    } else if (is_node(c)) {
      list.AddCircleFilled(P, d, K.scaled(0.55f).imgui(), 8);
    } else {
      list.AddCircleFilled(P, d, D.imgui(), 8);
    }
  }
  for (auto const& code : in.node_countries) {
    float sx = 0, sy = 0;
    int n = 0;
    for (auto const& c : cells)
      if (is(c, code)) {
        auto const P = point(c);
        sx += P.x;
        sy += P.y;
        ++n;
      }
    // A country without a cell in the grid has no mean position; skipping it also avoids a
    // division by zero.
    if (n == 0) continue;
    ImVec2 const Q{sx / n, sy / n};
    bool const current = in.current_country == code;
    Color const F = current ? K : K.scaled(0.7f);
    float const r = current ? 2 * pulse + 3.5f : 3.5f;
    list.AddCircleFilled(Q, 1.8f * d, F.imgui());
    list.AddCircle(Q, r * d, F.scaled(0.7f).imgui(), 0, 1.0f);
  }
  if (!in.current_country) {
    ImVec2 const c{(in.left + in.right) / 2, ((in.top_of_map_area + 8) + (in.bottom - 8)) / 2};
    // Half the shorter side less a margin of 8, at most 84; below 28 the orb is left out
    // altogether.
    float R = std::min(in.right - in.left, (in.bottom - 8) - (in.top_of_map_area + 8)) / 2 - 8;
    R = std::min(R, 84.0f);
    if (R >= 28) {
      float r0 = R;
      if (s == 1 && !in.low_graphics) {
        // Only the outer disc breathes, between 0.82 R and R; the inner rings keep their size.
        r0 = R * float(0.82 + 0.18 * (std::sin(2.4 * in.time) + 1) / 2);
      }
      list.AddCircleFilled(c, r0, K.scaled(0.12f).imgui(), 48);
      list.AddCircleFilled(c, 0.56f * R, K.scaled(0.22f).imgui(), 48);
      list.AddCircle(c, 0.56f * R, K.scaled(0.5f).imgui(), 48, 1.0f);
      list.AddCircleFilled(c, 0.17f * R, p[5].imgui(), 32);
      list.AddCircleFilled(c, 0.1f * R, K.imgui(), 24);
    }
  }
}

}  // namespace qel::gui::screens

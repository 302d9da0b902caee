// The settings icons as small vector drawings: the font atlas holds 16-bit
// code points only, so the emoji of the tiles and rows are drawn here.

#include <cmath>

#include "qel-gui/kit/draw.hpp"
#include "qel-gui/screens/settings_widgets.hpp"

namespace qel::gui::screens {

// Draws one icon into the square of side s whose top left corner is o. The shapes are given in
// fractions of that square, so one drawing serves every size. It only adds to the draw list and
// leaves the layout cursor alone, so the caller must reserve the space.
void draw_settings_icon(ImDrawList& list, SettingsIcon icon, ImVec2 o, float s, kit::Color color) {
  auto const col = faded(color);
  // Strokes grow with the icon but never get thinner than 1.5: size 12 gives 1.5, size 22 about
  // 1.83. The two meet at size 18.
  float const t = std::max(1.5f, s / 12);
  // Maps a fraction to screen coordinates: with s = 22, P(0.5, 0.5) lies 11 points right of and
  // below o.
  auto P = [&](float x, float y) { return ImVec2{o.x + x * s, o.y + y * s}; };
  auto line = [&](float x0, float y0, float x1, float y1) { list.AddLine(P(x0, y0), P(x1, y1), col, t); };
  ImVec2 const c = P(0.5f, 0.5f);
  // There is no default, so a new SettingsIcon value draws nothing until it gets a case here.
  switch (icon) {
    case SettingsIcon::protocol:  // two crossing arrows
      line(0.1f, 0.25f, 0.9f, 0.75f);
      line(0.1f, 0.75f, 0.9f, 0.25f);
      // Each arrowhead is two short strokes running back from the tip of its shaft.
      line(0.9f, 0.25f, 0.72f, 0.22f), line(0.9f, 0.25f, 0.83f, 0.42f);
      line(0.9f, 0.75f, 0.72f, 0.78f), line(0.9f, 0.75f, 0.83f, 0.58f);
      break;
    case SettingsIcon::split:  // a house
      line(0.1f, 0.5f, 0.5f, 0.12f), line(0.5f, 0.12f, 0.9f, 0.5f);
      list.AddRect(P(0.22f, 0.45f), P(0.78f, 0.88f), col, 0, 0, t);
      list.AddRectFilled(P(0.42f, 0.62f), P(0.58f, 0.88f), col);
      break;
    case SettingsIcon::kill_switch:  // no-entry sign
      list.AddCircleFilled(c, s * 0.42f, col, 24);
      // The bar is plain white whatever colour is passed in, and it has to follow the disc to lie
      // on top of it.
      list.AddRectFilled(P(0.24f, 0.43f), P(0.76f, 0.57f), IM_COL32(255, 255, 255, 255));
      break;
    case SettingsIcon::adblock: {  // a shield
      ImVec2 const pts[] = {P(0.5f, 0.08f), P(0.88f, 0.22f), P(0.82f, 0.62f), P(0.5f, 0.92f), P(0.18f, 0.62f),
                            P(0.12f, 0.22f)};
      // The count must match the number of points in the array; the closed flag joins the last
      // point to the first.
      list.AddPolyline(pts, 6, col, ImDrawFlags_Closed, t);
      line(0.5f, 0.2f, 0.5f, 0.8f);
      break;
    }
    case SettingsIcon::port:  // a plug
      list.AddRectFilled(P(0.25f, 0.35f), P(0.75f, 0.7f), col, s * 0.08f);
      line(0.38f, 0.1f, 0.38f, 0.35f), line(0.62f, 0.1f, 0.62f, 0.35f);
      line(0.5f, 0.7f, 0.5f, 0.92f);
      break;
    case SettingsIcon::language:  // a globe
      list.AddCircle(c, s * 0.42f, col, 24, t);
      // The meridian is an ellipse of 24 points, one every 15 degrees. Its half height of 0.42
      // equals the circle's radius, so it touches the circle at top and bottom. PathStroke then
      // draws the collected points and empties the path for the next shape.
      for (int i = 0; i < 24; ++i) {
        float const a = float(i) * 2 * float(M_PI) / 24;
        list.PathLineTo({c.x + s * 0.18f * std::cos(a), c.y + s * 0.42f * std::sin(a)});
      }
      list.PathStroke(col, ImDrawFlags_Closed, t);
      line(0.08f, 0.5f, 0.92f, 0.5f);
      break;
    case SettingsIcon::appearance:  // a palette
      list.AddCircle(c, s * 0.42f, col, 24, t);
      for (auto [x, y] : {std::pair{0.35f, 0.33f}, {0.6f, 0.3f}, {0.7f, 0.52f}})
        list.AddCircleFilled(P(x, y), s * 0.07f, col, 10);
      break;
    case SettingsIcon::update:  // circular arrow
      // Angles run clockwise from the right, as y grows downwards. The arc stops 0.2 short of a
      // full turn and starts at 0.4, which leaves a gap of 0.6 radians, about 34 degrees, on the
      // right for the arrowhead.
      list.PathArcTo(c, s * 0.36f, 0.4f, 2 * float(M_PI) - 0.2f, 20);
      list.PathStroke(col, 0, t);
      line(0.86f, 0.38f, 0.86f, 0.12f), line(0.86f, 0.38f, 0.62f, 0.34f);
      break;
    case SettingsIcon::log:  // a page with lines
      list.AddRect(P(0.2f, 0.08f), P(0.8f, 0.92f), col, s * 0.06f, 0, t);
      for (float y : {0.3f, 0.5f, 0.7f}) line(0.32f, y, 0.68f, y);
      break;
    case SettingsIcon::folder: {
      ImVec2 const pts[] = {P(0.08f, 0.2f), P(0.4f, 0.2f), P(0.5f, 0.32f), P(0.92f, 0.32f), P(0.92f, 0.85f),
                            P(0.08f, 0.85f)};
      // The outline bends inwards at the tab, which is fine for a stroke; a convex fill would not
      // suit this shape.
      list.AddPolyline(pts, 6, col, ImDrawFlags_Closed, t);
      break;
    }
    case SettingsIcon::diagnostics:  // a parcel
      list.AddRect(P(0.12f, 0.25f), P(0.88f, 0.88f), col, 0, 0, t);
      line(0.12f, 0.25f, 0.3f, 0.1f), line(0.3f, 0.1f, 0.7f, 0.1f), line(0.7f, 0.1f, 0.88f, 0.25f);
      line(0.5f, 0.25f, 0.5f, 0.55f);
      break;
    case SettingsIcon::service:  // hammer and wrench
      // The handles cross first, then a ring marks the wrench's end and a filled block the
      // hammer's head.
      line(0.15f, 0.85f, 0.75f, 0.25f);
      line(0.15f, 0.15f, 0.85f, 0.85f);
      list.AddCircle(P(0.78f, 0.22f), s * 0.12f, col, 12, t);
      list.AddRectFilled(P(0.08f, 0.08f), P(0.3f, 0.22f), col);
      break;
    case SettingsIcon::about:  // circled i
      list.AddCircle(c, s * 0.42f, col, 24, t);
      list.AddCircleFilled(P(0.5f, 0.3f), s * 0.06f, col, 8);
      line(0.5f, 0.45f, 0.5f, 0.75f);
      break;
    case SettingsIcon::mail:  // an envelope
      list.AddRect(P(0.08f, 0.22f), P(0.92f, 0.78f), col, 0, 0, t);
      line(0.08f, 0.22f, 0.5f, 0.55f), line(0.5f, 0.55f, 0.92f, 0.22f);
      break;
    case SettingsIcon::telegram: {  // a paper plane
      ImVec2 const pts[] = {P(0.08f, 0.45f), P(0.92f, 0.12f), P(0.7f, 0.88f), P(0.45f, 0.6f)};
      list.AddPolyline(pts, 4, col, ImDrawFlags_Closed, t);
      // The fold runs from the inner notch to the nose, two corners of the outline above.
      line(0.45f, 0.6f, 0.92f, 0.12f);
      break;
    }
    case SettingsIcon::avatar:  // head and shoulders
      list.AddCircleFilled(P(0.5f, 0.32f), s * 0.2f, col, 20);
      // From pi to two pi is the upper half of the circle. Its top is at 0.95 - 0.38 = 0.57, just
      // under the head, which ends at 0.52. The half disc is convex, as PathFillConvex needs.
      list.PathArcTo(P(0.5f, 0.95f), s * 0.38f, float(M_PI), 2 * float(M_PI), 16);
      list.PathFillConvex(col);
      break;
  }
}

}  // namespace qel::gui::screens

/*
 * Paints line icons, a crown and the round avatar into ImGui draw lists, with all shapes scaled
 * from the given rectangle or size. The icon and crown painters leave the cursor alone, while
 * paint_avatar takes its own square in the current window. It builds the avatar in layers: a
 * shaded disc with an outline, a guest figure or the letter from avatar_initial, and for a plan a
 * badge holding the crown.
 */
#include "qel-gui/screens/account_view_icons.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>

#include "qel-gui/kit/draw.hpp"
#include "qel-gui/kit/theme.hpp"

namespace qel::gui::screens {

void paint_line_icon(ImDrawList& l, ImVec2 a, ImVec2 b, int kind, kit::Color color) {
  float const w = b.x - a.x, h = b.y - a.y, cx = (a.x + b.x) / 2, cy = (a.y + b.y) / 2;
  auto const c = color.imgui();
  float const t = 1.4f;
  // Takes fractions of the width and height, not points: 0.9 and 0.66 in an 18-point square give a
  // box of 16.2 x 11.88. The returned corners anchor the details.
  auto centred = [&](float fw, float fh, float r) {
    ImVec2 const p0{cx - fw * w / 2, cy - fh * h / 2}, p1{cx + fw * w / 2, cy + fh * h / 2};
    l.AddRect(p0, p1, c, r, 0, t);
    return std::pair{p0, p1};
  };
  switch (kind) {
    case 1: {  // Mail
      auto [p0, p1] = centred(0.9f, 0.66f, 2);
      ImVec2 const pts[3] = {p0, {cx, cy + 0.04f * h}, {p1.x, p0.y}};
      l.AddPolyline(pts, 3, c, 0, t);
      break;
    }
    case 2: {  // Phone
      auto [p0, p1] = centred(0.5f, 0.82f, 3);
      // Measured up from the lower edge of the box, so the dot stays inside it.
      l.AddCircleFilled({cx, p1.y - 0.12f * h}, 1.2f, c);
      break;
    }
    case 3:  // Calendar
      l.AddRect({a.x + 0.08f * w, a.y + 0.2f * h}, {b.x - 0.08f * w, b.y - 0.1f * h}, c, 2, 0, t);
      l.AddLine({a.x + 0.08f * w, a.y + 0.4f * h}, {b.x - 0.08f * w, a.y + 0.4f * h}, c, t);
      for (float x : {0.32f, 0.68f}) l.AddLine({a.x + x * w, a.y + 0.08f * h}, {a.x + x * w, a.y + 0.26f * h}, c, t);
      break;
    case 4:  // Desktop
      l.AddRect({a.x + 0.08f * w, a.y + 0.12f * h}, {b.x - 0.08f * w, a.y + 0.68f * h}, c, 2, 0, t);
      l.AddLine({cx, a.y + 0.68f * h}, {cx, b.y - 0.12f * h}, c, t);
      l.AddLine({a.x + 0.28f * w, b.y - 0.12f * h}, {b.x - 0.28f * w, b.y - 0.12f * h}, c, t);
      break;
    case 5: {  // Mobile
      auto [p0, p1] = centred(0.5f, 0.84f, 3);
      l.AddLine({cx - 0.06f * w, p0.y + 0.08f * h}, {cx + 0.06f * w, p0.y + 0.08f * h}, c, t);
      break;
    }
    // Also drawn for any kind outside 1 to 5, so an unknown value still gives a picture.
    default: {  // IdCard
      auto [p0, p1] = centred(0.9f, 0.68f, 2);
      l.AddCircle({p0.x + 0.24f * w, cy}, 0.12f * h, c, 16, t);
      for (float dy : {-0.08f, 0.08f}) l.AddLine({p0.x + 0.44f * w, cy + dy * h}, {p1.x - 0.1f * w, cy + dy * h}, c, t);
      break;
    }
  }
}

void paint_crown(ImDrawList& list, ImVec2 a, ImVec2 b, kit::Color color) {
  float const w = b.x - a.x, h = b.y - a.y;
  // The side peaks start at 0.3 of the height and the middle one at the top. The dips between them
  // make the shape concave, hence the general polygon fill.
  ImVec2 const pts[7] = {{a.x, b.y},
                         {a.x, a.y + 0.3f * h},
                         {a.x + 0.28f * w, a.y + 0.58f * h},
                         {(a.x + b.x) / 2, a.y},
                         {b.x - 0.28f * w, a.y + 0.58f * h},
                         {b.x, a.y + 0.3f * h},
                         {b.x, b.y}};
  kit::fill_polygon(list, pts, color);
}

std::string avatar_initial(std::string_view name) {
  std::int32_t i = 0, n = std::int32_t(name.size());
  auto const* s = reinterpret_cast<std::uint8_t const*>(name.data());
  while (i < n) {
    UChar32 cp;
    U8_NEXT(s, i, n, cp);
    // A malformed sequence comes back negative and is skipped like punctuation; i has already
    // moved past it, so the loop goes on with the next character.
    if (cp < 0 || !u_isalnum(cp)) continue;
    UChar in[2];
    std::int32_t len = 0;
    // Writes one UTF-16 unit, or two for a character above U+FFFF, and advances len to match.
    U16_APPEND_UNSAFE(in, len, cp);
    // Larger than the input because upper-casing can lengthen the text: "ß" becomes "SS". If a
    // conversion fails, the loop is left and the dot is returned.
    UChar up[8];
    UErrorCode err = U_ZERO_ERROR;
    std::int32_t const m = u_strToUpper(up, 8, in, len, "", &err);
    if (U_FAILURE(err)) break;
    char out[32];
    std::int32_t out_len = 0;
    err = U_ZERO_ERROR;
    u_strToUTF8(out, sizeof out, &out_len, up, m, &err);
    if (U_FAILURE(err)) break;
    return std::string(out, std::size_t(out_len));
  }
  return "·";
}

void paint_avatar(float s, std::string_view name, bool is_guest, bool has_plan, ImFont* font) {
  ImVec2 const p = ImGui::GetCursorScreenPos();
  ImGui::Dummy({s, s});
  auto& l = *ImGui::GetWindowDrawList();
  float const r = s / 2, cx = p.x + r, cy = p.y + r;
  kit::Color centre = kit::Color::rgb(0x7fb3ff), rim = kit::Color::rgb(0x3f74d8);
  // The plan is tested first, so a guest with a plan gets the gold disc, though still with the
  // guest figure on it.
  if (has_plan) {
    centre = kit::Color::rgb(0xffdd8a);
    rim = kit::Color::rgb(0xd29a2e);
  } else if (is_guest) {
    centre = kit::Color::rgb(0x4a5268);
    rim = kit::Color::rgb(0x2c3040);
  }
  // A fan lit from above the centre.
  l.PrimReserve(48 * 3, 50);
  // Each vertex samples a white texel, so the vertex colours alone show and blend from centre to
  // rim.
  ImVec2 const uv = ImGui::GetFontTexUvWhitePixel();
  // Taken after the reservation, which can reset the running index, and before the writes that
  // advance it.
  auto const base = ImDrawIdx(l._VtxCurrentIdx);
  l.PrimWriteVtx({cx, cy - 0.28f * r}, uv, centre.imgui());
  // 49 points for 48 segments: the last repeats the first, so the closing triangle needs no
  // wrap-around. With the centre that makes the 50 reserved vertices.
  for (int i = 0; i <= 48; ++i) {
    float const ang = float(i) / 48 * 2 * float(M_PI);
    l.PrimWriteVtx({cx + r * std::cos(ang), cy + r * std::sin(ang)}, uv, rim.imgui());
  }
  for (int k = 2; k <= 49; ++k) {
    l.PrimWriteIdx(base);
    l.PrimWriteIdx(ImDrawIdx(base + k - 1));
    l.PrimWriteIdx(ImDrawIdx(base + k));
  }
  l.AddCircle({cx, cy}, r - 0.5f, kit::pick(kit::Color::premul(28, 28, 28, 28), kit::Color::straight(0, 0, 0, 21)).imgui(), 48, 1);
  if (is_guest) {
    auto const white = kit::Color::straight(255, 255, 255, 210).imgui();
    l.AddCircleFilled({cx, cy - 0.12f * s}, 0.15f * s, white, 24);
    // For s = 40 the shoulders are 17.6 x 13.6, centred 10.4 below the middle.
    float const sw = 0.44f * s, sh = 0.34f * s, sy = cy + 0.26f * s;
    l.AddRectFilled({cx - sw / 2, sy - sh / 2}, {cx + sw / 2, sy + sh / 2}, white, std::clamp(0.22f * s, 0.0f, 255.0f),
                    ImDrawFlags_RoundCornersTop);
  } else {
    std::string const initial = avatar_initial(name);
    // Without a font of its own the initial uses the one in force; it is then centred by its
    // measured size.
    if (!font) font = ImGui::GetFont();
    float const size = 0.46f * s;
    ImVec2 const t = font->CalcTextSizeA(size, 1e9f, 0, initial.c_str());
    kit::Color const ink = has_plan ? kit::Color::rgb(0x4a3308) : kit::Color::rgb(0xffffff);
    l.AddText(font, size, {cx - t.x / 2, cy - t.y / 2}, ink.imgui(), initial.c_str());
  }
  if (!has_plan) return;
  // For s = 40 the badge centre lies 12.4 right and down, with radius 8 and a crown of 8.8 x 6.8.
  // It is drawn last so that it covers the rim.
  ImVec2 const bc{cx + 0.31f * s, cy + 0.31f * s};
  float const br = 0.2f * s;
  l.AddCircleFilled(bc, br, kit::pick(kit::Color::rgb(0x14141b), kit::Color::rgb(0xffffff)).imgui(), 24);
  l.AddCircleFilled(bc, br - 1.5f, kit::pick(kit::Color::rgb(0xf2c14e), kit::Color::rgb(0x855d00)).imgui(), 24);
  float const cw = 1.1f * br, ch = 0.85f * br;
  paint_crown(l, {bc.x - cw / 2, bc.y - ch / 2}, {bc.x + cw / 2, bc.y + ch / 2}, kit::Color::rgb(0x4a3308));
}

}  // namespace qel::gui::screens

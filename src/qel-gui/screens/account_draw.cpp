/*
 * Paints the small parts of the account screens with ImGui: rules, a single-line edit and pictures
 * built from vector shapes. section_gap and TextField::show submit items and so move the cursor,
 * whereas the icon painters and paint_avatar_at only add shapes to the list they are given, so
 * their caller has to reserve the space. paint_avatar joins the two: it takes a square at the
 * cursor and hands it on. Later shapes cover earlier ones, so the disc comes first, then the
 * figure or initial, then the plan badge.
 */
#include "qel-gui/screens/account_draw.hpp"

#include <imgui_internal.h>
#include <imgui_stdlib.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "qel-gui/kit/draw.hpp"
#include "qel-gui/kit/focus.hpp"
#include "qel-gui/kit/theme.hpp"
#include "qel-gui/kit/widgets.hpp"
#include "qel-gui/screens/dialog_kit.hpp"

namespace qel::gui::screens {

using kit::Color;

void muted_text(std::string_view text) { label(text, 12, kit::muted_text_color()); }

void section_gap() {
  // The rule goes straight into the draw list, which leaves the cursor where it is; the Dummy at
  // the end is what takes the 11 points.
  ImVec2 const at = ImGui::GetCursorScreenPos();
  float const width = std::max(0.0f, ImGui::GetContentRegionAvail().x);
  Color const rule = kit::pick(Color::straight(255, 255, 255, 14), Color::straight(0, 0, 0, 10));
  if (width > 0) ImGui::GetWindowDrawList()->AddRectFilled({at.x, at.y + 5}, {at.x + width, at.y + 6}, rule.imgui());
  // The space stays in a zero-width area too.
  ImGui::Dummy({0, 11});
}

TextField text_field(std::string& text, std::string_view hint) { return TextField{&text, std::string(hint)}; }

// The edit sits between the two focus calls, which get the same id. The padding pushed first must
// be popped on every path, or ImGui's style stack ends the frame unbalanced. text must point to a
// live string, since the edit writes into it.
bool TextField::show(char const* id) const {
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {10, 8});
  ImGui::SetNextItemWidth(width);
  ImGuiInputTextFlags const flags = password ? ImGuiInputTextFlags_Password : ImGuiInputTextFlags_None;
  auto const focus = kit::begin_text_field_focus(id);
  bool const changed = ImGui::InputTextWithHint(id, hint.c_str(), text, flags);
  kit::end_text_field_focus(focus, id);
  ImGui::PopStyleVar();
  return changed;
}

void paint_small_icon(ImDrawList& list, ImVec2 min, ImVec2 max, Color color) {
  float const w = max.x - min.x, h = max.y - min.y;
  // Clockwise from the bottom left. The outline dips to 0.58 of the height between its peaks, so
  // it is concave, and ImGui's convex fill would not follow the dips.
  ImVec2 const pts[7] = {{min.x, max.y},
                         {min.x, min.y + 0.3f * h},
                         {min.x + 0.28f * w, min.y + 0.58f * h},
                         {(min.x + max.x) / 2, min.y},
                         {max.x - 0.28f * w, min.y + 0.58f * h},
                         {max.x, min.y + 0.3f * h},
                         {max.x, max.y}};
  kit::fill_polygon(list, pts, color);
}

void paint_line_icon(ImDrawList& list, ImVec2 min, ImVec2 max, std::uint8_t kind, Color color) {
  float const w = max.x - min.x, h = max.y - min.y;
  float const cx = (min.x + max.x) / 2, cy = (min.y + max.y) / 2;
  ImU32 const c = color.imgui();
  // The stroke stays the same at any size, while positions are fractions of the rectangle.
  constexpr float stroke = 1.4f;
  auto box = [&](ImVec2 a, ImVec2 b, float r) { list.AddRect(a, b, c, r, 0, stroke); };
  // Takes a size in points and returns the two corners, so that a case can hang its details on the
  // box it has just drawn.
  auto centred = [&](float bw, float bh, float r) {
    ImVec2 const a{cx - bw / 2, cy - bh / 2}, b{cx + bw / 2, cy + bh / 2};
    box(a, b, r);
    return std::pair{a, b};
  };
  auto line = [&](ImVec2 a, ImVec2 b) { list.AddLine(a, b, c, stroke); };
  switch (kind) {
    case 1: {  // Mail
      auto [a, b] = centred(0.9f * w, 0.66f * h, 2);
      // The flap runs from the top left corner to just below the centre and up to the top right.
      // In an 18-point square the tip lies 0.72 below the centre.
      ImVec2 const flap[3] = {a, {cx, cy + 0.04f * h}, {b.x, a.y}};
      list.AddPolyline(flap, 3, c, ImDrawFlags_None, stroke);
      return;
    }
    case 2: {  // Phone
      auto [a, b] = centred(0.5f * w, 0.82f * h, 3);
      (void)a;
      list.AddCircleFilled({cx, b.y - 0.12f * h}, 1.2f, c);
      return;
    }
    case 3:  // Calendar
      box({min.x + 0.08f * w, min.y + 0.2f * h}, {max.x - 0.08f * w, max.y - 0.1f * h}, 2);
      line({min.x + 0.08f * w, min.y + 0.4f * h}, {max.x - 0.08f * w, min.y + 0.4f * h});
      // Two short strokes from 0.08 to 0.26 of the height, so they cross the box's top edge at
      // 0.2.
      for (float f : {0.32f, 0.68f}) line({min.x + f * w, min.y + 0.08f * h}, {min.x + f * w, min.y + 0.26f * h});
      return;
    case 4:  // Desktop
      box({min.x + 0.08f * w, min.y + 0.12f * h}, {max.x - 0.08f * w, min.y + 0.68f * h}, 2);
      line({cx, min.y + 0.68f * h}, {cx, max.y - 0.12f * h});
      line({min.x + 0.28f * w, max.y - 0.12f * h}, {max.x - 0.28f * w, max.y - 0.12f * h});
      return;
    case 5: {  // Mobile
      auto [a, b] = centred(0.5f * w, 0.84f * h, 3);
      (void)b;
      float const y = a.y + 0.08f * h;
      line({cx - 0.06f * w, y}, {cx + 0.06f * w, y});
      return;
    }
    default: {  // IdCard, and any other value
      auto [a, b] = centred(0.9f * w, 0.68f * h, 2);
      list.AddCircle({a.x + 0.24f * w, cy}, 0.12f * h, c, 0, stroke);
      for (float dy : {-0.08f * h, 0.08f * h}) line({a.x + 0.44f * w, cy + dy}, {b.x - 0.1f * w, cy + dy});
      return;
    }
  }
}

std::string avatar_initial(std::string_view name) {
  auto const* s = reinterpret_cast<std::uint8_t const*>(name.data());
  std::int32_t const n = std::int32_t(name.size());
  std::int32_t i = 0;
  // U8_NEXT moves i past at least one byte even when the input is malformed, so each continue
  // makes progress and the loop ends at n.
  while (i < n) {
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    if (c < 0) continue;  // a bad byte
    // Letters and the number categories pass; spaces, punctuation and emoji are skipped, so "
    // (7up)" gives "7".
    if (!u_hasBinaryProperty(c, UCHAR_ALPHABETIC) && !(U_GET_GC_MASK(c) & U_GC_N_MASK)) continue;
    icu::UnicodeString upper(c);
    // The root locale keeps the result independent of the user's language: "i" gives "I" even
    // where Turkish rules would give a dotted capital.
    upper.toUpper(icu::Locale::getRoot());
    std::string out;
    upper.toUTF8String(out);
    return out;
  }
  return "·";
}

AvatarColors avatar_colors(bool is_guest, bool has_plan) {
  if (has_plan) return {Color::rgb(0xffdd8a), Color::rgb(0xd29a2e)};
  if (is_guest) return {Color::rgb(0x4a5268), Color::rgb(0x2c3040)};
  return {Color::rgb(0x7fb3ff), Color::rgb(0x3f74d8)};
}

void paint_avatar_at(ImDrawList& list, ImVec2 min, float s, std::string_view name, bool is_guest, bool has_plan) {
  float const r = s / 2;
  float const cx = min.x + r, cy = min.y + r;
  auto const pair = avatar_colors(is_guest, has_plan);
  // The disc as a fan lit from above the centre: colours blend per triangle.
  ImVec2 const uv = ImGui::GetDrawListSharedData()->TexUvWhitePixel;
  // 48 triangles need 144 indices and 50 vertices: the centre plus 49 rim points, the last lying
  // on the first to close the circle. The writes below must fill exactly this reservation.
  list.PrimReserve(48 * 3, 50);
  // Read after PrimReserve, which may start a new vertex range and reset the index, and before the
  // vertex writes, which advance it.
  ImDrawIdx const base = ImDrawIdx(list._VtxCurrentIdx);
  list.PrimWriteVtx({cx, cy - 0.28f * r}, uv, pair.centre.imgui());
  for (int i = 0; i <= 48; ++i) {
    float const a = float(i) / 48 * 2 * std::numbers::pi_v<float>;
    list.PrimWriteVtx({cx + r * std::cos(a), cy + r * std::sin(a)}, uv, pair.rim.imgui());
  }
  // Vertex 0 is the bright centre: k = 2 gives triangle 0, 1, 2 and k = 49 gives 0, 48, 49.
  for (int k = 2; k <= 49; ++k) {
    list.PrimWriteIdx(base);
    list.PrimWriteIdx(ImDrawIdx(base + k - 1));
    list.PrimWriteIdx(ImDrawIdx(base + k));
  }
  Color const outline = kit::pick(Color::straight(255, 255, 255, 28), Color::straight(0, 0, 0, 21));
  // Half a point inside the rim, so the 1-point line does not reach past the disc.
  list.AddCircle({cx, cy}, r - 0.5f, outline.imgui(), 0, 1.0f);
  Color const gold_ink = Color::rgb(0x4a3308);
  if (is_guest) {
    ImU32 const figure = Color::straight(255, 255, 255, 210).imgui();
    // Head, then shoulders rounded at the top only. The shoulders' lower corners lie 0.22 s across
    // and 0.43 s down, about 0.48 s from the centre, and so stay within the disc's 0.5 s.
    list.AddCircleFilled({cx, cy - 0.12f * s}, 0.15f * s, figure);
    float const round = std::clamp(0.22f * s, 0.0f, 255.0f);
    list.AddRectFilled({cx - 0.22f * s, cy + 0.26f * s - 0.17f * s}, {cx + 0.22f * s, cy + 0.26f * s + 0.17f * s}, figure,
                       round, ImDrawFlags_RoundCornersTop);
  } else {
    auto const initial = avatar_initial(name);
    // The font in force draws the initial, so a caller wanting another weight pushes it
    // beforehand.
    ImFont* font = ImGui::GetFont();
    float const size = 0.46f * s;
    ImVec2 const t = font->CalcTextSizeA(size, 1e9f, 0, initial.c_str());
    Color const ink = has_plan ? gold_ink : Color::rgb(0xffffff);
    list.AddText(font, size, {cx - t.x / 2, cy - t.y / 2}, ink.imgui(), initial.c_str());
  }
  if (!has_plan) return;
  // For s = 52 the badge centre lies 16.12 right and down with radius 10.4, so it reaches about
  // half a point past the square. The outer circle leaves a 1.5-point ring around the gold one.
  ImVec2 const badge{cx + 0.31f * s, cy + 0.31f * s};
  float const br = 0.2f * s;
  list.AddCircleFilled(badge, br, kit::pick(Color::rgb(0x14141b), Color::rgb(0xffffff)).imgui());
  list.AddCircleFilled(badge, br - 1.5f, kit::gold_color().imgui());
  float const cw = 1.1f * br, ch = 0.85f * br;
  paint_small_icon(list, {badge.x - cw / 2, badge.y - ch / 2}, {badge.x + cw / 2, badge.y + ch / 2}, gold_ink);
}

void paint_avatar(float size, std::string_view name, bool is_guest, bool has_plan) {
  // Read before the Dummy, which moves the cursor on.
  ImVec2 const at = ImGui::GetCursorScreenPos();
  ImGui::Dummy({size, size});
  paint_avatar_at(*ImGui::GetWindowDrawList(), at, size, name, is_guest, has_plan);
}

}  // namespace qel::gui::screens

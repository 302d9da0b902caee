/*
 * Draws the window's frame with ImGui and turns pointer input on it into entries of
 * frame.requests; nothing here moves, resizes or closes the window itself. begin_root opens the
 * full-size window whose draw list and hit areas draw_chrome uses, so draw_chrome must run between
 * begin_root and end_root. Within draw_chrome the order of the hit areas decides who gets the
 * pointer: edges, then buttons, then the bar. Only move_started lives on between frames; the
 * positions of the buttons are passed on through app.chrome.
 */
#include "qel-gui/screens/chrome.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include "qel-gui/kit/focus.hpp"
#include "qel-gui/kit/widgets.hpp"

namespace qel::gui::screens {
namespace {

using kit::Color;
using window::CursorShape;
using window::ResizeDirection;

// True from the first move request of a drag until the left button is up, so that one drag asks
// for one move.
bool move_started = false;

}  // namespace

// Leaves three style variables pushed for end_root to pop. The window has no background of its
// own, which lets the fill and tint from draw_chrome's background list show through, and it does
// not come to the front when clicked, so it stays behind other ImGui windows.
void begin_root() {
  ImGuiViewport const* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->Pos);
  ImGui::SetNextWindowSize(vp->Size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::Begin("##root", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                   ImGuiWindowFlags_NoNav);
}

void end_root() {
  // End is due whatever Begin returned, and the 3 must match the pushes in begin_root.
  ImGui::End();
  ImGui::PopStyleVar(3);
}

kit::Color tint_color(app::StateShade shade) {
  switch (shade) {
    case app::StateShade::idle: return kit::palette()[13];
    case app::StateShade::pending: return kit::palette()[14];
    case app::StateShade::connected: return kit::palette()[15];
  }
  // Reached only by a value outside the enum, which gets the idle tint.
  return kit::palette()[13];
}

// The edges stop 6 short of the corners, so the zones do not overlap: for a window from 0,0 to
// 800,600 the north edge runs from x 6 to 794 and the north-west corner covers 0 to 6 both ways.
// Opposite corners share a cursor.
std::array<EdgeZone, 8> resize_zones(float x0, float y0, float x1, float y1) {
  return {{{x0 + 6, y0, x1 - 6, y0 + 6, ResizeDirection::north, CursorShape::resize_ns},
           {x0 + 6, y1 - 6, x1 - 6, y1, ResizeDirection::south, CursorShape::resize_ns},
           {x0, y0 + 6, x0 + 6, y1 - 6, ResizeDirection::west, CursorShape::resize_ew},
           {x1 - 6, y0 + 6, x1, y1 - 6, ResizeDirection::east, CursorShape::resize_ew},
           {x0, y0, x0 + 6, y0 + 6, ResizeDirection::north_west, CursorShape::resize_nwse},
           {x1 - 6, y0, x1, y0 + 6, ResizeDirection::north_east, CursorShape::resize_nesw},
           {x0, y1 - 6, x0 + 6, y1, ResizeDirection::south_west, CursorShape::resize_nesw},
           {x1 - 6, y1 - 6, x1, y1, ResizeDirection::south_east, CursorShape::resize_nwse}}};
}

void draw_chrome(app::App& app, window::FrameContext& frame, app::StateShade shade) {
  ImGuiViewport const* vp = ImGui::GetMainViewport();
  float const x0 = vp->Pos.x, y0 = vp->Pos.y, x1 = x0 + vp->Size.x, y1 = y0 + vp->Size.y;
  auto& bg = *ImGui::GetBackgroundDrawList();
  Color const base = kit::palette()[0];
  bg.AddRectFilled({x0, y0}, {x1, y1}, base.imgui());
  Color const tint = tint_color(shade);
  // The colours go clockwise from the top left, so the tint fades downwards into the base colour
  // and meets it without a seam; in a window 600 high the fade ends at 330.
  bg.AddRectFilledMultiColor({x0, y0}, {x1, y0 + 0.55f * (y1 - y0)}, tint.imgui(), tint.imgui(), base.imgui(),
                             base.imgui());

  auto& list = *ImGui::GetWindowDrawList();
  bool const maximized = frame.viewport.maximized;
  // The edges first: where they overlap the bar and the Close button they
  // take the pointer.
  if (!maximized) {
    auto const zones = resize_zones(x0, y0, x1, y1);
    for (int i = 0; i < 8; ++i) {
      auto const& z = zones[i];
      ImGui::PushID(i);
      auto r = kit::hit_area("resize-edge", {z.x0, z.y0}, {z.x1, z.y1}, false);
      // IsItemActive and IsItemActivated speak of the last item submitted, so nothing may come
      // between hit_area and them. While pressed, the edge keeps its cursor even when the pointer
      // leaves the narrow strip.
      bool const active = ImGui::IsItemActive();
      if (r.hovered || active) frame.requests.cursor = z.cursor;
      // True only in the frame the press begins, which gives one resize request per press.
      if (ImGui::IsItemActivated()) frame.requests.start_resize = z.direction;
      ImGui::PopID();
    }
  }

  float const cy = y0 + 18;
  struct Button {
    char const* id;
    kit::TextId label;
    float left;
  };
  Button const buttons[3] = {{"title-close", kit::TextId::close, x1 - 46},
                             {"title-maximize", kit::TextId::maximize, x1 - 92},
                             {"title-minimize", kit::TextId::minimize, x1 - 138}};
  app.chrome = {x1 - 46, x1 - 92, x1 - 138, y0 + 36};
  // Drawn before the screens, reached by Tab after them.
  kit::key_focus().begin_trailing();
  // Counts down so that the buttons are submitted from left to right: minimize, maximize, close.
  for (int i = 2; i >= 0; --i) {
    auto const& b = buttons[i];
    ImVec2 const min{b.left, y0}, max{b.left + 46, y0 + 36};
    auto r = kit::hit_area(b.id, min, max);
    bool const close = i == 0;
    // Hover comes before focus: a button that has both shows the hover fill and not the focus
    // backdrop.
    if (r.hovered) {
      Color const fill = close ? Color{196, 43, 28, 255}
                               : kit::pick(Color::premul(18, 18, 18, 18), Color::straight(0, 0, 0, 13));
      list.AddRectFilled(min, max, fill.imgui());
    } else if (r.focused) {
      kit::icon_button_backdrop(list, min, max, {false, false, true});
    }
    if (r.hovered) ImGui::SetTooltip("%s", std::string(app.tr(b.label)).c_str());
    float const cx = b.left + 23;
    Color const icon = close && r.hovered ? Color{255, 255, 255, 255} : kit::palette()[5];
    if (close) {
      list.AddLine({cx - 5, cy - 5}, {cx + 5, cy + 5}, icon.imgui(), 1.2f);
      list.AddLine({cx - 5, cy + 5}, {cx + 5, cy - 5}, icon.imgui(), 1.2f);
    } else if (i == 1) {
      list.AddRect({cx - 5, cy - 5}, {cx + 5, cy + 5}, icon.imgui(), 1.0f, 0, 1.2f);
    } else {
      list.AddLine({cx - 5, cy}, {cx + 5, cy}, icon.imgui(), 1.2f);
    }
    if (!r.clicked) continue;
    if (close) frame.requests.close = true;
    else if (i == 1) (maximized ? frame.requests.restore : frame.requests.maximize) = true;
    else frame.requests.minimize = true;
  }
  kit::key_focus().end_trailing();

  // The bar itself: drag to move, double-click to maximize or restore.
  kit::hit_area("title-bar", {x0, y0}, {x1 - 138, y0 + 36}, false);
  // The threshold of 2 pixels keeps a plain click or a double-click from starting a move. The
  // bar's area ends where the minimize button begins.
  if (ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left, 2.0f)) {
    if (!move_started) frame.requests.start_move = true;
    move_started = true;
  } else if (!ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
    // Reset only once the button is up; a pause in the drag or an item no longer active must not
    // allow a second request.
    move_started = false;
  }
  if (ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left))
    (maximized ? frame.requests.restore : frame.requests.maximize) = true;
  list.AddText(ImGui::GetFont(), 13, {x0 + 16, cy - 13 * 0.5f - 1}, kit::palette()[6].imgui(), "Lumivex");
}

}  // namespace qel::gui::screens

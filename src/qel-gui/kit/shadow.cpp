/*
 * Paints soft shadows from stacks of translucent rounded rectangles and slips them into ImGui's
 * finished draw data. add_popup_shadows() matches each draw list to its window, paints a shadow
 * list for pop-ups and tooltips, and places it just before that window's own list. Draw lists are
 * rendered in order, so the shadow covers what lies beneath but never its own window.
 */
#include "qel-gui/kit/shadow.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "qel-gui/kit/theme.hpp"

namespace qel::gui::kit {

Shadow popup_shadow() {
  return {{0, 6}, 24, 0, Color::straight(0, 0, 0, light_theme.load() ? 40 : 110)};
}

void paint_shadow(ImDrawList& list, ImVec2 min, ImVec2 max, float rounding, Shadow const& s) {
  min = {min.x + s.offset.x - s.spread, min.y + s.offset.y - s.spread};
  max = {max.x + s.offset.x + s.spread, max.y + s.offset.y + s.spread};
  if (s.blur <= 0) {
    list.AddRectFilled(min, max, s.color.imgui(), rounding);
    return;
  }
  // Layers stacked by "over" blending compose to the shadow's alpha in the
  // middle and fall off linearly across the blur width at the edge.
  constexpr int layers = 12;
  float const total = s.color.a / 255.0f;
  // Solves 1 - (1 - each)^layers = total. For alpha 110, total is 0.431 and each about 0.046, so
  // every layer gets alpha 12.
  float const each = 1.0f - std::pow(1.0f - total, 1.0f / layers);
  Color const layer = Color::straight(0, 0, 0, std::uint8_t(std::clamp(each * 255.0f + 0.5f, 1.0f, 255.0f)));
  float const half_w = (max.x - min.x) / 2, half_h = (max.y - min.y) / 2;
  for (int i = 0; i < layers; ++i) {
    // With blur 24 the layers grow by 11, 9, 7 and so on down to -11, which centres the fade on
    // the rectangle's edge.
    float e = s.blur / 2 - (i + 0.5f) * s.blur / layers;
    // Stops an inward layer from turning a small rectangle inside out; at least one unit of width
    // and height remains.
    e = std::max(e, -std::min(half_w, half_h) + 0.5f);
    list.AddRectFilled({min.x - e, min.y - e}, {max.x + e, max.y + e}, layer.imgui(), std::max(0.0f, rounding + e));
  }
}

void add_popup_shadows() {
  ImDrawData* data = ImGui::GetDrawData();
  ImGuiContext* g = ImGui::GetCurrentContext();
  if (!data || !data->Valid || !g) return;
  // The shadow lists and the new order live until the next frame's draw.
  static std::vector<std::unique_ptr<ImDrawList>> shadows;
  // Static because the draw data keeps a pointer into this array after the function returns.
  static ImVector<ImDrawList*> order;
  std::size_t used = 0;
  order.resize(0);
  Shadow const shadow = popup_shadow();
  for (int i = 0; i < data->CmdListsCount; ++i) {
    ImDrawList* list = data->CmdLists[i];
    for (ImGuiWindow* w : g->Windows) {
      if (w->DrawList != list || !w->Active || w->Hidden) continue;
      if (!(w->Flags & (ImGuiWindowFlags_Popup | ImGuiWindowFlags_Tooltip))) break;
      if (w->Flags & (ImGuiWindowFlags_ChildWindow | ImGuiWindowFlags_Modal)) break;
      if (used == shadows.size()) shadows.push_back(std::make_unique<ImDrawList>(ImGui::GetDrawListSharedData()));
      ImDrawList& s = *shadows[used++];
      // A later window has a context of its own.
      s._Data = ImGui::GetDrawListSharedData();
      s._ResetForNewFrame();
      s.Flags = ImDrawListFlags_AntiAliasedFill | ImDrawListFlags_AllowVtxOffset;
      s.PushTextureID(g->IO.Fonts->TexID);
      // Clips to the whole display, since a shadow reaches beyond its window's rectangle.
      s.PushClipRect({data->DisplayPos.x, data->DisplayPos.y},
                     {data->DisplayPos.x + data->DisplaySize.x, data->DisplayPos.y + data->DisplaySize.y});
      paint_shadow(s, w->Pos, {w->Pos.x + w->Size.x, w->Pos.y + w->Size.y}, w->WindowRounding, shadow);
      s._PopUnusedDrawCmd();
      // Renderers size their buffers from these totals, so the added geometry has to be counted.
      data->TotalVtxCount += s.VtxBuffer.Size;
      data->TotalIdxCount += s.IdxBuffer.Size;
      order.push_back(&s);
      break;
    }
    order.push_back(list);
  }
  if (used == 0) return;
  data->CmdLists = order.Data;
  data->CmdListsCount = order.Size;
}

}  // namespace qel::gui::kit

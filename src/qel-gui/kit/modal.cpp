#include "qel-gui/kit/modal.hpp"

#include <string>
#include <string_view>

#include "qel-gui/kit/focus.hpp"
#include "qel-gui/kit/theme.hpp"

namespace qel::gui::kit {
namespace {

ImRect last_rect;
constexpr ImGuiWindowFlags fixed = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoNav |
                                   ImGuiWindowFlags_NoCollapse;

}  // namespace

void begin_modal(char const* id, ModalStyle const& style) {
  ImGuiViewport const* vp = ImGui::GetMainViewport();
  // Focusing a window drops the active item of another: while an item of
  // this prompt is held (a text field being typed in, a button being
  // pressed), the prompt keeps the focus it has.
  ImGuiContext const& g = *ImGui::GetCurrentContext();
  bool const holding = g.ActiveIdWindow && g.ActiveIdWindow->RootWindow &&
                       std::string_view(g.ActiveIdWindow->RootWindow->Name) == id;
  std::string const backdrop = std::string("##backdrop-") + id;
  // The backdrop is a window of its own above everything drawn so far: it
  // is where clicks outside the prompt land.
  ImGui::SetNextWindowPos(vp->Pos);
  ImGui::SetNextWindowSize(vp->Size);
  if (!holding) ImGui::SetNextWindowFocus();
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, Color::straight(0, 0, 0, 100).imgui());
  ImGui::Begin(backdrop.c_str(), nullptr, fixed);
  ImGui::End();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(2);

  ImGui::SetNextWindowPos({vp->Pos.x + vp->Size.x / 2, vp->Pos.y + vp->Size.y / 2}, ImGuiCond_Always, {0.5f, 0.5f});
  if (!holding) ImGui::SetNextWindowFocus();
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {style.padding, style.padding});
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, style.rounding);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, style.border);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, palette()[1].imgui());
  ImGui::PushStyleColor(ImGuiCol_Border, pick(Color::premul(28, 28, 28, 28), Color::straight(0, 0, 0, 21)).imgui());
  ImGui::Begin(id, nullptr, fixed | ImGuiWindowFlags_AlwaysAutoResize);
  key_focus().push_layer();
}

void end_modal() {
  key_focus().pop_layer();
  last_rect = ImGui::GetCurrentWindow()->Rect();
  ImGui::End();
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar(3);
}

ImRect const& last_modal_rect() { return last_rect; }

}  // namespace qel::gui::kit

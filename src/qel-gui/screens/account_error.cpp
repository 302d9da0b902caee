/*
 * Draws the error and the spinner independently, so both, either or neither can show, and with
 * neither the call takes no space.
 */
#include "qel-gui/screens/account_error.hpp"

#include <imgui.h>

#include "qel-gui/kit/draw.hpp"
#include "qel-gui/kit/theme.hpp"

namespace qel::gui::screens {

void show_account_error(account::AccountState const& account, int language, bool redeem_wording) {
  if (auto text = account::account_error_text(account, language, redeem_wording)) {
    auto const colour = kit::pick(kit::Color{240, 112, 138, 255}, kit::Color{192, 44, 72, 255});
    ImGui::PushStyleColor(ImGuiCol_Text, colour.imgui());
    // The "%s" keeps percent signs in the message from being read as a format.
    ImGui::TextWrapped("%s", text->c_str());
    ImGui::PopStyleColor();
  }
  if (!account.dialog_busy) return;
  float const size = ImGui::GetFrameHeight();
  ImVec2 const at = ImGui::GetCursorScreenPos();
  kit::spinner(*ImGui::GetWindowDrawList(), {at.x + size / 2, at.y + size / 2}, size / 2 - 2,
               kit::pick(kit::Color{154, 154, 168, 255}, kit::Color{86, 91, 108, 255}), ImGui::GetTime());
  // Reserves the square the spinner was painted in, so that later items go below it.
  ImGui::Dummy({size, size});
}

}  // namespace qel::gui::screens

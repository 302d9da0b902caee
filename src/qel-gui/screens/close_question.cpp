/*
 * Draws the modal question and turns its two buttons into state. The clicks are acted on after
 * end_modal, when the dialog and its style are closed again; with neither clicked, the question
 * stays open.
 */
#include "qel-gui/screens/close_question.hpp"

#include <imgui.h>

#include "qel-gui/kit/modal.hpp"
#include "qel-gui/kit/widgets.hpp"

namespace qel::gui::screens {

void close_question(app::App& app, window::FrameContext& frame) {
  using kit::TextId;
  kit::begin_modal("close-question");
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {14, 8});
  ImGui::TextUnformatted(std::string(app.tr(TextId::close_question)).c_str());
  ImGui::Dummy({0, 8});
  bool const quit = kit::flat_button("quit-confirm", app.tr(TextId::disconnect_and_quit)).clicked;
  ImGui::SameLine();
  bool const cancel = kit::flat_button("quit-cancel", app.tr(TextId::cancel)).clicked;
  ImGui::PopStyleVar();
  kit::end_modal();
  // The confirmation is set together with the new close request, so that this request can be told
  // from an unconfirmed one.
  if (quit) {
    app.close_question_open = false;
    app.quit_confirmed = true;
    frame.requests.close = true;
  } else if (cancel) {
    app.close_question_open = false;
  }
}

}  // namespace qel::gui::screens

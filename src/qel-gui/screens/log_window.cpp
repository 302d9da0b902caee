#include "qel-gui/screens/log_window.hpp"

#include <imgui.h>

#include "qel-gui/kit/widgets.hpp"

namespace qel::gui::screens {

std::string log_copy_text(std::vector<std::string> const& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

void log_window(app::App& app) {
  using kit::TextId;
  // The ring is copied under its lock and drawn from the copy: a log call
  // made while drawing must not wait for the drawing to end.
  std::vector<std::string> lines;
  if (app.program_log) lines = app.program_log->snapshot();
  std::string const title = std::string(app.tr(TextId::log_title)) + "###log-window";
  ImGui::SetNextWindowSize({560, 300}, ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowSizeConstraints({96, 32}, {1e9f, 1e9f});
  bool open = true;
  if (ImGui::Begin(title.c_str(), &open, ImGuiWindowFlags_NoSavedSettings)) {
    if (kit::row_button("log-copy", app.tr(TextId::copy)).clicked) {
      auto const text = log_copy_text(lines);
      if (app.hooks().set_clipboard) app.hooks().set_clipboard(text);
      else ImGui::SetClipboardText(text.c_str());
    }
    ImGui::BeginChild("log-lines", {0, 0}, false, ImGuiWindowFlags_HorizontalScrollbar);
    bool const at_end = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1;
    ImGui::PushFont(app.fonts().fonts().mono);
    for (auto const& l : lines) {
      app.fonts().want(l);
      ImGui::TextUnformatted(l.data(), l.data() + l.size());
    }
    ImGui::PopFont();
    // Follows new lines while scrolled to the end.
    if (at_end) ImGui::SetScrollHereY(1.0f);
    ImGui::EndChild();
  }
  ImGui::End();
  if (!open) app.log_open = false;
}

}  // namespace qel::gui::screens

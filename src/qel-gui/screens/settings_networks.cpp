/*
 * Edits a list of networks as free text and reports on it below the field. Each frame the field
 * writes straight into the caller's string, the result is parsed again, and the parse becomes a
 * status line that shares its row with an optional reset button. The functions return true when
 * the text changed in this frame, and leave storing it to the caller.
 */
#include "qel-gui/screens/settings_networks.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "qel-gui/app/app.hpp"
#include "qel-gui/kit/focus.hpp"
#include "qel-gui/screens/settings_widgets.hpp"

namespace qel::gui::screens {
namespace {

// ImGui's resize callback for a std::string buffer.
int grow_string(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    // Resizing may move the string's storage, so ImGui must be given the new pointer, or it would
    // go on writing to the old one.
    auto* s = static_cast<std::string*>(data->UserData);
    s->resize(std::size_t(data->BufTextLen));
    data->Buf = s->data();
  }
  return 0;
}

}  // namespace

// Bad entries win over everything: with "a" and "b" invalid the text ends in ": a, b" and is
// marked as an error. A list with networks and no bad entries gives an empty status. An empty list
// gets a plain note, worded by whether the list has a default.
NetworkListStatus network_list_status(NetworkListParse const& parse, bool has_default, kit::Language language,
                                      bool cjk_loaded) {
  using kit::TextId;
  if (!parse.invalid.empty()) {
    std::string s(kit::text(TextId::not_a_network, language, cjk_loaded));
    s += ": ";
    for (std::size_t i = 0; i < parse.invalid.size(); ++i) {
      if (i) s += ", ";
      s += parse.invalid[i];
    }
    return {std::move(s), true};
  }
  if (!parse.networks.empty()) return {};
  auto const id = has_default ? TextId::empty_local_networks : TextId::empty_split_networks;
  return {std::string(kit::text(id, language, cjk_loaded)), false};
}

bool network_list_editor(app::App& app, std::string& text, std::string_view hint,
                         std::optional<std::string_view> default_text) {
  auto const& p = settings_palette();
  wrapped_label(hint, 13, p.secondary);
  bool changed = false;
  {
    // The field keeps its own cursor under its identity.
    std::string const id = "##networks/" + std::string(hint);
    // Four rows, and one more for every line beyond them (the caret's line
    // after a final line break included): the field never scrolls.
    float const lines = float(std::max<std::size_t>(4, std::size_t(std::count(text.begin(), text.end(), '\n')) + 1));
    // Three line breaks or fewer give 4 rows, five give 6. The frame padding is added above and
    // below.
    float const rows = lines * ImGui::GetTextLineHeight() + 2 * ImGui::GetStyle().FramePadding.y;
    text.reserve(text.size() + 1);
    auto const focus = kit::begin_text_field_focus(id.c_str(), !scope_disabled());
    changed = ImGui::InputTextMultiline(id.c_str(), text.data(), text.capacity() + 1, {available_width(), rows},
                                        ImGuiInputTextFlags_CallbackResize, grow_string, &text);
    kit::end_text_field_focus(focus, id);
    // Cuts the string at its terminating zero, so its size matches what the field holds.
    text.resize(std::char_traits<char>::length(text.c_str()));
    record_widget(id, hint, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  }
  app.fonts().want(text);
  // Parsed after the field ran, so the status fits what was just typed. A reset further down comes
  // later, and its status shows from the next frame.
  auto const parse = parse_network_list(text);
  auto const status = network_list_status(parse, default_text.has_value(), app.language, app.cjk_loaded());
  app.fonts().want(status.text);
  float const top = ImGui::GetCursorScreenPos().y;
  float const left = ImGui::GetCursorScreenPos().x;
  float const right = left + available_width();
  // Without a reset button the status may use the full width.
  float button_left = right;
  if (default_text) {
    // Right-aligned in the status row.
    auto const label = app.tr(kit::TextId::reset_list);
    float const w = text_size(label, 14).x + 20;
    button_left = right - w;
    ImGui::SetCursorScreenPos({button_left, top});
    std::string const id = "reset/" + std::string(hint);
    auto const reset = kit::flat_button(id.c_str(), label);
    record_widget(id, label, reset.min, reset.max);
    // The button itself is drawn in a disabled scope too, so the click is checked here.
    if (reset.clicked && !scope_disabled()) {
      text = std::string(*default_text);
      changed = true;
    }
    ImGui::SetCursorScreenPos({left, top + 4});
  }
  if (!status.text.empty()) {
    std::string const s = status.text;
    auto& list = *ImGui::GetWindowDrawList();
    // Ends 8 points before the button. With 400 points available and a label 60 wide, the button
    // takes 80 and the status wraps at 312.
    float const w = std::max(0.0f, button_left - 8 - left);
    ImVec2 const sz = ImGui::GetFont()->CalcTextSizeA(13, 1e9f, w, s.c_str());
    list.AddText(ImGui::GetFont(), 13, {left, top + 6}, faded(status.error ? p.error : p.secondary), s.c_str(),
                 nullptr, w);
    ImGui::SetCursorScreenPos({left, top});
    // Text added to the draw list takes no layout space, so a dummy claims its wrapped height plus
    // the 6-point offset, and at least 30 when the button shares the row.
    ImGui::Dummy({w, std::max(sz.y + 6, default_text ? 30.0f : 0.0f)});
  } else if (default_text) {
    ImGui::SetCursorScreenPos({left, top});
    // With no status to show, the button's row still needs its height.
    ImGui::Dummy({1, 30});
  }
  return changed;
}

// The same editor inside a settings card; the card must be closed before returning, so the result
// is held first.
bool card_frame(app::App& app, std::string& text, std::string_view hint, std::optional<std::string_view> default_text) {
  begin_settings_card();
  bool const changed = network_list_editor(app, text, hint, default_text);
  end_settings_card();
  return changed;
}

}  // namespace qel::gui::screens

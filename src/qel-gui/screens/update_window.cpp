/*
 * Decides which update window is due and draws the bodies of the two kinds. The decision is a pure
 * function of the offer, the refusal flag and the version put off, so it can be repeated every
 * frame. The bodies lay out text and buttons between a begin and an end call and return only what
 * was pressed; downloading, dismissing and quitting are left to the caller.
 */
#include "qel-gui/screens/update_window.hpp"

#include <imgui.h>

#include "qel-gui/account/release.hpp"
#include "qel-gui/screens/plans_widgets.hpp"

namespace qel::gui::screens {

using kit::TextId;
namespace pk = plans_kit;

bool update_offer_required(Release const& release, bool update_required) {
  return update_required || is_required(release);
}

UpdateWindowChoice update_window_choice(std::optional<Release> const& offer, bool update_required,
                                        std::optional<std::string> const& dismissed) {
  if (offer) {
    bool const required = update_offer_required(*offer, update_required);
    // An empty dismissed value equals no version, and a put-off version hides only itself, so the
    // next release is offered again. Reaching this return implies that update_required is false,
    // so no notice is lost by it.
    if (!required && dismissed == offer->version) return {};
    return {UpdateWindowKind::offer, required};
  }
  if (update_required) return {UpdateWindowKind::required_notice, true};
  return {};
}

bool has_notes(Release const& r) {
  // Absent, empty and blank notes all give false, so the offer leaves out both the text and its
  // gap.
  return r.notes && r.notes->find_first_not_of(" \t\r\n\v\f") != std::string::npos;
}

UpdateRequiredResult update_required_dialog(kit::FontSet& fonts, kit::Language language, bool recent_check,
                                            bool has_support) {
  auto tr = [&](TextId id) { return kit::text(id, language); };
  float const W = 380;
  UpdateRequiredResult out;
  pk::begin_prompt_body(W);
  pk::label(fonts, tr(TextId::update_required_title), 18, pk::primary_text(), W, true);
  pk::gap(6);
  pk::label(fonts, tr(TextId::update_required_text), 14, pk::primary_text(), W);
  pk::gap(10);
  // While the spinner stands in, check stays false, so a second check cannot be asked for from
  // here.
  if (recent_check) pk::spinner_item();
  else out.check = pk::button(fonts, "update-check", tr(TextId::update_check), pk::ButtonLook::primary).clicked;
  if (has_support) {
    pk::next_in_row();
    out.support = pk::button(fonts, "update-support", tr(TextId::update_support)).clicked;
  }
  pk::next_in_row();
  out.quit = pk::button(fonts, "update-quit", tr(TextId::update_quit)).clicked;
  pk::end_prompt_body();
  return out;
}

UpdateOfferResult update_offer(kit::FontSet& fonts, kit::Language language, Release const& release,
                               UpdateOfferState const& s) {
  auto tr = [&](TextId id) { return kit::text(id, language); };
  float const W = 380;
  UpdateOfferResult out;
  pk::begin_prompt_body(W);
  pk::label(fonts, std::string(tr(TextId::update_new_version)) + " " + release.version, 18, pk::primary_text(), W,
            true);
  pk::gap(6);
  pk::label(fonts, tr(s.required ? TextId::update_is_required : TextId::update_is_optional), 14, pk::primary_text(),
            W);
  if (has_notes(release)) {
    pk::gap(6);
    pk::label(fonts, *release.notes, 14, pk::muted(), W);
  }
  if (s.error) {
    pk::gap(6);
    pk::label(fonts, *s.error, 14, pk::danger(), W);
  }
  pk::gap(10);
  // During a download the update button is gone and update stays false, but the later or quit
  // button below remains.
  if (s.downloading) {
    pk::spinner_item();
    pk::next_in_row();
    ImVec2 const at = ImGui::GetCursorScreenPos();
    ImVec2 const t = pk::measure(fonts, tr(TextId::update_downloading), 14);
    // Centres the words in a row 30 high: text 14 high is moved down by 8.
    ImGui::SetCursorScreenPos({at.x, at.y + (30 - t.y) / 2});
    pk::label(fonts, tr(TextId::update_downloading), 14, pk::muted());
  } else {
    // A running connection disables the button, and the tooltip on it tells why.
    bool const can = !s.connection_running;
    auto const r = pk::button(fonts, "update-now", tr(TextId::update_now), pk::ButtonLook::primary, can);
    if (!can && r.hovered) {
      fonts.want(tr(TextId::update_disconnect_first));
      ImGui::SetTooltip("%s", std::string(tr(TextId::update_disconnect_first)).c_str());
    }
    out.update = r.clicked;
  }
  pk::next_in_row();
  // Only one of the two is drawn: a required offer cannot be put off, only quit.
  if (s.required) out.quit = pk::button(fonts, "update-quit", tr(TextId::update_quit)).clicked;
  else out.later = pk::button(fonts, "update-later", tr(TextId::purchase_later)).clicked;
  pk::end_prompt_body();
  return out;
}

}  // namespace qel::gui::screens

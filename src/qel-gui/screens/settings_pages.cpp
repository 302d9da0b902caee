/*
 * Draws the body of the page that app.shown_settings_page selects and tells the caller whether a
 * setting changed. settings_page dispatches: the transport, split tunnel, ad block and port pages
 * go through locked_page, which disables them while a connection task exists, and the others stay
 * usable. Controls write straight into app.settings, and the caller saves when the flag comes back
 * true. Language and theme lie outside app.settings, so their pages save at once and report
 * nothing.
 */
#include "qel-gui/screens/settings_pages.hpp"

#include <imgui.h>

#include "qel-gui/app/app.hpp"
#include "qel-gui/app/app_host.hpp"
#include "qel-gui/connection/outcome.hpp"
#include "qel-gui/connection/texts.hpp"
#include "qel-gui/screens/details.hpp"
#include "qel-gui/screens/settings_networks.hpp"
#include "qel-gui/screens/plans_page.hpp"
#include "qel-gui/screens/settings_screen.hpp"
#include "qel-gui/screens/settings_widgets.hpp"
#include "qel-observe/log.hpp"

namespace qel::gui::screens {

using kit::TextId;
using shell::SplitMode;
using shell::TransportChoice;

namespace {

// A radio row of a value: selecting another value sets it.
template <class V>
void choice_row(app::App& app, V& field, V value, TextId label, TextId note, bool& changed) {
  // A click on the row that is already selected leaves both field and flag alone, so it causes no
  // save. The flag is never cleared here, which lets several rows share it.
  bool const selected = field == value;
  if (choice_selector(app.tr(label), app.tr(note), selected).clicked && !selected) {
    field = value;
    changed = true;
  }
}

void explanation(app::App& app, TextId id) { wrapped_label(app.tr(id), 13, settings_palette().secondary); }

void explanation_card(app::App& app, TextId id) {
  begin_settings_card();
  explanation(app, id);
  end_settings_card();
}

// Runs a page body that must not be edited during a connection. The note and the lock depend on
// the same has_connection_task(), so the user sees the reason whenever the controls are disabled.
// The note is drawn outside the disabled scope.
void locked_page(app::App& app, bool& changed, void (*body)(bool, app::App&, bool&)) {
  reconnect_note(app);
  bool const enabled = !app.has_connection_task();
  ImGui::BeginDisabled(!enabled);
  body(enabled, app, changed);
  ImGui::EndDisabled();
}

// This page is not locked, because the switch must be reachable during a connection or a hold.
// Turning it on only stores the setting here; turning it off also acts at once, in the way that
// fits the current state.
bool kill_switch_page(app::App& app) {
  // The hold as the home card says it, in the hold's colour there, so that
  // the switch below reads as its release.
  auto const& held = app.connection;
  if (held.hold_notice || (held.stray_hold && !app.has_connection_task()))
    notice_label("kill-switch-hold", phase_text(connection_view(app), app.text_language()));
  bool on = app.settings.kill_switch;
  bool const flipped = toggle_switch(app.tr(TextId::page_kill_switch), app.tr(TextId::kill_switch_note), "", on);
  app.settings.kill_switch = on;
  if (flipped && !on) {
    auto& c = app.connection;
    // A hold set aside for a new attempt shows no notice: the attempt runs
    // on and the service is asked to let go, as for any connection.
    bool const stray = c.stray_hold && !app.has_connection_task();
    // The stray case is decided first, since kill_switch_off_action doesn't know it. With a stray
    // hold and a running task, stray is false and the call gets (false, true), which gives
    // release.
    switch (stray ? KillSwitchOff::release_stray
                  : kill_switch_off_action(c.hold_notice.has_value(), app.has_connection_task())) {
      case KillSwitchOff::signal_tasks: {
        // The same stop request as Disconnect: it lets go of the network
        // unless a reconnection is due.
        bool const release = !c.reconnect_since.has_value();
        // Both the current run and a parked one can exist, and each has its own stop request.
        // Either pointer may be null and is then skipped.
        for (auto* run : {c.connection ? &*c.connection : nullptr, c.parked_hold ? &c.parked_hold->record : nullptr}) {
          if (!run) continue;
          // The flag is stored before the cancel, so that a run woken by the token already finds
          // it.
          run->stop.release->store(release);
          run->stop.token.cancel();
        }
        break;
      }
      case KillSwitchOff::release:
        // Without a host there is nobody to ask; the setting is still turned off.
        if (auto* host = app.host()) spawn_release_kill_switch(*host);
        break;
      case KillSwitchOff::release_stray:
        if (auto* host = app.host()) release_stray_hold(c, *host);
        break;
      case KillSwitchOff::nothing: break;
    }
  }
  explanation_card(app, TextId::kill_switch_card);
  // True for both directions, so the new value is saved whether or not there was anything to
  // release.
  return flipped;
}

void language_page(app::App& app) {
  // Without a font for Chinese no choice is offered at all, and app.language keeps its value.
  if (!app.cjk_loaded()) {
    explanation(app, TextId::no_chinese_font);
    return;
  }
  struct Row {
    kit::Language value;
    TextId label;
  };
  for (auto row : {Row{kit::Language::en, TextId::language_english}, Row{kit::Language::zh_hans, TextId::language_simplified},
                   Row{kit::Language::zh_hant, TextId::language_traditional}}) {
    bool const selected = app.language == row.value;
    // The labels are looked up under English whatever the current language is, so the rows read
    // the same in all three and a user who picked a wrong one can find the way back.
    if (choice_selector(kit::text(row.label, kit::Language::en), "", selected).clicked && !selected) {
      app.language = row.value;
      shell::save_language(app.state_folder, std::uint8_t(row.value));
    }
  }
}

void appearance_page(app::App& app) {
  struct Row {
    kit::Theme value;
    TextId label, note;
  };
  for (auto row : {Row{kit::Theme::system, TextId::theme_system, TextId::theme_system_note},
                   Row{kit::Theme::light, TextId::theme_light, TextId::theme_light_note},
                   Row{kit::Theme::dark, TextId::theme_dark, TextId::theme_dark_note}}) {
    bool const selected = app.theme == row.value;
    if (choice_selector(app.tr(row.label), app.tr(row.note), selected).clicked && !selected) {
      app.theme = row.value;
      observe::log_info("qel_gui", {observe::Field{"theme", std::string(kit::theme_word(row.value))}},
                        "appearance chosen");
      // The theme passes from kit::Theme to shell::Theme by its number, so the two enums must keep
      // the same numbering.
      shell::save_theme(app.state_folder, shell::Theme(std::uint8_t(row.value)));
    }
  }
}

}  // namespace

// A hold notice wins over a connection: (true, true) gives signal_tasks, (false, true) release and
// (false, false) nothing. release_stray is never returned; kill_switch_page picks it before
// calling.
KillSwitchOff kill_switch_off_action(bool hold_notice, bool connected) {
  if (hold_notice) return KillSwitchOff::signal_tasks;
  return connected ? KillSwitchOff::release : KillSwitchOff::nothing;
}

void protocol_choice(bool, app::App& app, bool& changed) {
  auto& v = app.settings.transport;
  choice_row(app, v, TransportChoice::Auto, TextId::transport_auto, TextId::transport_auto_note, changed);
  choice_row(app, v, TransportChoice::Quic, TextId::transport_quic, TextId::transport_quic_note, changed);
  choice_row(app, v, TransportChoice::Tls, TextId::transport_tls, TextId::transport_tls_note, changed);
}

// Full offers the local network switch and its own list; Include and Exclude share
// split_networks_text, so changing between those two keeps what was typed.
void split_tunnel_choice(bool, app::App& app, bool& changed) {
  auto& s = app.settings;
  choice_row(app, s.split, SplitMode::Full, TextId::split_full, TextId::split_full_note, changed);
  choice_row(app, s.split, SplitMode::Include, TextId::split_include, TextId::split_include_note, changed);
  choice_row(app, s.split, SplitMode::Exclude, TextId::split_exclude, TextId::split_exclude_note, changed);
  // Read after the radio rows, so a click on one brings up the matching controls in the same
  // frame.
  if (s.split == SplitMode::Full) {
    if (toggle_switch(app.tr(TextId::keep_local_out), app.tr(TextId::keep_local_out_note), "", s.bypass_local))
      changed = true;
    if (s.bypass_local && card_frame(app, s.local_networks_text, app.tr(TextId::local_networks_hint),
                                     shell::kDefaultLocalNetworks))
      changed = true;
    return;
  }
  // nullopt means this list has no default text, unlike the local networks above.
  if (card_frame(app, s.split_networks_text, app.tr(TextId::split_networks_hint), std::nullopt)) changed = true;
  wrapped_label(app.tr(TextId::names_not_supported), 12, settings_palette().secondary);
}

void adblock_toggle(bool, app::App& app, bool& changed) {
  if (toggle_switch(app.tr(TextId::adblock_title), app.tr(TextId::adblock_note), "", app.settings.adblock))
    changed = true;
  explanation_card(app, TextId::adblock_card);
}

// Lays out label, value and Copy button by hand on one line. Whether the button appears is decided
// by forwarded_port_value, which allows it only for a real port number.
void forwarded_port_view(app::App& app, std::uint32_t port) {
  auto const view = forwarded_port_value(text_choice(app), app.has_connection_task(), port, app.settings.port_forward);
  auto const& p = settings_palette();
  auto& list = *ImGui::GetWindowDrawList();
  ImVec2 const at = ImGui::GetCursorScreenPos();
  auto const label = app.tr(TextId::your_port);
  ImVec2 const ls = text_size(label, 13), vs = text_size(view.value, 16);
  // The button needs 30 units, so the row grows when it is shown. Each text is then centred in h:
  // one 14 tall in a row of 30 starts 8 below the top.
  float const h = std::max({ls.y, vs.y, view.copy ? 30.0f : 0.0f});
  text_at(list, {at.x, at.y + (h - ls.y) / 2}, 13, p.secondary, label);
  float const vx = at.x + ls.x + 8;
  text_at(list, {vx, at.y + (h - vs.y) / 2}, 16, p.text, view.value);
  if (view.copy) {
    ImGui::SetCursorScreenPos({vx + vs.x + 8, at.y});
    auto const copy = kit::flat_button("copy-port", app.tr(TextId::copy));
    record_widget("copy-port", app.tr(TextId::copy), copy.min, copy.max);
    if (copy.clicked && app.hooks().set_clipboard)
      app.hooks().set_clipboard(view.value);
  }
  // Returns to the row's start and claims its full size, so what follows is placed below the
  // button as well.
  ImGui::SetCursorScreenPos(at);
  ImGui::Dummy({available_width(), h});
}

void port_forward_toggle(bool, app::App& app, bool& changed) {
  if (toggle_switch(app.tr(TextId::page_port_forward), app.tr(TextId::port_forward_note), "", app.settings.port_forward))
    changed = true;
  // Zero stands for "no port yet", which is also what is shown without a host.
  std::uint32_t port = 0;
  if (auto* host = app.host()) port = host->service_link().watches()->traffic.get().forwarded_port;
  begin_settings_card();
  // Drawn after the switch, so it already uses the new value of port_forward.
  forwarded_port_view(app, port);
  ImGui::Dummy({0, 6});
  explanation(app, TextId::port_forward_card);
  end_settings_card();
}

bool settings_page(app::App& app) {
  // The push is undone after the switch, so a case must not return early, or the style stack would
  // be left unbalanced.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, 12});
  bool changed = false;
  // The page is read once per frame: when Home changes shown_settings_page on a tile click, the
  // new page is drawn from the next frame on.
  switch (app.shown_settings_page) {
    case app::SettingsPage::Home: changed = settings_screen(app); break;
    case app::SettingsPage::Transport: locked_page(app, changed, protocol_choice); break;
    case app::SettingsPage::SplitTunnel: locked_page(app, changed, split_tunnel_choice); break;
    case app::SettingsPage::KillSwitch: changed = kill_switch_page(app); break;
    case app::SettingsPage::AdBlock: locked_page(app, changed, adblock_toggle); break;
    case app::SettingsPage::PortForward: locked_page(app, changed, port_forward_toggle); break;
    case app::SettingsPage::Language: language_page(app); break;
    case app::SettingsPage::Appearance: appearance_page(app); break;
    case app::SettingsPage::Plans: changed = plans_page(app); break;
  }
  ImGui::PopStyleVar();
  return changed;
}

}  // namespace qel::gui::screens

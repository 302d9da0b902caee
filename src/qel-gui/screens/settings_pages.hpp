#pragma once
// The settings page the App's shown_settings_page selects: the overview,
// the seven detail pages, or the plans page's place.

#include <cstdint>

namespace qel::gui::app {
class App;
}

namespace qel::gui::screens {

// True when a setting changed this frame (the caller saves the files).
bool settings_page(app::App& app);

// The bodies of the pages locked while connected; each ORs its changes
// into changed.
void protocol_choice(bool enabled, app::App& app, bool& changed);
void split_tunnel_choice(bool enabled, app::App& app, bool& changed);
void adblock_toggle(bool enabled, app::App& app, bool& changed);
void port_forward_toggle(bool enabled, app::App& app, bool& changed);
void forwarded_port_view(app::App& app, std::uint32_t port);

// What turning the kill switch off does at once: during a hold the tasks
// are told to stop, while connected the service is asked to let go.
// What turning the kill switch off does: end the runs that hold, release
// under a working tunnel, let go of a hold no run keeps, or nothing.
enum class KillSwitchOff : std::uint8_t { nothing, signal_tasks, release, release_stray };
KillSwitchOff kill_switch_off_action(bool hold_notice, bool connected);

}  // namespace qel::gui::screens

#pragma once
// One connection replacing another without opening the network: ending
// runs with the kill switch kept or released, handing a held run over to
// the new tunnel, following a run the service already has while the window
// is idle, and connecting again as before after the service came back.

#include "qel-gui/app/logic.hpp"

namespace qel::gui::app {

inline constexpr auto kReconnectWindow = std::chrono::seconds(60);

// The current connection is up: a task, not being ended, phase connected.
bool connected_now(const std::optional<ActiveConnection>& record);

// Ends the current and the held connection; the kill switch is released
// unless a connection is to follow (reconnect_after_end).
void signal_background_tasks(App& app);
// The user's Connect, a node move or a node change: a new connection, exempt
// from the kill switch while a held run keeps the network.
void start_next_connection(App& app, FrameHost& host);
void hand_over_held_connection(App& app);
void follow_when_idle(App& app, FrameHost& host);
void reconnect_as_before(App& app, FrameHost& host);

}  // namespace qel::gui::app

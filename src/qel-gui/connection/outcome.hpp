#pragma once
// What the window does when its connection task ends: the attempt's usage
// event, the user's message, the purchase offer, a refusal by the service
// or the mark to reconnect, and then a hold under the kill switch or the
// kill switch's release. Also connecting again while a hold is shown.

#include "qel-gui/connection/host.hpp"
#include "qel-gui/link/connection_state.hpp"

namespace qel::gui {

// Once per frame, first; does nothing until the task has finished.
void poll_connection_task(ConnectionFields& fields, ConnectionHost& host);
// Sets the hold follower aside and starts a connection exempt from it.
void reconnect_under_kill_switch(ConnectionFields& fields, ConnectionHost& host);
// Fire and forget; the task logs its own failure.
void spawn_release_kill_switch(ConnectionHost& host);
// The user lets go of a hold that no run keeps (stray_hold): the kill
// switch's release. A failed release brings the service's status, which
// shows the hold again.
void release_stray_hold(ConnectionFields& fields, ConnectionHost& host);

}  // namespace qel::gui

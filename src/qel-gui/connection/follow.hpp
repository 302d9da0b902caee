#pragma once
// Adopting the runs the service already has when the window opens, or in
// a frame in which the App has no connection of its own: the tunnel run is
// followed, a hold run beside it waits parked, a lone hold run is followed
// with its notice.

#include <vector>

#include "qel-records/message.hpp"
#include "qel-gui/connection/host.hpp"
#include "qel-gui/link/connection_state.hpp"

namespace qel::gui {

void follow_running_connection(ConnectionFields& fields, ConnectionHost& host,
                               const std::vector<records::RunInfo>& runs);
// The record of a new task that follows run; the card already shows the
// run's phase.
ActiveConnection spawn_follow_connection(ConnectionFields& fields, ConnectionHost& host, const records::RunInfo& run);

// Once per frame, after the runs are followed: keeps stray_hold true to what
// the window knows. A followed hold or a tunnel seen up ends it; a new
// status from the connected service with no run sets it when the kill
// switch is engaged and ends it when not. Without a connected service it
// stays as it was: the network was held when the window last knew. While a
// release the user asked for runs, nothing is read: the statuses it brings
// before the release tell of the hold it ends.
void track_stray_hold(ConnectionFields& fields, ConnectionHost& host);

}  // namespace qel::gui

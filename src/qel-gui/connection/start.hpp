#pragma once
// Starting a connection from the window: the node or the link, the options
// from the settings, one supervisor task, and the record the App keeps of
// it. Runs on the UI thread and never waits on the network.

#include <optional>
#include <string>
#include <vector>

#include "qel-control/control_plane.hpp"
#include "qel-records/request.hpp"
#include "qel-gui/connection/host.hpp"
#include "qel-gui/link/connection_state.hpp"
#include "qel-observe/targets.hpp"

namespace qel::gui {

inline constexpr const char* kLinkFile = "link.txt";
inline constexpr const char* kRecentFile = "recent.txt";
inline constexpr std::size_t kRecentNodes = 3;
using observe::kGuiTarget;

// An account target for node, or none while the client holds no session.
std::optional<records::Target> account_target(const control::ControlPlane& cp, const records::Node& node);
// The wire options the settings give; unparsable lines are left out.
records::Options connection_options(const LinkSettings& settings);
// The chosen node when it is listed and allowed, else the automatic choice.
std::optional<records::Node> connection_node(const ConnectionHost& host);
// The recent node ids "recent.txt" in the state folder holds, in its order.
std::vector<std::string> read_recent_nodes(const std::filesystem::path& state_folder);
// id in front, once, at most kRecentNodes entries.
std::vector<std::string> recent_with(std::vector<std::string> recent, const std::string& id);

std::string not_signed_in_text(TextLanguage lang);
std::string link_invalid_text(TextLanguage lang);

// A fresh record for a task just spawned with card and stop.
ActiveConnection new_connection_record(core::Clock& clock, std::string node_id, StopHandle stop,
                                       core::JoinHandle<void> task, CardStatus card);
// A new stop handle whose disconnect releases the kill switch.
StopHandle new_stop_handle();
// Empties the rate samples and takes the current traffic as the baseline
// when the link knows it; otherwise the first sample will be the baseline.
void reset_traffic_history(ConnectionFields& fields, const ClientShared& link);

// Callers call it while fields.connection is empty.
void start_connection(ConnectionFields& fields, ConnectionHost& host);

}  // namespace qel::gui

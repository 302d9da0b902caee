#pragma once
// What the service does at start with a kill switch left by an earlier run:
// keep holding when the rules outlived the process, hold again when the
// computer restarted under a hold, let go when the desktop program is gone.

#include <filesystem>
#include <functional>

#include "qel-client/firewall/kill_switch.hpp"

namespace qel::client::firewall {

inline constexpr std::string_view kServiceTarget = "qel_client::service";

// True when the kill switch holds the network on return. Never fails:
// failures are logged. `window_program_present` is asked at most once.
bool restore_kill_switch(FirewallKillSwitch& kill_switch, const std::function<bool()>& window_program_present);

// Whether the desktop program "QEL" sits beside the running program; true
// also when that folder cannot be told or looked into.
bool window_program_present();
// The same for a given folder.
bool window_program_in(const std::filesystem::path& folder);

}  // namespace qel::client::firewall

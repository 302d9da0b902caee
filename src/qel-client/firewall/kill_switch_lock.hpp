#pragma once
// Process-wide state of the firewall kill switch: the lock that serialises
// every change of the rules and of the stored State, and whether this
// process engaged the rules.

#include <atomic>
#include <mutex>

namespace qel::client::firewall {

std::mutex& kill_switch_lock();

// Set after every engage that went through, cleared after every release.
bool firewall_engaged_here();
void set_firewall_engaged_here(bool engaged);

}  // namespace qel::client::firewall

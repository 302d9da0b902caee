#pragma once
// The allowances of the tunnel that is up in this process, as the kill
// switch reads them: set at each bring-up, cleared when the network is
// released, left in place by a tear-down.

#include <optional>

#include "qel-records/killswitch_state.hpp"

namespace qel::client {

std::optional<records::Allow> tunnel_facts();
void set_tunnel_facts(std::optional<records::Allow> allow);

}  // namespace qel::client

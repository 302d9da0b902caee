#pragma once
// Letting the node through a firewall kill switch just before a run
// connects to it. A route-form hold is pierced elsewhere, by host routes.

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qel-client/firewall/killswitch_steps.hpp"

namespace qel::client {

// Never fails; logs what it did.
boost::asio::awaitable<void> let_server_past(KillSwitchSteps& steps, SocketAddr server, std::vector<IpAddr> addresses);

}  // namespace qel::client

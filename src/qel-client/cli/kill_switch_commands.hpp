#pragma once
// hold-kill-switch, release-kill-switch and kill-switch-status: the
// firewall form of the kill switch held, let go and reported from the
// console, without a tunnel and without the service.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "qel-client/firewall/kill_switch.hpp"
#include "qel-core/async/cancel.hpp"
#include "qel-core/async/worker_pool.hpp"

namespace qel::client::cli {

// The host's firewall kill switch (nftables) with its State in the
// service's state folder (STATE_DIRECTORY, else /var/lib/qel-client).
std::shared_ptr<firewall::FirewallKillSwitch> host_kill_switch();

// "{\n  \"tunnel_interface\": ...\n}": the Allow as the status shows it.
std::string allow_json(const records::Allow& allow);

// Engages, waits for the stop, then lets go.
boost::asio::awaitable<Result<void>> hold_kill_switch(std::shared_ptr<firewall::FirewallKillSwitch> kill_switch,
                                                      core::WorkerPool& pool, records::Allow allow,
                                                      core::CancelToken stop);

Result<void> release_kill_switch_command(firewall::FirewallKillSwitch& kill_switch, std::FILE* out = stdout);

// Fails (rather than saying "does not hold") when the firewall cannot be
// asked, for example without root.
Result<void> kill_switch_status_command(firewall::FirewallKillSwitch& kill_switch, std::FILE* out = stdout);

}  // namespace qel::client::cli

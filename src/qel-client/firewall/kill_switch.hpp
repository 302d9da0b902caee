#pragma once
// The firewall kill switch: engages, moves, widens and releases the host's
// firewall rules through a backend, keeping the stored State in step. Every
// change, and every read that a change depends on, runs under the
// process-wide kill switch lock. All calls block.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qel-client/firewall/backend.hpp"
#include "qel-client/firewall/kill_switch_lock.hpp"
#include "qel-client/firewall/state_store.hpp"
#include "qel-records/killswitch_state.hpp"
#include "qel-observe/targets.hpp"

namespace qel::client::firewall {

using observe::kFirewallTarget;
inline constexpr std::string_view kAdapterLookupTarget = "qel_client::firewall::wfp::system";

// What a widening or a move did when it did not fail.
enum class Widening { Done, NotEngaged };

class FirewallKillSwitch {
 public:
  FirewallKillSwitch(std::shared_ptr<FirewallBackend> backend, StateStore store)
      : backend_(std::move(backend)), store_(std::move(store)) {}

  // Installs the rules for the allowances in place of any earlier set, then
  // stores them. A failure changes nothing.
  Result<void> engage(const records::Allow& allow);
  // Removes the rules, then stores empty allowances.
  Result<void> release();
  // Whether rules of ours are installed; a backend failure counts as no.
  bool engaged();
  // The stored allowances while rules are installed.
  std::optional<records::Allow> held_allowances();

  // Read, merge and engage as one step under the lock, so concurrent
  // widenings each build on the other's result.
  Result<Widening> widen_for_hosts(std::vector<IpAddr> hosts);
  // Re-engages only when the server or an address is new.
  Result<Widening> widen_for_server(SocketAddr server, std::vector<IpAddr> hosts);
  // The tunnel's allowances plus the hosts already let past.
  Result<Widening> move_to_tunnel(records::Allow tunnel);
  // Releases when rules are installed; otherwise touches nothing.
  Result<void> release_if_engaged();
  // While rules are installed, puts these allowances in place of the held
  // ones (a run closing the holes it opened); otherwise touches nothing.
  Result<Widening> narrow_to(records::Allow allow);

  const StateStore& store() const { return store_; }
  FirewallBackend& backend() { return *backend_; }

 private:
  Result<void> engage_locked(const records::Allow& allow);
  Result<void> release_locked();
  std::optional<records::Allow> held_locked();

  std::shared_ptr<FirewallBackend> backend_;
  StateStore store_;
};

}  // namespace qel::client::firewall

/*
 * Keeps the host's firewall filters and the stored kill switch state in step. Engaging turns
 * normalized allowances into a filter plan, installs it and only then writes the state; releasing
 * removes the filters before it clears the stored allowances. The widening, moving and narrowing
 * calls read what is held, work out a new set and install it whole. Public calls that change
 * anything take the lock once and use the _locked methods, so reading and reinstalling form one
 * step.
 */
#include "qel-client/firewall/kill_switch.hpp"

#include "qel-core/text.hpp"

#include <mutex>

#include "qel-client/firewall/killswitch_networks.hpp"
#include "qel-observe/log.hpp"

namespace qel::client::firewall {
namespace {

constexpr std::size_t kMaxInterfaceName = 256;

}  // namespace

Result<void> FirewallKillSwitch::engage(const records::Allow& allow) {
  std::lock_guard lock(kill_switch_lock());
  return engage_locked(allow);
}

Result<void> FirewallKillSwitch::engage_locked(const records::Allow& given) {
  records::Allow allow = given;
  normalize_allow(allow);
  // Checked before the backend or the store is touched, so a bad name leaves the current hold as
  // it was.
  if (const auto& name = allow.tunnel_interface) {
    if (name->empty() || name->size() > kMaxInterfaceName || name->find('\0') != std::string::npos)
      return fail(quoted_text(*name) + " is not a network device name");
  }
  const records::State stored = store_.read();

  // A missing adapter is no failure: the plan merely lacks the tunnel permit and its blocks still
  // apply. The name stays in the stored allowances, so a later engage looks for it again.
  bool tunnel_found = false;
  if (allow.tunnel_interface) {
    if (auto found = backend_->find_interface(*allow.tunnel_interface); found) {
      tunnel_found = true;
    } else {
      observe::log_warn(kAdapterLookupTarget, {observe::Field{"error", found.error().display()}},
                        "the tunnel adapter is not there; holding without it");
    }
  }
  const FilterPlan plan = plan_filters(allow, tunnel_found);
  // On failure the flag and the stored state keep describing the earlier set, which a failed
  // transaction leaves in place.
  if (auto installed = backend_->install(plan); !installed) return installed;
  set_firewall_engaged_here(true);

  const bool changed = !(allow == stored.allow);
  // Starting from the stored state carries its other fields, such as the names, through the write.
  records::State next = stored;
  next.allow = allow;
  if (auto w = store_.write(next); !w)
    observe::log_warn(kFirewallTarget, {observe::Field{"error", w.error().display()}},
                      "the kill switch's state could not be kept");
  if (changed)
    observe::log_info(kFirewallTarget,
                      {observe::Field{"tunnel", allow.tunnel_interface.value_or("-")},
                       observe::Field{"endpoints", list_text(allow.endpoints)},
                       observe::Field{"hosts", list_text(allow.hosts)},
                       observe::Field{"local_networks", list_text(allow.local_networks)}},
                      "the kill switch holds the network in the system firewall");
  return {};
}

Result<void> FirewallKillSwitch::release() {
  std::lock_guard lock(kill_switch_lock());
  return release_locked();
}

Result<void> FirewallKillSwitch::release_locked() {
  const records::State stored = store_.read();
  if (auto removed = backend_->remove(); !removed) {
    // Passed on unchanged, since its text already says the engine could not be opened; other
    // failures gain context.
    if (is_engine_failure(removed.error())) return removed;
    return fail(std::move(removed.error()).context("removing the kill switch's filters"));
  }
  set_firewall_engaged_here(false);
  // Only the names outlive a release; the allowances go back to their defaults.
  records::State next;
  next.names = stored.names;
  if (auto w = store_.write(next); !w)
    observe::log_warn(kFirewallTarget, {observe::Field{"error", w.error().display()}},
                      "the kill switch's state could not be updated");
  observe::log_info(kFirewallTarget, "the kill switch let go of the network");
  return {};
}

bool FirewallKillSwitch::engaged() {
  auto installed = backend_->installed();
  return installed && *installed;
}

std::optional<records::Allow> FirewallKillSwitch::held_allowances() {
  // The installed filters decide whether anything is held, the store only what: allowances left in
  // the store without filters yield none.
  if (!engaged()) return std::nullopt;
  return store_.read().allow;
}

std::optional<records::Allow> FirewallKillSwitch::held_locked() { return held_allowances(); }

Result<Widening> FirewallKillSwitch::widen_for_hosts(std::vector<IpAddr> hosts) {
  std::lock_guard lock(kill_switch_lock());
  auto held = held_locked();
  if (!held) return Widening::NotEngaged;
  records::Allow more;
  more.hosts = std::move(hosts);
  merge_allow(*held, more);
  if (auto e = engage_locked(*held); !e) return fail(std::move(e.error()));
  return Widening::Done;
}

Result<Widening> FirewallKillSwitch::widen_for_server(SocketAddr server, std::vector<IpAddr> hosts) {
  std::lock_guard lock(kill_switch_lock());
  auto held = held_locked();
  if (!held) return Widening::NotEngaged;
  records::Allow widened = *held;
  records::Allow more;
  more.endpoints = {server};
  more.hosts = std::move(hosts);
  merge_allow(widened, more);
  // A server and hosts that are already allowed leave the set equal, and the filters are not
  // installed again.
  if (!(widened == *held))
    if (auto e = engage_locked(widened); !e) return fail(std::move(e.error()));
  return Widening::Done;
}

Result<Widening> FirewallKillSwitch::move_to_tunnel(records::Allow tunnel) {
  std::lock_guard lock(kill_switch_lock());
  auto held = held_locked();
  if (!held) return Widening::NotEngaged;
  // Only the held hosts are carried over; held endpoints and local networks last only if the
  // tunnel's allowances name them too.
  tunnel.hosts.insert(tunnel.hosts.end(), held->hosts.begin(), held->hosts.end());
  normalize_allow(tunnel);
  if (auto e = engage_locked(tunnel); !e) return fail(std::move(e.error()));
  return Widening::Done;
}

Result<void> FirewallKillSwitch::release_if_engaged() {
  std::lock_guard lock(kill_switch_lock());
  if (!engaged()) return {};
  return release_locked();
}

Result<Widening> FirewallKillSwitch::narrow_to(records::Allow allow) {
  std::lock_guard lock(kill_switch_lock());
  auto held = held_locked();
  if (!held) return Widening::NotEngaged;
  // The held set was stored normalized, so the new one must be normalized before the two are
  // compared.
  normalize_allow(allow);
  if (allow == *held) return Widening::Done;
  if (auto e = engage_locked(allow); !e) return fail(std::move(e.error()));
  return Widening::Done;
}

}  // namespace qel::client::firewall

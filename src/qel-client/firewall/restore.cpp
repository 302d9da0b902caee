/*
 * Settles a leftover hold by asking the live rules first and the stored allowances only when no
 * rules are engaged. Either way the desktop program must still be there for the hold to go on;
 * otherwise let_go releases it through the same FirewallKillSwitch. Doubt about the program counts
 * as presence, so a lookup error never opens the network.
 */
#include "qel-client/firewall/restore.hpp"

#include <filesystem>

#include "qel-observe/log.hpp"

namespace qel::client::firewall {
namespace {

// A missing or unreadable state file reads as a default State, so it looks the same here as a hold
// that was never stored.
bool is_empty(const records::Allow& a) { return a == records::Allow{}; }

// Returns false whether or not the release worked, so callers can hand it on as their own result;
// a failed release is only logged.
bool let_go(FirewallKillSwitch& ks) {
  observe::log_warn(kServiceTarget, "the app this service belongs to is gone: the kill switch lets go");
  if (auto r = ks.release(); !r)
    observe::log_error(kServiceTarget, {observe::Field{"error", r.error().display()}},
                       "the kill switch could not let go of the network");
  return false;
}

}  // namespace

bool restore_kill_switch(FirewallKillSwitch& ks, const std::function<bool()>& window_program_present) {
  const bool engaged = ks.engaged();
  records::Allow allowances = ks.store().stored_allowances();
  if (engaged) {
    if (!window_program_present()) return let_go(ks);
    observe::log_warn(kServiceTarget,
                      "the kill switch's rules outlived the service: the network stays held until the user "
                      "connects or disconnects");
    return true;
  }
  // Tested before the program lookup, so a start with nothing stored touches neither the folder
  // nor the rules.
  if (is_empty(allowances)) return false;
  if (!window_program_present()) return let_go(ks);
  // The tunnel adapter did not survive the restart.
  allowances.tunnel_interface.reset();
  if (auto r = ks.engage(allowances); !r) {
    observe::log_error(kServiceTarget, {observe::Field{"error", r.error().display()}},
                       "the kill switch could not hold the network again");
    return false;
  }
  observe::log_warn(kServiceTarget,
                    "the computer restarted while the kill switch held the network: it is held again until the user "
                    "connects or disconnects");
  return true;
}

bool window_program_in(const std::filesystem::path& folder) {
  std::error_code ec;
  // The error_code overload keeps exists from throwing: a plain absence gives false with ec clear,
  // while a failed lookup sets ec.
  const bool found = std::filesystem::exists(folder / "QEL", ec);
  // A folder that cannot be looked into does not prove the app is gone.
  return found || ec;
}

bool window_program_present() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !self.has_parent_path()) return true;
  return window_program_in(self.parent_path());
}

}  // namespace qel::client::firewall

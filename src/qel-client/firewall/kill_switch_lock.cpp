/*
 * Holds the one mutex and the one engaged flag shared by the whole process; the flag is atomic, so
 * reading it needs no lock.
 */
#include "qel-client/firewall/kill_switch_lock.hpp"

namespace qel::client::firewall {
namespace {
std::atomic<bool> engaged_here{false};
}

std::mutex& kill_switch_lock() {
  static std::mutex lock;
  return lock;
}

bool firewall_engaged_here() { return engaged_here.load(); }
void set_firewall_engaged_here(bool engaged) { engaged_here.store(engaged); }

}  // namespace qel::client::firewall

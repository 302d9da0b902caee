/*
 * Keeps one resolver for the whole process behind a mutex; the first one set stays, and later
 * readers get copies.
 */
#include "qel-control/name_resolver.hpp"

#include <mutex>

namespace qel::control {

namespace {
std::mutex mu;
HostResolver slot;
bool filled = false;
}  // namespace

bool set_control_resolver(HostResolver resolver) {
  std::lock_guard lock(mu);
  if (filled) return false;
  slot = std::move(resolver);
  filled = true;
  return true;
}

HostResolver control_resolver() {
  std::lock_guard lock(mu);
  return slot;
}

}  // namespace qel::control

/*
 * Holds one process-wide optional value behind a mutex; readers receive a copy.
 */
#include "qel-client/device/tunnel_facts.hpp"

#include <mutex>

namespace qel::client {

namespace {
std::mutex g_facts_mu;
std::optional<records::Allow> g_facts;
}  // namespace

std::optional<records::Allow> tunnel_facts() {
  std::lock_guard lock(g_facts_mu);
  return g_facts;
}

void set_tunnel_facts(std::optional<records::Allow> allow) {
  // Declared outside the locked block so that the previous value is destroyed after the mutex is
  // released.
  std::optional<records::Allow> old;
  {
    std::lock_guard lock(g_facts_mu);
    old = std::exchange(g_facts, std::move(allow));
  }
}

}  // namespace qel::client

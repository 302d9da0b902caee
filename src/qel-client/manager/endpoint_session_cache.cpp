/*
 * Keeps the endpoint keys in one static list behind its mutex: the handshake asks it before
 * sending HELLO and writes the node's answer back, so an endpoint that turned fast authentication
 * down gets the challenge exchange on the next attempt.
 */
#include "qel-client/manager/endpoint_session_cache.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace qel::client {
namespace {

struct Memory {
  std::mutex mu;
  std::vector<EndpointKey> keys;  // at most 256: a scan is as quick as a hash
};

Memory& memory() {
  static Memory m;
  return m;
}

}  // namespace

bool fast_auth_known(const EndpointKey& key) {
  auto& m = memory();
  std::lock_guard lock(m.mu);
  return std::find(m.keys.begin(), m.keys.end(), key) != m.keys.end();
}

void remember_fast_auth(const EndpointKey& key, bool accepted) {
  auto& m = memory();
  std::lock_guard lock(m.mu);
  auto it = std::find(m.keys.begin(), m.keys.end(), key);
  if (!accepted) {
    if (it != m.keys.end()) m.keys.erase(it);
    return;
  }
  if (it == m.keys.end() && m.keys.size() < kEndpointSessionCacheLimit) m.keys.push_back(key);
}

}  // namespace qel::client

/*
 * Adapts the state store to endpoint resolution: a name without a kept list reads as an empty one,
 * and neither method reports an error.
 */
#include "qel-client/system/endpoint_memory.hpp"

namespace qel::client {

Result<std::vector<IpAddr>> StoredNameMemory::kept_addresses(const std::string& host) {
  return store_.kept_addresses(host).value_or(std::vector<IpAddr>{});
}

Result<void> StoredNameMemory::keep_name_addresses(const std::string& host, std::vector<IpAddr> addresses) {
  store_.keep_name_addresses(host, std::move(addresses));
  return {};
}

}  // namespace qel::client

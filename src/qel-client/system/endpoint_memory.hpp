#pragma once
// The remembered addresses of endpoint resolution, kept in the kill
// switch's stored state.

#include "qel-client/firewall/state_store.hpp"
#include "qel-client/system/endpoint_resolve.hpp"

namespace qel::client {

class StoredNameMemory final : public NameMemory {
 public:
  explicit StoredNameMemory(firewall::StateStore store) : store_(std::move(store)) {}
  Result<std::vector<IpAddr>> kept_addresses(const std::string& host) override;
  // The store logs its own write failures.
  Result<void> keep_name_addresses(const std::string& host, std::vector<IpAddr> addresses) override;

 private:
  firewall::StateStore store_;
};

}  // namespace qel::client

#pragma once
// What a tunnel adapter is created with: one IPv4 address at most (the last
// one given wins), every IPv6 address in order, one MTU for both families.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qel-core/error.hpp"
#include "qel-core/ip.hpp"

namespace qel::platform {

// An address with its prefix length as the caller gave it; unlike
// IpNetwork it can hold an out-of-range length, which creation refuses.
struct AdapterAddress {
  IpAddr addr;
  std::uint8_t prefix_len = 0;

  AdapterAddress() = default;
  AdapterAddress(const IpAddr& a, std::uint8_t len) : addr(a), prefix_len(len) {}
  AdapterAddress(const IpNetwork& n) : addr(n.addr()), prefix_len(n.prefix_len()) {}  // NOLINT: implicit on purpose
  std::string to_string() const { return fmt::format("{}/{}", addr.to_string(), prefix_len); }
  friend bool operator==(const AdapterAddress&, const AdapterAddress&) = default;
};

struct AdapterSettings {
  std::string name;
  std::uint16_t mtu = 0;
  std::optional<AdapterAddress> ipv4;
  std::vector<AdapterAddress> ipv6;
};

// Fails with "invalid IP prefix length" before anything is created.
Result<AdapterSettings> adapter_settings(std::string name, std::span<const AdapterAddress> networks,
                                         std::uint16_t mtu);

std::vector<AdapterAddress> adapter_addresses(std::span<const IpNetwork> networks);

}  // namespace qel::platform

/*
 * Sorts a list of addresses by family into the settings for an adapter, and converts networks into
 * the address form that this takes.
 */
#include "qel-platform/adapter_settings.hpp"

namespace qel::platform {

Result<AdapterSettings> adapter_settings(std::string name, std::span<const AdapterAddress> networks,
                                         std::uint16_t mtu) {
  AdapterSettings settings{std::move(name), mtu, std::nullopt, {}};
  for (const auto& n : networks) {
    // A length equal to the family's maximum passes; one bad entry discards the entries already
    // sorted.
    if (n.prefix_len > n.addr.max_prefix()) return fail("invalid IP prefix length");
    if (n.addr.is_v4())
      settings.ipv4 = n;
    else
      settings.ipv6.push_back(n);
  }
  return settings;
}

std::vector<AdapterAddress> adapter_addresses(std::span<const IpNetwork> networks) {
  return {networks.begin(), networks.end()};
}

}  // namespace qel::platform

/*
 * Creates tunnel devices through an AdapterFactory and falls back to fewer addresses when the full
 * set is refused. The tunnel's result records whether IPv6 had to be left out, so the caller can
 * tell; the hold adapter's fallback is silent. TunAdapterFactory is the factory that makes real
 * devices through the platform layer.
 */
#include "qel-client/system/adapters.hpp"

#include "qel-observe/log.hpp"
#include "qel-platform/adapter_settings.hpp"

namespace qel::client {

Result<AdapterHandle> TunAdapterFactory::create_tun(std::string_view name, std::span<const IpNetwork> addresses,
                                                    std::uint16_t mtu) {
  const auto addrs = platform::adapter_addresses(addresses);
  return platform::create_tun(ex_, name, addrs, mtu, platform::TunOptions{std::string(platform::kTunDevicePath), runner_});
}

Result<TunnelAdapter> create_tunnel_adapter(AdapterFactory& factory, std::string name,
                                            std::vector<IpNetwork> addresses, std::optional<IpNetwork> ipv6,
                                            std::uint16_t mtu) {
  if (!ipv6) {
    auto made = factory.create_tun(name, addresses, mtu);
    if (!made) return fail(std::move(made.error()));
    return TunnelAdapter{std::move(*made), AdapterAddresses::Every};
  }
  std::vector<IpNetwork> all = addresses;
  all.push_back(*ipv6);
  auto made = factory.create_tun(name, all, mtu);
  if (made) return TunnelAdapter{std::move(*made), AdapterAddresses::Every};
  observe::log_warn("qel_client::system", {observe::Field{"error", made.error().display()}},
                    "the tunnel device takes no IPv6 address; IPv6 is left alone");
  // The first failure may have another cause than IPv6. Then this attempt fails as well, and its
  // error is the one returned; the first is only in the log.
  auto retry = factory.create_tun(name, addresses, mtu);
  if (!retry) return fail(std::move(retry.error()));
  return TunnelAdapter{std::move(*retry), AdapterAddresses::WithoutIpv6};
}

Result<AdapterHandle> create_hold_adapter(AdapterFactory& factory, std::vector<IpNetwork> addresses) {
  auto made = factory.create_tun(kHoldAdapterName, addresses, kHoldAdapterMtu);
  // An empty list has no first address to retry with, so its error is returned as it is. With two
  // addresses the second attempt asks for the first one only.
  if (made || addresses.empty()) return made;
  return factory.create_tun(kHoldAdapterName, std::span(addresses).first(1), kHoldAdapterMtu);
}

}  // namespace qel::client

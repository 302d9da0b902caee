#pragma once
// The tunnel adapter and the hold adapter: made through one factory (TUN
// devices on Linux), each retried once without its IPv6 address. Blocking:
// callers run these steps on the worker pool.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "qel-core/error.hpp"
#include "qel-core/ip.hpp"
#include "qel-platform/command_runner.hpp"
#include "qel-platform/linux/tun_device.hpp"

namespace qel::client {

inline constexpr std::string_view kHoldAdapterName = "QEL-hold";
inline constexpr std::uint16_t kHoldAdapterMtu = 1280;

using AdapterHandle = std::shared_ptr<platform::TunDevice>;

class AdapterFactory {
 public:
  virtual ~AdapterFactory() = default;
  // Blocking; the adapter goes with its last handle.
  virtual Result<AdapterHandle> create_tun(std::string_view name, std::span<const IpNetwork> addresses,
                                           std::uint16_t mtu) = 0;
};

// TUN devices in the calling thread's network namespace.
class TunAdapterFactory final : public AdapterFactory {
 public:
  TunAdapterFactory(boost::asio::any_io_executor ex, platform::CommandRunner* runner = nullptr)
      : ex_(std::move(ex)), runner_(runner) {}
  Result<AdapterHandle> create_tun(std::string_view name, std::span<const IpNetwork> addresses,
                                   std::uint16_t mtu) override;

 private:
  boost::asio::any_io_executor ex_;
  platform::CommandRunner* runner_;
};

// Which of the addresses asked for the tunnel adapter took: all of them
// (also when no IPv6 address was asked for), or all but the refused IPv6
// one, after which the tunnel carries no IPv6.
enum class AdapterAddresses { Every, WithoutIpv6 };

struct TunnelAdapter {
  AdapterHandle adapter;
  AdapterAddresses addresses = AdapterAddresses::Every;
};

// The tunnel adapter; a refused IPv6 address is dropped with a warning.
Result<TunnelAdapter> create_tunnel_adapter(AdapterFactory& factory, std::string name,
                                            std::vector<IpNetwork> addresses, std::optional<IpNetwork> ipv6,
                                            std::uint16_t mtu);

// "QEL-hold" with every hold address, else with the first one only.
Result<AdapterHandle> create_hold_adapter(AdapterFactory& factory, std::vector<IpNetwork> addresses);

}  // namespace qel::client

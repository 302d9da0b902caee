#pragma once
// One tunnel on the host for as long as its session lasts: the adapter,
// the pinned route to the node, the kill switch moved onto the adapter,
// the route watch, then the session; afterwards everything is taken down
// in order, whether the session ended, failed or was stopped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qel-client/config/tunnel_settings.hpp"
#include "qel-client/manager/services.hpp"
#include "qel-client/manager/steering.hpp"
#include "qel-client/run/run_host.hpp"
#include "qel-core/async/cancel.hpp"
#include "qel-core/error.hpp"

namespace qel::client {

inline constexpr std::string_view kTunnelAdapterName = "QEL";
inline constexpr std::string_view kProgramVersion = "0.1.84";
inline constexpr std::uint16_t kDefaultTunnelMtu = 1280;

struct TunnelRequest {
  explicit TunnelRequest(TunnelSettings s) : settings(std::move(s)) {}
  TunnelSettings settings;
  // Control-plane hosts the kill switch keeps letting through.
  std::vector<IpAddr> hosts;
  bool kill_switch = false;
  std::string adapter_name = std::string(kTunnelAdapterName);
  std::vector<IpNetwork> addresses;
  SteerChannels steering;
  core::CancelToken stop;
  std::optional<std::uint16_t> mtu;  // none: 1280
  std::optional<ReadmitFn> readmit;
};

// The IPv6 address asked of the adapter: none when IPv6 is off (no extra
// routes) or the node assigned one, else fd7a:7165:6c00::2/128.
std::optional<IpNetwork> adapter_ipv6(const TunnelSettings& settings, const std::vector<IpNetwork>& addresses);
// Whether the node's address lies inside a network the tunnel carries.
bool needs_server_pin(const TunnelSettings& settings);

// The session's own result when it ran (success when stopped), else the
// bring-up error tagged with its setup step (adapter, pin_route).
boost::asio::awaitable<Result<void>> bring_up_tunnel(RunHost& host, TunnelRequest request);

}  // namespace qel::client

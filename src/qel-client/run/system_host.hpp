#pragma once
// The real host side of a session: its routes on the tunnel adapter, the
// tunnel's name servers and the kill switch's state, made from the route
// batches, the name-server steps and the firewall kill switch. One per
// tunnel bring-up (it keeps that tunnel's excluded and extra networks).

#include <memory>
#include <string>
#include <vector>

#include "qel-client/config/tunnel_settings.hpp"
#include "qel-client/manager/services.hpp"
#include "qel-client/system/dns.hpp"

namespace qel::client {

class SystemHost final : public HostIntegration {
 public:
  SystemHost(NameServerHost host, const TunnelSettings& settings, std::shared_ptr<const std::string> interface_name);

  boost::asio::awaitable<void> apply_route_batch(std::vector<IpNetwork> routes, SessionRecord& session) override;
  boost::asio::awaitable<void> dns_fallback(SessionRecord& session) override;
  // Whether this process engaged the firewall kill switch (no host call).
  bool filters_engaged() const override;
  boost::asio::awaitable<bool> apply_tunnel_dns(std::vector<IpAddr> servers) override;

  const NameServerHost& name_server_host() const { return host_; }

 private:
  NameServerHost host_;
  TunnelSettings routes_of_;  // only its excluded and extra networks are read
  std::shared_ptr<const std::string> interface_name_;
};

}  // namespace qel::client

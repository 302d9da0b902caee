#pragma once
// What the service does on the host before it listens, at every start:
// name servers an earlier run left behind are put back, and control-plane
// requests resolve names through the service's resolver, which falls back
// to the addresses the kill switch remembers for a name.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "qel-control/http_client.hpp"
#include "qel-client/system/endpoint_resolve.hpp"
#include "qel-platform/command_runner.hpp"
#include "qel-platform/linux/name_servers.hpp"

namespace qel::client::service {

struct StartupHost {
  std::shared_ptr<platform::CommandRunner> runner;
  platform::NameServerSettings name_servers;
  ResolveContext resolve;
};

// Every address of the host (the remembered ones when the lookup fails),
// fresh answers remembered; "{host} does not resolve" when there is none.
control::HostResolver service_resolver(ResolveContext resolve);

// Never fails: a failure is logged and the start goes on.
boost::asio::awaitable<void> clear_leftover_name_servers(std::shared_ptr<platform::CommandRunner> runner,
                                                         platform::NameServerSettings settings);

// Both steps; the resolver slot keeps a resolver set earlier in the process.
boost::asio::awaitable<void> run_startup_steps(StartupHost host);

}  // namespace qel::client::service

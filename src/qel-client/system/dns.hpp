#pragma once
// The tunnel's name servers on the host: applied by a task of their own
// while the tunnel is up, and given back when a window reports that names
// do not resolve through the tunnel.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qel-core/async/task.hpp"
#include "qel-core/ip.hpp"
#include "qel-platform/command_runner.hpp"
#include "qel-platform/linux/name_servers.hpp"

namespace qel::client {

// Where name servers are changed: the command runner and the backend's
// settings.
struct NameServerHost {
  std::shared_ptr<platform::CommandRunner> runner;
  platform::NameServerSettings settings;
};

// The part of a session's record the name-server steps read and write.
struct SessionNameServers {
  std::shared_ptr<const std::string> interface_name;
  // The apply task, once started; its value says whether the host's name
  // resolution was changed.
  std::optional<core::JoinHandle<bool>> task;
  // Set when the task starts and by dns_fallback; while set no task starts.
  bool settled = false;
};

// True when name resolution now goes through the tunnel; false when
// nothing was changed that needs undoing.
boost::asio::awaitable<bool> apply_tunnel_dns(NameServerHost host, std::vector<IpAddr> servers,
                                              std::shared_ptr<const std::string> interface_name);

// Never fails (failures are logged): waits for the apply task, then gives
// the host's own name servers back when the task had changed them.
boost::asio::awaitable<void> dns_fallback(NameServerHost host, SessionNameServers& session);

}  // namespace qel::client

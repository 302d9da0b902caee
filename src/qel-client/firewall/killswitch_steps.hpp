#pragma once
// The kill switch's blocking work as steps on the worker pool: the async
// code awaits each one; a step whose worker ends without an answer reaches
// the awaiter as "the firewall task failed". A started step runs to its end
// even when its awaiter goes away.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qel-client/firewall/kill_switch.hpp"
#include "qel-records/status.hpp"
#include "qel-core/async/cancel.hpp"
#include "qel-core/async/worker_pool.hpp"
#include "qel-observe/targets.hpp"

namespace qel::client {

using observe::kSystemTarget;
inline constexpr std::string_view kFirewallTaskFailed = "the firewall task failed";

using firewall::Widening;

class KillSwitchSteps {
 public:
  KillSwitchSteps(core::WorkerPool& pool, std::shared_ptr<firewall::FirewallKillSwitch> kill_switch)
      : pool_(pool), ks_(std::move(kill_switch)) {}

  // Whether rules of ours are installed.
  boost::asio::awaitable<Result<bool>> engaged_check();
  boost::asio::awaitable<Result<void>> engage(records::Allow allow);
  boost::asio::awaitable<Result<void>> release_if_engaged();
  boost::asio::awaitable<Result<Widening>> widen_for_hosts(std::vector<IpAddr> hosts);
  boost::asio::awaitable<Result<Widening>> widen_for_server(SocketAddr server, std::vector<IpAddr> hosts);
  boost::asio::awaitable<Result<Widening>> move_to_tunnel(records::Allow tunnel);
  boost::asio::awaitable<void> keep_addresses(std::string name, std::vector<IpAddr> addresses);
  boost::asio::awaitable<std::optional<std::vector<IpAddr>>> kept_addresses(std::string name);

  firewall::FirewallKillSwitch& kill_switch() { return *ks_; }

 private:
  core::WorkerPool& pool_;
  std::shared_ptr<firewall::FirewallKillSwitch> ks_;
};

// Engages the kill switch on the tunnel once the run is connected; ends
// without engaging when stop is cancelled or the phase watch closes first.
boost::asio::awaitable<void> firewall_when_up(KillSwitchSteps& steps, records::Allow allow, std::string interface,
                                              core::WatchReceiver<records::StatusSnapshot> phase,
                                              core::CancelToken stop);

}  // namespace qel::client

#pragma once
// Everything the service host asks of the host goes through this one
// object: starting a connection run, holding and releasing the network,
// the kill switch's state and its restore at start, and the traffic
// counters. It holds no mutable state, so any task or thread may call it.

#include <memory>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "qel-records/link.hpp"
#include "qel-client/manager/steering.hpp"
#include "qel-records/message.hpp"
#include "qel-records/node.hpp"
#include "qel-records/options.hpp"
#include "qel-records/status.hpp"
#include "qel-core/async/cancel.hpp"
#include "qel-core/error.hpp"
#include "qel-core/identity.hpp"

namespace qel::control {
class ControlPlane;
}

namespace qel::client {

// What a connection run connects to.
struct RunTarget {
  struct Account {
    std::shared_ptr<control::ControlPlane> control;
    records::Node node;
    std::shared_ptr<const core::Identity> identity;
  };
  struct Link {
    records::Link link;
    std::shared_ptr<const core::Identity> identity;
  };
  std::variant<Account, Link> body;
};

struct KillSwitchReport {
  bool supported = true;
  bool engaged = false;
};

class ServiceSystem {
 public:
  virtual ~ServiceSystem() = default;
  // The run's future: nothing is done before it is first awaited. Its result
  // is the run's own; letting hosts past never fails it. The run's session
  // watches `steering` for the windows' steer requests.
  virtual boost::asio::awaitable<Result<void>> start_connect_run(RunTarget target, records::Options options,
                                                                 bool kill_switch, bool held, records::StatusTx status,
                                                                 SteerChannels steering, core::CancelToken stop) = 0;
  virtual boost::asio::awaitable<Result<void>> hold_network(records::StatusTx status, core::CancelToken stop) = 0;
  virtual boost::asio::awaitable<Result<void>> release_network() = 0;
  // Blocks (lists the firewall): call it on a blocking worker.
  virtual KillSwitchReport kill_switch_state() = 0;
  // Blocks: call it on a blocking worker, once at service start.
  virtual bool restore_kill_switch() = 0;
  // Never blocks.
  virtual records::Traffic traffic_snapshot() = 0;
};

}  // namespace qel::client

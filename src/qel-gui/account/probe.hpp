#pragma once
// The node latency probe: two bounded TCP connects per node (nothing sent),
// all nodes at once; the shorter connect time is the node's latency.

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qel-records/node.hpp"
#include "qel-core/async/clock.hpp"
#include "qel-core/async/worker_pool.hpp"
#include "qel-gui/account/event.hpp"

namespace qel::gui {

inline constexpr auto kProbeConnectLimit = std::chrono::seconds(2);
inline constexpr int kProbeAttempts = 2;

// "{host}:{port}", or "[{host}]:{port}" for a host with ":".
std::string probe_address(const records::Node& node);

struct ProbeContext {
  core::WorkerPool* pool;  // name resolution
  core::Clock* clock = &core::system_clock();
};

boost::asio::awaitable<NodeLatency> probe_node(ProbeContext probe, records::Node node);
// One event: the latencies in node-list order.
boost::asio::awaitable<void> probe_nodes_task(AccountTaskContext ctx, ProbeContext probe,
                                              std::vector<records::Node> nodes);

}  // namespace qel::gui

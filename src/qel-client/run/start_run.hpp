#pragma once
// The future of a connection run as the service starts it: when a window
// reports that the kill switch holds the network, the run's hosts are let
// past it first (the firewall widened, or host routes around a route-form
// hold until the run is connected); then the run itself. When it ends, the
// firewall's allowances go back to what held before the run.

#include <filesystem>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qel-client/enroll/enrollment_store.hpp"
#include "qel-client/run/connection_run.hpp"

namespace qel::client {

// The host names to let past besides the control plane's, in order: the
// link's host, or the chosen node's.
std::vector<std::string> hosts_to_let_past(const RunTarget& target);
// Sorted (IPv4 first, then by bytes), duplicates removed.
std::vector<IpAddr> sorted_addresses(std::vector<IpAddr> addresses);

// Exactly the run's own result.
boost::asio::awaitable<Result<void>> start_connect_run(RunHost& host, EnrollFn enroll, std::filesystem::path state_dir,
                                                       RunTarget target, records::Options options, bool kill_switch,
                                                       bool held, records::StatusTx status, SteerChannels steering,
                                                       core::CancelToken stop);

}  // namespace qel::client

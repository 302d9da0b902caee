#pragma once
// One connection run, from its start until its tunnel is gone: for a link
// target, the enrollment (cached in "enrollment.toml" or asked of the
// node), the tunnel, and a new tunnel whenever the node assigns another
// configuration or has forgotten a cached one.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qel-client/config/enrollment_cache.hpp"
#include "qel-client/run/run_host.hpp"
#include "qel-client/system/route_plan.hpp"
#include "qel-client/system/service_system.hpp"

namespace qel::client {

inline constexpr std::string_view kEnrollmentFile = "enrollment.toml";

// What an enrollment with the node is given.
struct EnrollInput {
  SocketAddr server;
  Link link;
  core::Identity identity;
  transport::TransportOptions transport;
  std::string device_name;
  Transport mode = Transport::Auto;
};
using EnrollFn = std::function<boost::asio::awaitable<Result<EnrollmentCache>>(EnrollInput)>;

struct RunRequest {
  ConnectionOptions options;
  // Addresses the kill switch lets through for this run.
  std::vector<IpAddr> hosts;
  bool kill_switch = false;
  std::filesystem::path enrollment_path;
  RunTarget target;
  StatusTx status;
  core::CancelToken stop;
};

// The transports' defaults with the 5-second time-out at 10 seconds.
transport::TransportOptions run_transport_options();

// The run's own result: success when stopped; a resolution failure is
// tagged with the setup step resolve.
boost::asio::awaitable<Result<void>> run_connection(RunHost& host, const EnrollFn& enroll, RunRequest request);

}  // namespace qel::client

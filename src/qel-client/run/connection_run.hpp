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
#include "qel-client/enroll/enroll.hpp"
#include "qel-client/run/run_host.hpp"
#include "qel-client/system/route_plan.hpp"
#include "qel-client/system/service_system.hpp"

namespace qel::client {

// The enrollment with the node; null: the real one over the transports.
using EnrollFn = std::function<boost::asio::awaitable<Result<EnrollmentCache>>(
    SocketAddr server, records::Link link, core::Identity identity, transport::TransportOptions options,
    std::string name, records::Transport transport)>;

struct RunRequest {
  ConnectionOptions options;
  // Addresses the kill switch lets through for this run.
  std::vector<IpAddr> hosts;
  bool kill_switch = false;
  std::filesystem::path enrollment_path;
  RunTarget target;
  records::StatusTx status;
  // The run's own: steer requests reach every tunnel the run builds.
  SteerChannels steering;
  core::CancelToken stop;
  // A resolution failure is marked with the setup step resolve, which the
  // service's windows show; the command line reports the resolver's error
  // alone.
  bool mark_setup_step = true;
};

// A failure to resolve the node's address, marked as the request says.
Error resolution_error(Error e, const RunRequest& request);

// The run's own result: success when stopped; a resolution failure is
// tagged with the setup step resolve (unless the request says otherwise). `enroll` is taken by value: callers
// pass temporaries, and the run outlives the call expression.
boost::asio::awaitable<Result<void>> run_connection(RunHost& host, EnrollFn enroll, RunRequest request);

}  // namespace qel::client

#pragma once
// The one ServiceSystem: connection runs, holds and the kill switch on this
// host, built from the service's state folder. The command line's `run`
// and `connect` reuse its run host (bring_up_tunnel, run_connection).

#include <filesystem>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "qel-client/firewall/kill_switch.hpp"
#include "qel-client/run/connection_run.hpp"
#include "qel-client/run/run_host.hpp"
#include "qel-client/service/startup.hpp"
#include "qel-client/system/service_system.hpp"

namespace qel::client {

// The real host parts: tools from the system, the nft kill switch with its
// state in the folder, TUN devices, the system resolver with the kill
// switch's remembered names. `ex` carries the TUN devices' I/O. An error
// when the system refuses the pool's threads.
Result<RunHost> make_run_host(const boost::asio::any_io_executor& ex, const std::filesystem::path& state_dir);

// The host's tools and name servers, and a resolver that remembers names
// in the folder's kill-switch state: what the service's start-up steps use.
// An error when the system refuses the resolver's thread.
Result<service::StartupHost> make_startup_host(const std::filesystem::path& state_dir);

// `host` must have its pool, runner, adapters and steps.
std::shared_ptr<ServiceSystem> make_service_system(std::filesystem::path state_dir, RunHost host,
                                                   EnrollFn enroll = {});
}  // namespace qel::client

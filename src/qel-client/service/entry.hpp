#pragma once
// The `service` subcommand: started by systemd (managed: the kill switch
// is restored at start, readiness and stopping are reported through the
// notify socket) or by hand with a socket path and a state folder. SIGTERM
// and SIGINT stop it; a second signal ends the process at once.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "qel-client/service/account_seam.hpp"
#include "qel-client/service/listener.hpp"
#include "qel-client/service/startup.hpp"
#include "qel-client/system/service_system.hpp"
#include "qel-core/async/cancel.hpp"
#include "qel-core/async/clock.hpp"

namespace qel::client::service {

// What the command line hands over: --listen, --state-dir, --log-level.
struct ServiceCommand {
  std::optional<std::string> listen;
  std::optional<std::filesystem::path> state_dir;
  std::string log_level = "info";
};

// The loops of the runs: each run with its TUN device and uplink on
// `runs`, its downlink on `downlinks`, a thread each.
struct DataLoops {
  boost::asio::any_io_executor runs;
  boost::asio::any_io_executor downlinks;
};

// What the program links in: the host object for a state folder, and the
// control-plane and link seam.
struct ServiceDeps {
  // The system's TUN devices are bound to `loops.runs`, the loop the runs go to.
  // An error (the system refused a thread) ends the start.
  std::function<Result<std::shared_ptr<ServiceSystem>>(const DataLoops& loops, const std::filesystem::path& state_dir)>
      make_system;
  TargetSeam seam = default_target_seam();
  // The host side of the start-up steps for a state folder; unset (a
  // recording host): the steps are skipped.
  std::function<Result<StartupHost>(const std::filesystem::path& state_dir)> startup;
  core::Clock* clock = nullptr;  // the system clock when null
  // Who may connect; the host's group database and logind when unset.
  std::optional<AccessLookup> access;
  // End the process when a stop overruns its bound (the program, not tests
  // that run the service inside their own process).
  bool bounded_stop = false;
};

inline constexpr std::string_view kNotManagedText =
    "not started by the service manager: run `qel-client install-service`, or give --listen to run by hand";
inline constexpr std::string_view kDefaultStateDir = "/var/lib/qel-client";

// The body of `qel-client service`: sets up logging, then runs until
// stopped. Its error goes to the program's error output.
Result<void> start_service(const ServiceCommand& command, const ServiceDeps& deps);

// Runs the service on a multi-thread runtime until it has stopped.
Result<void> run_service(ServiceArgs args, core::CancelToken stop, const ServiceDeps& deps);

// The args of a command: the socket from --listen, QEL_SERVICE_ENDPOINT or
// the default; the folder from --state-dir or service_state_dir(); managed
// when neither option was given.
ServiceArgs service_args(const ServiceCommand& command);

// STATE_DIRECTORY (its first entry; empty means unset), else
// /var/lib/qel-client.
std::filesystem::path service_state_dir();
// INVOCATION_ID or NOTIFY_SOCKET set and not empty.
bool started_by_systemd();
// One datagram to NOTIFY_SOCKET ("READY=1", "STOPPING=1"); nothing
// without one.
void notify_service_manager(std::string_view state);

// "service.log" in the state folder (moved aside over 2 MiB), the window
// log hub and standard error.
Result<void> init_service_logging(std::string_view level, const std::filesystem::path& state_dir);

}  // namespace qel::client::service

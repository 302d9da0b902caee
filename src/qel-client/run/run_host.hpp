#pragma once
// What a tunnel run uses of the host, shared by every run of the process:
// the worker pool for blocking steps, the command runner for routes and
// name servers, the adapter factory, the kill switch's steps and the name
// resolution. The service builds one from its state folder; tests build
// one inside a network namespace.

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "qel-client/manager/path_end.hpp"
#include "qel-client/manager/services.hpp"
#include "qel-client/system/adapters.hpp"
#include "qel-client/system/endpoint_resolve.hpp"
#include "qel-client/firewall/killswitch_steps.hpp"
#include "qel-core/async/clock.hpp"
#include "qel-core/async/worker_pool.hpp"
#include "qel-platform/command_runner.hpp"
#include "qel-platform/linux/name_servers.hpp"

namespace qel::client {

// Points of a bring-up after which a stop is noticed before the next step.
enum class BringUpStep : std::uint8_t { Pinned, Adapter, KillSwitch, Watch };

struct RunHost {
  std::shared_ptr<core::WorkerPool> pool;
  std::shared_ptr<platform::CommandRunner> runner;
  platform::NameServerSettings name_servers;
  std::shared_ptr<AdapterFactory> adapters;
  std::shared_ptr<KillSwitchSteps> steps;
  ResolveContext resolve;
  core::Clock* clock = &core::system_clock();
  // Null: the transports' selector.
  std::shared_ptr<TunnelOpener> opener;
  // Null: the real packet tasks and main loop.
  std::function<PathDrivers(const boost::asio::any_io_executor&)> drivers;
  // Where each run's downlink (tunnel to adapter) runs, best a thread other
  // than the run's: a download's data and its acknowledgements then take a
  // core each. None: beside the uplink.
  boost::asio::any_io_executor downlink;
  // Called after each step of a bring-up; tests stop runs there.
  std::function<void(BringUpStep)> after_step;
};

}  // namespace qel::client

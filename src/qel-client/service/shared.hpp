#pragma once
// What the listener, the window sessions, the runs and the periodic task
// share: the host object, the broadcast to every window and the run table.
// The run table's lock is held only for short loops, never across a wait.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "qel-client/manager/steering.hpp"
#include "qel-records/message.hpp"
#include "qel-client/service/account_seam.hpp"
#include "qel-client/service/log_hub.hpp"
#include "qel-records/status.hpp"
#include "qel-client/system/service_system.hpp"
#include "qel-core/async/broadcast.hpp"
#include "qel-core/async/cancel.hpp"
#include "qel-core/async/clock.hpp"
#include "qel-core/async/worker_pool.hpp"

namespace qel::client::service {

// A message for every window, or only for the windows of one user (a
// session token goes only to the user who started the run).
struct ServiceEvent {
  records::Message message;
  std::optional<uid_t> only_uid;
};

struct RunEntry {
  std::optional<records::HoldCause> hold;
  std::string node_id;
  records::StatusTx status;
  SteerChannels steering;
  core::CancelToken stop;
  std::uint64_t id = 0;
  std::shared_ptr<AccountClient> control;  // account runs only
  bool hold_run = false;
  std::optional<uid_t> owner;  // the user whose window started the run
};

struct ServiceShared {
  ServiceShared(std::shared_ptr<ServiceSystem> system, std::filesystem::path state_dir, boost::asio::any_io_executor ex,
                core::Clock& clock, TargetSeam seam, LogHub& logs, std::unique_ptr<core::WorkerPool> blocking);

  const std::filesystem::path state_dir;
  const std::shared_ptr<ServiceSystem> system;
  const boost::asio::any_io_executor executor;
  // Where a run's own task goes; `executor` unless the service set it.
  boost::asio::any_io_executor run_executor;
  core::Clock& clock;
  const TargetSeam seam;
  LogHub& logs;
  core::BroadcastSender<ServiceEvent> events;

  std::mutex mu;  // guards runs and release_when_idle
  std::vector<RunEntry> runs;
  bool release_when_idle = false;
  std::atomic<std::uint64_t> next_run_id{1};

  // Last, so it is stopped first: its threads are joined while everything a
  // job may read is still here, and jobs hold no reference that would make
  // the pool's own thread the one to destroy this.
  const std::unique_ptr<core::WorkerPool> blocking;

  void broadcast(records::Message m, std::optional<uid_t> only_uid = std::nullopt) {
    events.send(ServiceEvent{std::move(m), only_uid});
  }
};

// The status, reading each run's phase and asking the host about the kill
// switch first (blocking: run it on a worker).
records::Status build_status(ServiceShared& shared);
inline constexpr std::string_view kStatusFailedText = "the service's status could not be read";
// build_status on a worker. A worker that fails gives an error, never a
// status that would tell a window nothing runs and nothing holds.
boost::asio::awaitable<Result<records::Status>> service_status(std::shared_ptr<ServiceShared> shared);
// A snapshot for every window; none (and a warning) when the status cannot
// be read.
boost::asio::awaitable<void> broadcast_snapshot(std::shared_ptr<ServiceShared> shared);
// Lets go of the firewall kill switch; logs the outcome.
boost::asio::awaitable<Result<void>> release_kill_switch(std::shared_ptr<ServiceSystem> system);

}  // namespace qel::client::service

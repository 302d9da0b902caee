#pragma once
// The service's listener: owns the socket, serves up to 16 windows at a
// time (and at most a share of them per user) of the users allowed to
// drive it, and at stop ends every run and waits a bounded time for the
// run table to empty.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "qel-client/service/constants.hpp"
#include "qel-client/service/shared.hpp"
#include "qel-client/service/window_access.hpp"

namespace qel::client::service {

struct ServiceArgs {
  std::string pipe_name;  // the socket path
  std::filesystem::path state_dir;
  bool managed = false;
};

// Window places: a total and a cap per user. A permit gives its place
// back when dropped.
class WindowPermits : public std::enable_shared_from_this<WindowPermits> {
 public:
  WindowPermits(std::size_t total, std::size_t per_user) : total_(total), per_user_(per_user) {}
  using Permit = std::shared_ptr<void>;
  // Empty when no place is free for this user.
  Permit try_acquire(std::optional<uid_t> uid);
  std::size_t in_use() const;

 private:
  void give_back(std::optional<uid_t> uid);
  mutable std::mutex mu_;
  const std::size_t total_;
  const std::size_t per_user_;
  std::size_t used_ = 0;
  std::map<std::optional<uid_t>, std::size_t> per_uid_;
};

struct ListenerOptions {
  std::size_t max_windows = kMaxWindows;
  std::size_t max_windows_per_user = kMaxWindowsPerUser;
  // Where sessions and runs are spawned, each on its own strand; the
  // listener's own executor when empty. Run serve_pipe itself on a strand.
  boost::asio::any_io_executor pool;
  // Where the runs themselves go, with the TUN devices they use; `pool` when empty.
  boost::asio::any_io_executor runs;
  // Called once the socket listens (tests, readiness report).
  std::function<void()> on_listening;
  // Who may connect; the host's group database and logind when unset.
  std::optional<AccessLookup> access;
};

// Listens until stop is cancelled; errors of its start steps return at
// once with their context.
boost::asio::awaitable<Result<void>> serve_pipe(ServiceArgs args, std::shared_ptr<ServiceSystem> system,
                                                core::CancelToken stop, core::Clock& clock, TargetSeam seam,
                                                LogHub& logs, ListenerOptions options = {});

}  // namespace qel::client::service

#pragma once
// One child process started with posix_spawn, which glibc runs as
// clone(CLONE_VM|CLONE_VFORK) straight into exec: the child runs no code of
// ours and takes no lock of the parent (allocator, logger, event loop), so
// starting tools from a process with many threads cannot leave a child stuck
// on a lock another thread held at the fork.
//
// The child heads a process group of its own, starts with no blocked and no
// ignored signals, and keeps no descriptor of ours beyond its standard three.
// Its exit is awaited through a pidfd; a child not awaited to its end is
// killed and reaped when its owner lets go of it.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "qel-core/error.hpp"

namespace qel::platform {

// Descriptors that become the child's standard streams; none: /dev/null.
struct ChildStdio {
  std::optional<int> in;
  std::optional<int> out;
  std::optional<int> err;
};

class ChildProcess {
 public:
  // argv[0] is the program's name as the child sees it; `program` is an
  // absolute path (no search of PATH). Fails with the spawn's errno when the
  // program cannot be started.
  static Result<ChildProcess> spawn(const boost::asio::any_io_executor& ex, const std::string& program,
                                    const std::vector<std::string>& argv, const ChildStdio& stdio);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t id() const { return pid_; }

  // Until the child exits: its raw wait status, again on every later wait.
  // Cancellable; a cancelled wait leaves the child running and still owned.
  boost::asio::awaitable<Result<int>> wait();

  // SIGKILL to the child's whole process group (what it started too), then
  // reaps the child.
  void kill_group();

 private:
  ChildProcess(pid_t pid, boost::asio::posix::stream_descriptor exited);
  // Takes the exit status once the child has ended; blocks until then.
  // Only after SIGKILL, which ends the child at once.
  int reap();
  // Reaps the child if it has ended; false while it runs.
  bool try_reap();
  // Keeps the status (-1 when it could not be taken) and lets go of the child.
  void forget(int status);

  pid_t pid_ = -1;  // -1 once reaped or moved from
  std::optional<int> status_;  // once reaped
  boost::asio::posix::stream_descriptor exited_;  // the pidfd: readable once the child has ended
};

}  // namespace qel::platform

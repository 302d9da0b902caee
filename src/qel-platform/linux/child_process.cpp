#include "qel-platform/coro_warnings.hpp"
#include "qel-platform/linux/child_process.hpp"

#include <cerrno>
#include <csignal>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <spawn.h>
extern "C" {  // glibc 2.36's header declares it without C linkage
#include <sys/pidfd.h>
}
#include <sys/wait.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

extern char** environ;

namespace qel::platform {

namespace asio = boost::asio;

namespace {

std::unexpected<Error> errno_error(int code) {
  const std::error_code ec(code, std::system_category());
  return fail_typed(ec, ec.message());
}

// The spawn's attribute and action sets, released on every way out.
struct SpawnPlan {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int made = 0;

  SpawnPlan() {
    if (::posix_spawn_file_actions_init(&actions) == 0) ++made;
    if (made == 1 && ::posix_spawnattr_init(&attr) == 0) ++made;
  }
  ~SpawnPlan() {
    if (made == 2) ::posix_spawnattr_destroy(&attr);
    if (made >= 1) ::posix_spawn_file_actions_destroy(&actions);
  }
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;

  // 0, or the errno of the first step that failed.
  int build(const ChildStdio& stdio) {
    if (made != 2) return ENOMEM;
    const struct {
      const std::optional<int>& fd;
      int target;
      int flags;
    } streams[] = {{stdio.in, 0, O_RDONLY}, {stdio.out, 1, O_WRONLY}, {stdio.err, 2, O_WRONLY}};
    for (const auto& s : streams) {
      const int rc = s.fd ? ::posix_spawn_file_actions_adddup2(&actions, *s.fd, s.target)
                          : ::posix_spawn_file_actions_addopen(&actions, s.target, "/dev/null", s.flags, 0);
      if (rc != 0) return rc;
    }
    // Nothing of ours beyond the standard streams, CLOEXEC or not.
    if (const int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3); rc != 0) return rc;

    // The tool starts as if from a fresh shell: its own process group (so a
    // time limit can end all it started), no signal blocked, none ignored
    // (this process ignores SIGPIPE, which a pipeline in the tool needs).
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    if (const int rc = ::posix_spawnattr_setpgroup(&attr, 0); rc != 0) return rc;
    if (const int rc = ::posix_spawnattr_setsigmask(&attr, &none); rc != 0) return rc;
    if (const int rc = ::posix_spawnattr_setsigdefault(&attr, &all); rc != 0) return rc;
    return ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
};

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const asio::any_io_executor& ex, const std::string& program,
                                         const std::vector<std::string>& argv, const ChildStdio& stdio) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  SpawnPlan plan;
  if (const int rc = plan.build(stdio); rc != 0) return errno_error(rc);
  pid_t pid = -1;
  // glibc reports a failed exec here too: the parent waits for the child's exec.
  if (const int rc = ::posix_spawn(&pid, program.c_str(), &plan.actions, &plan.attr, args.data(), environ); rc != 0)
    return errno_error(rc);

  const int pidfd = ::pidfd_open(pid, 0);
  if (pidfd < 0) {
    const int code = errno;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return errno_error(code);
  }
  return ChildProcess(pid, asio::posix::stream_descriptor(ex, pidfd));
}

ChildProcess::ChildProcess(pid_t pid, asio::posix::stream_descriptor exited)
    : pid_(pid), exited_(std::move(exited)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(std::exchange(other.status_, std::nullopt)),
      exited_(std::move(other.exited_)) {}

ChildProcess::~ChildProcess() { kill_group(); }

asio::awaitable<Result<int>> ChildProcess::wait() {
  for (;;) {
    // A wait that lost a race to another arm may still have reaped the
    // child: the status is kept for the next wait.
    if (status_) {
      if (*status_ < 0) co_return errno_error(ECHILD);
      co_return *status_;
    }
    if (pid_ < 0) co_return fail("the child was already waited for");
    // A readable pidfd is only a hint: the reactor can hand a stale event
    // of a descriptor closed in the same pass to the slot the pidfd now
    // reuses. A blocking reap on that hint would stall the whole loop on a
    // child that may be waiting for this very loop (its input, say).
    if (try_reap()) continue;
    auto [ec] = co_await exited_.async_wait(asio::posix::stream_descriptor::wait_read,
                                            asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail_typed(std::error_code(ec.value(), std::system_category()), ec.message());
  }
}

void ChildProcess::kill_group() {
  if (pid_ < 0) return;
  // The unreaped child keeps its pid, and so its group id, from being reused.
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);  // in case it left its group
  reap();
}

int ChildProcess::reap() {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  forget(got < 0 ? -1 : status);
  return got < 0 ? -1 : status;
}

bool ChildProcess::try_reap() {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return false;
  forget(got < 0 ? -1 : status);
  return true;
}

void ChildProcess::forget(int status) {
  status_ = status;
  pid_ = -1;
  boost::system::error_code ignored;
  exited_.close(ignored);
}

}  // namespace qel::platform

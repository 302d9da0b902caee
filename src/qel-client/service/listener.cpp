/*
 * Accepts windows on a Unix socket and spawns a detached session for each one that gets a place.
 * serve_pipe is the control path: it starts the worker pool, takes the socket, restores a held
 * kill switch when managed, then loops on accept until the stop token fires or accept fails.
 * Sessions, runs and the periodic task work on one ServiceShared, while places are counted in
 * WindowPermits under its own mutex. The shutdown order is fixed: runs first, then the periodic
 * task, then the socket and its file.
 */
#include "qel-platform/coro_warnings.hpp"

#include "qel-client/service/listener.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qel-ipc/unix_listener.hpp"
#include "qel-client/service/constants.hpp"
#include "qel-client/service/handlers.hpp"
#include "qel-client/service/periodic.hpp"
#include "qel-client/service/window_session.hpp"
#include "qel-core/async/sleep.hpp"
#include "qel-core/async/task.hpp"
#include "qel-core/fs.hpp"
#include "qel-observe/log.hpp"

namespace qel::client::service {

namespace asio = boost::asio;
using observe::Field;

WindowPermits::Permit WindowPermits::try_acquire(std::optional<uid_t> uid) {
  std::lock_guard lock(mu_);
  // Indexing inserts a zero count for a new user, so the refusal path below erases it again;
  // otherwise each refused user would leave an entry in the map. An unknown uid is a key of its
  // own, so peers without credentials share one user's cap.
  auto& mine = per_uid_[uid];
  if (used_ >= total_ || mine >= per_user_) {
    if (mine == 0) per_uid_.erase(uid);
    return nullptr;
  }
  ++used_;
  ++mine;
  auto self = shared_from_this();
  // The pointer only makes the permit test true; the deleter is what matters. It captures self
  // because detached sessions can outlive serve_pipe, and the counts must still exist when the
  // last permit is dropped.
  return Permit(static_cast<void*>(this), [self, uid](void*) { self->give_back(uid); });
}

void WindowPermits::give_back(std::optional<uid_t> uid) {
  std::lock_guard lock(mu_);
  --used_;
  if (--per_uid_[uid] == 0) per_uid_.erase(uid);
}

std::size_t WindowPermits::in_use() const {
  std::lock_guard lock(mu_);
  return used_;
}

namespace {

// Closed before the greeting when the user may not drive the service. The
// lookups may read the group database or logind: off the async threads.
asio::awaitable<void> session_with_permit(std::shared_ptr<ServiceShared> shared, ipc::Socket socket,
                                          std::optional<uid_t> uid, WindowPermits::Permit permit,
                                          std::shared_ptr<const AccessLookup> access) {
  std::optional<std::string> refusal;
  // Root skips the lookup, while an unknown uid goes through it. A job that fails on the worker
  // pool counts as a refusal, so an error closes the window instead of admitting it.
  if (!uid || *uid != 0) {
    auto check = shared->blocking->run([uid, access] { return access_refusal(uid, *access); });
    auto checked = co_await std::move(check);
    refusal = checked ? std::move(*checked) : std::optional<std::string>("its user could not be looked up");
  }
  if (refusal) {
    observe::log_warn(kTarget, {Field{"who", std::string(kWho)}}, "refused a window of {}: {}",
                      uid ? "uid " + std::to_string(*uid) : std::string("an unknown user"), *refusal);
    boost::system::error_code ec;
    socket.close(ec);
    co_return;
  }
  auto s = window_session(std::move(shared), std::move(socket), uid);
  co_await std::move(s);
  // Frees the place once the session is over. On the refusal path above, the permit goes when the
  // coroutine's parameters are destroyed.
  permit.reset();
}

struct AcceptResult {
  boost::system::error_code ec;
  std::optional<ipc::Socket> socket;
};

asio::awaitable<AcceptResult> accept_one(ipc::Acceptor& acceptor) {
  boost::system::error_code ec;
  // redirect_error puts a failure into ec instead of throwing, which lets the loop in serve_pipe
  // choose between retrying and ending.
  auto s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return AcceptResult{ec, std::nullopt};
  co_return AcceptResult{ec, std::move(s)};
}

// Cancels every run in the table, then polls until watch_run has erased the entries or kStopWait
// has passed. Tokens are copied under the lock and cancelled after it, so no cancel runs with
// shared->mu held. Runs still present at the deadline are left behind.
asio::awaitable<void> stop_runs(std::shared_ptr<ServiceShared> shared) {
  std::vector<core::CancelToken> tokens;
  {
    std::lock_guard lock(shared->mu);
    for (const auto& e : shared->runs) tokens.push_back(e.stop);
  }
  for (auto& t : tokens) t.cancel();
  const auto started = shared->clock.now();
  while (true) {
    {
      std::lock_guard lock(shared->mu);
      if (shared->runs.empty()) co_return;
    }
    if (shared->clock.now() - started >= kStopWait) co_return;
    auto nap = core::sleep_for(shared->clock, kStopPoll);
    co_await std::move(nap);
  }
}

}  // namespace

asio::awaitable<Result<void>> serve_pipe(ServiceArgs args, std::shared_ptr<ServiceSystem> system,
                                         core::CancelToken stop, core::Clock& clock, TargetSeam seam, LogHub& logs,
                                         ListenerOptions options) {
  auto self_ex = co_await asio::this_coro::executor;
  auto ex = options.pool ? options.pool : self_ex;
  // Before the socket exists: a refused thread leaves nothing behind.
  auto blocking = core::WorkerPool::start(2);
  if (!blocking) co_return fail(std::move(blocking.error()));
  std::error_code fec;
  std::filesystem::create_directories(args.state_dir, fec);
  if (fec) co_return fail(core::io_error(fec).context(fmt::format("creating {}", args.state_dir.native())));
  auto listening = ipc::listen_first_instance(ex, args.pipe_name);
  if (!listening)
    co_return fail(std::move(listening.error())
                       .context(fmt::format("listening at {} (is a service running already?)", args.pipe_name)));
  // Held until this returns: the lock outlives the socket file's removal.
  auto instance = std::move(*listening);
  auto& acceptor = instance.acceptor;
  // Device and inode of the socket file just made, kept to tell it from a later file at the same
  // path before the unlink at the end.
  struct stat own {};
  ::stat(args.pipe_name.c_str(), &own);

  auto shared = std::make_shared<ServiceShared>(system, args.state_dir, ex, clock, std::move(seam), logs,
                                                std::move(*blocking));
  if (options.runs) shared->run_executor = options.runs;
  if (args.managed) {
    // Awaited before the accept loop, so no session starts until the restore has finished. It runs
    // on the worker pool to keep the async threads free.
    auto job = shared->blocking->run([system] { return system->restore_kill_switch(); });
    auto holds = co_await std::move(job);
    if (holds && *holds) handle_hold(shared, records::HoldCause{records::HoldCause::Restored{}});
  }
  // Shares the stop token and so ends by itself on cancellation. After an accept error the token
  // is not cancelled, and the explicit stop() below is what ends the task.
  core::ScopedTask<void> periodic(core::spawn(ex, periodic_task(shared, stop)));
  auto permits = std::make_shared<WindowPermits>(options.max_windows, options.max_windows_per_user);
  auto access = std::make_shared<const AccessLookup>(options.access ? *options.access : system_access_lookup());
  observe::log_info(kTarget,
                    {Field{"version", std::string(kVersion)}, Field{"endpoint", args.pipe_name},
                     Field{"state", args.state_dir.string()}},
                    "the service is listening");
  if (options.on_listening) options.on_listening();

  Result<void> result;
  while (true) {
    auto accept = accept_one(acceptor);
    auto next = core::until_cancelled(stop, std::move(accept));
    auto got = co_await std::move(next);
    if (!got) break;
    if (got->ec) {
      // These two errors concern a single accept, so the loop goes on. Other errors end the
      // service and become its return value, but only after the full shutdown below.
      if (got->ec == asio::error::connection_aborted || got->ec == asio::error::interrupted) continue;
      result = fail(fmt::format("accepting a window: {}", got->ec.message()));
      break;
    }
    auto socket = std::move(*got->socket);
    auto peer = ipc::peer_credentials(socket);
    std::optional<uid_t> uid = peer ? std::optional<uid_t>(peer->uid) : std::nullopt;
    // Taken before the session is spawned, so connections still waiting for their access lookup
    // already count against both limits.
    auto permit = permits->try_acquire(uid);
    if (!permit) {
      observe::log_warn(kTarget,
                        {Field{"who", std::string(kWho)}, Field{"uid", uid ? std::to_string(*uid) : std::string("unknown")}},
                        "too many windows connected; refused one");
      boost::system::error_code ec;
      socket.close(ec);
      continue;
    }
    auto task = core::spawn(ex, session_with_permit(shared, std::move(socket), uid, std::move(permit), access));
    (void)task;  // sessions are not waited for at stop
  }

  observe::log_info(kTarget, "the service is stopping");
  // Reached after a cancellation and after an accept error alike. The periodic task is still
  // running here, so windows can get traffic while the runs wind down.
  auto ending = stop_runs(shared);
  co_await std::move(ending);
  auto periodic_end = periodic.stop();
  co_await std::move(periodic_end);
  boost::system::error_code ec;
  acceptor.close(ec);
  // Our socket file only: another service may have taken the path since.
  struct stat now {};
  if (::stat(args.pipe_name.c_str(), &now) == 0 && now.st_ino == own.st_ino && now.st_dev == own.st_dev)
    ::unlink(args.pipe_name.c_str());
  co_return result;
}

}  // namespace qel::client::service

#include "qel-platform/coro_warnings.hpp"

#include "qel-client/service/entry.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "qel-core/async/thread_start.hpp"
#include "qel-ipc/unix_listener.hpp"
#include "qel-client/service/constants.hpp"
#include "qel-client/service/log_hub.hpp"
#include "qel-client/service/stop_signals.hpp"
#include "qel-client/service/stop_watchdog.hpp"
#include "qel-observe/log.hpp"
#include "qel-observe/log_filter.hpp"
#include "qel-observe/log_format.hpp"
#include "qel-observe/logging_setup.hpp"

namespace qel::client::service {

namespace asio = boost::asio;

namespace {
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}
}  // namespace

std::filesystem::path service_state_dir() {
  // systemd's StateDirectory=; an empty value counts as unset, never as a
  // folder relative to the working directory.
  if (auto v = env("STATE_DIRECTORY")) {
    auto first = v->substr(0, v->find(':'));
    if (!first.empty() && first.front() == '/') return first;
  }
  return std::string(kDefaultStateDir);
}

bool started_by_systemd() { return env("INVOCATION_ID") || env("NOTIFY_SOCKET"); }

void notify_service_manager(std::string_view state) {
  auto path = env("NOTIFY_SOCKET");
  if (!path) return;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path->size() >= sizeof(a.sun_path)) return;
  std::memcpy(a.sun_path, path->data(), path->size());
  if (a.sun_path[0] == '@') a.sun_path[0] = '\0';  // abstract namespace
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path->size());
  (void)::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&a), len);
  ::close(fd);
}

ServiceArgs service_args(const ServiceCommand& command) {
  ServiceArgs args;
  args.pipe_name = ipc::service_endpoint(command.listen);
  args.state_dir = command.state_dir ? *command.state_dir : service_state_dir();
  args.managed = !command.listen && !command.state_dir;
  return args;
}

Result<void> init_service_logging(std::string_view level_text, const std::filesystem::path& state_dir) {
  auto level = observe::parse_level(level_text);
  if (!level) return fail(observe::invalid_level_text(level_text));
  std::unique_ptr<observe::LineSink> file;
  std::error_code ec;
  std::filesystem::create_directories(state_dir, ec);
  if (!ec) {
    auto path = state_dir / "service.log";
    (void)observe::move_aside_if_larger(path, 2'097'152);
    if (auto opened = observe::open_file_sink(path)) file = std::move(*opened);
  }
  auto& hub = LogHub::global(std::move(file));
  // The console names each line's target and is coloured when it is a
  // terminal; the file and the windows get neither.
  std::vector<observe::LineOutput> outputs;
  outputs.push_back({observe::LineFormatter(observe::console_color(STDERR_FILENO), true), observe::stderr_sink()});
  outputs.push_back({observe::LineFormatter(false, false), hub_sink(hub)});
  auto d = std::make_unique<observe::LineDispatcher>(observe::service_filter(*level), std::move(outputs));
  if (auto err = observe::install_logging(observe::global_logging_slots(), std::move(d))) return fail(*err);
  return {};
}

namespace {
asio::awaitable<Result<void>> service_task(std::optional<StartupHost> startup, ServiceArgs args,
                                           std::shared_ptr<ServiceSystem> system, core::CancelToken stop,
                                           core::Clock& clock, TargetSeam seam, ListenerOptions options) {
  if (startup) {
    auto preparing = run_startup_steps(std::move(*startup));
    co_await std::move(preparing);
  }
  auto serving = serve_pipe(std::move(args), std::move(system), std::move(stop), clock, std::move(seam),
                            LogHub::global(), std::move(options));
  co_return co_await std::move(serving);
}
}  // namespace

namespace {
// A context whose parked handlers can be destroyed while what they refer to
// still exists.
class Context : public asio::io_context {
 public:
  using io_context::io_context;
  using io_context::shutdown;
};
}  // namespace

// In both modes up to four threads serve the windows, and the runs with
// their TUN devices have a loop of their own, their downlinks another, so a
// download's data and its acknowledgements go through two cores and a
// packet crosses no thread within one direction.
Result<void> run_service(ServiceArgs args, core::CancelToken stop, const ServiceDeps& deps) {
  auto& clock = deps.clock ? *deps.clock : core::system_clock();
  Context io;
  Context data(1);
  Context downlinks(1);
  const auto data_path = data.get_executor();
  auto made = deps.make_system(DataLoops{data_path, downlinks.get_executor()}, args.state_dir);
  if (!made) return std::unexpected(std::move(made.error()));
  auto system = std::move(*made);
  if (!system) return fail("the host system could not be set up");
  std::optional<StartupHost> startup;
  if (deps.startup) {
    auto host = deps.startup(args.state_dir);
    if (!host) return std::unexpected(std::move(host.error()));
    startup = std::move(*host);
  }

  // Every thread before the service task: a refused one ends the start
  // before anything was done on the host.
  auto io_work = asio::make_work_guard(io);
  auto data_work = asio::make_work_guard(data);
  auto downlink_work = asio::make_work_guard(downlinks);
  std::vector<std::pair<Context*, std::thread>> threads;
  // The windows' loop ends first, then the runs' loop, then the downlinks'.
  auto join_all = [&] {
    for (auto* loop : {&io, &data, &downlinks}) {
      loop->stop();
      for (auto& [l, t] : threads)
        if (l == loop) t.join();
    }
    // Tasks still parked go while the system they use is here.
    io.shutdown();
    data.shutdown();
    downlinks.shutdown();
  };
  const auto extra = std::min(std::max(2u, std::thread::hardware_concurrency()) - 1, 3u);
  std::vector<Context*> loops{&data, &downlinks};
  for (unsigned i = 0; i < extra; ++i) loops.push_back(&io);
  for (auto* loop : loops) {
    auto thread = core::start_thread([loop] { loop->run(); });
    if (!thread) {
      join_all();
      return std::unexpected(std::move(thread.error()));
    }
    threads.emplace_back(loop, std::move(*thread));
  }

  Result<void> result;
  bool finished = false;
  std::atomic<int> exit_code{1};  // read by the watchdog's arming before the threads are joined
  ListenerOptions options;
  options.on_listening = [] { notify_service_manager("READY=1"); };
  options.pool = io.get_executor();
  options.runs = data_path;
  options.access = deps.access;
  auto watchdog = deps.bounded_stop ? std::make_shared<StopWatchdog>() : nullptr;
  auto stopping = stop.on_cancel([watchdog] {
    notify_service_manager("STOPPING=1");
    if (watchdog)
      watchdog->arm(kStopWait + 2 * kWindDown, 1, "qel-client: the stop did not end in time; ending the process");
  });
  asio::co_spawn(asio::make_strand(io), service_task(std::move(startup), std::move(args), system, stop, clock, deps.seam, options),
                 [&](std::exception_ptr e, Result<void> r) {
                   result = e ? Result<void>(fail("the service task failed")) : std::move(r);
                   finished = true;
                   exit_code = result ? 0 : 1;
                   io.stop();
                 });
  io_work.reset();
  io.run();
  if (watchdog)
    watchdog->arm(kWindDown, exit_code.load(),
                  "qel-client: the service ended but did not wind down in time; ending the process");
  data_work.reset();
  downlink_work.reset();
  join_all();
  if (!finished) return fail("the service task did not finish");
  return result;
}

Result<void> start_service(const ServiceCommand& command, const ServiceDeps& deps) {
  auto args = service_args(command);
  if (auto r = init_service_logging(command.log_level, args.state_dir); !r) return r;
  if (args.managed && !started_by_systemd()) return fail(std::string(kNotManagedText));
  core::CancelToken stop;
  if (auto watching = watch_stop_signals(stop); !watching) return std::unexpected(std::move(watching.error()));
  auto managed = args.managed;
  auto bounded = deps;
  bounded.bounded_stop = true;
  auto r = run_service(std::move(args), stop, bounded);
  if (!r && managed) observe::log_error(kTarget, {observe::Field{"error", r.error().display()}}, "the service failed");
  return r;
}

}  // namespace qel::client::service

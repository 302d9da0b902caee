/*
 * Runs the subcommand held in a parsed record and returns its success or error. A visitor picks
 * the handler by the record's type; those that carry a tunnel start logging, then a runtime with a
 * run host, and block on the work until it ends. Input that can be refused early, such as a
 * configuration file or a link, is examined before either is started. The short kill switch, key
 * and installation commands need no runtime from here, and the service is given factories with
 * which it builds its own parts.
 */
#include "qel-client/cli/dispatch.hpp"

#include "qel-platform/coro_warnings.hpp"

#include <cstdio>

#include <boost/asio/executor_work_guard.hpp>
#include <fmt/format.h>

#include "qel-client/cli/account_command.hpp"
#include "qel-client/cli/keys.hpp"
#include "qel-client/cli/kill_switch_commands.hpp"
#include "qel-client/cli/runtime.hpp"
#include "qel-client/cli/shutdown_watch.hpp"
#include "qel-client/cli/tunnel_runs.hpp"
#include "qel-client/config/file_read.hpp"
#include "qel-client/config/load.hpp"
#include "qel-client/run/host_service_system.hpp"
#include "qel-client/service/entry.hpp"
#include "qel-client/service/install.hpp"
#include "qel-core/utf8.hpp"
#include "qel-observe/logging_setup.hpp"

namespace qel::client::cli {

namespace asio = boost::asio;

namespace {

// Merges the lambdas into one visitor by inheriting from them and bringing all their call
// operators into one overload set.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// A link file holds one link; anything far larger is not one.
constexpr std::size_t kMaxLinkFileBytes = 64 * 1024;

// init_logging reports a failure by returning one, so an empty answer is the success; this turns
// it round into a Result.
Result<void> start_logging(std::string_view level) {
  if (auto failure = observe::init_logging(level)) return fail(std::move(*failure));
  return {};
}

// A run host whose runs keep their downlinks on the runtime's next loop:
// another thread than `ex`'s wherever the runtime has more than one.
Result<RunHost> tunnel_host(Runtime& runtime, const asio::any_io_executor& ex) {
  auto host = make_run_host(ex, service::service_state_dir());
  // Only a host that was made gets a downlink; otherwise the error in `host` passes through to the
  // caller unchanged.
  if (host) host->downlink = runtime.make_strand();
  return host;
}

// The runtime with a strand for the body and, for a tunnel, its run host;
// the system's refusal of a thread is the subcommand's error.
struct Started {
  // Declared first so that it is destroyed last: members go in reverse order, and the host and the
  // executor must not outlive the runtime whose loops they refer to.
  std::unique_ptr<Runtime> runtime;
  asio::any_io_executor ex;
  RunHost host;
};

// With `tunnel` false the host stays default-constructed and the caller must not use it; hold() is
// that case.
Result<Started> start_runtime(bool tunnel) {
  auto runtime = Runtime::start();
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  Started s{std::move(*runtime), {}, {}};
  s.ex = s.runtime->make_strand();
  if (!tunnel) return s;
  auto host = tunnel_host(*s.runtime, s.ex);
  if (!host) return std::unexpected(std::move(host.error()));
  s.host = std::move(*host);
  return s;
}

// The configuration is read and checked before any logging exists.
Result<void> run(command::Run c) {
  auto config = load_client_config(c.config);
  if (!config) return fail(std::move(config.error()));
  // The level stands in the configuration itself, so logging cannot be started any earlier.
  if (auto logging = start_logging(config->observability.log_level); !logging) return logging;
  auto rt = start_runtime(true);
  if (!rt) return std::unexpected(std::move(rt.error()));
  // The lambda refers to `rt`, `config` and `c` in this frame, which stays alive while block_on
  // waits.
  return rt->runtime->block_on(rt->ex, [&]() { return run_from_config(rt->host, std::move(*config), c.kill_switch); });
}

// Takes the link from the command line first and from the file second. An error of the file
// carries "reading" and its path, one in the text itself "invalid link".
Result<records::Link> link_of(const command::Connect& c) {
  std::string text;
  if (c.link) {
    text = *c.link;
  } else if (c.link_file) {
    auto reading = fmt::format("reading {}", c.link_file->string());
    auto file = read_file_limited(*c.link_file, kMaxLinkFileBytes);
    if (!file) return fail(std::move(file.error()).context(reading));
    // A link typed as an argument had its encoding checked by the parser; the bytes of a file have
    // not, so the same test is made here before they are parsed.
    if (!utf8_valid(file->bytes)) return fail(Error("stream did not contain valid UTF-8").context(reading));
    text = std::move(file->bytes);
  } else {
    // The parser refuses connect without either source, so this answers for a record that was put
    // together in some other way.
    return fail("no link given");
  }
  auto link = records::Link::parse(text);
  if (!link) return fail(records::link_error(link.error()).context("invalid link"));
  return *link;
}

// A bad link is reported before logging exists.
Result<void> connect(command::Connect c) {
  auto link = link_of(c);
  if (!link) return fail(std::move(link.error()));
  if (auto logging = start_logging(c.routing.log_level); !logging) return logging;
  // An explicit --state-dir wins; without one the device's usual directory is asked for only now.
  auto folder = c.routing.state_dir ? *c.routing.state_dir : control::state_dir();
  auto options = connection_options_from(options_from_routing(c.routing));
  auto rt = start_runtime(true);
  if (!rt) return std::unexpected(std::move(rt.error()));
  return rt->runtime->block_on(rt->ex, [&]() {
    return connect_with_link(rt->host, std::move(*link), std::move(options), c.routing.kill_switch, folder);
  });
}

Result<void> account(command::Account c) {
  if (auto logging = start_logging(c.routing.log_level); !logging) return logging;
  // Has to follow start_logging, as the warning goes through the log. A password from QEL_PASSWORD
  // does not raise it.
  if (c.password_on_command_line)
    observe::log_warn(kCliTarget,
                      "a password given with --password is visible to other users of this computer and stays in the "
                      "shell's history; set QEL_PASSWORD instead");
  std::optional<Credentials> credentials;
  // Both halves are needed. With QEL_PASSWORD set but no --email this stays empty, and the guest
  // account is used.
  if (c.email && c.password) credentials = Credentials{*c.email, *c.password};
  AccountRequest request{.control = c.control,
                         .credentials = std::move(credentials),
                         .redeem = c.redeem,
                         .node = c.node,
                         .options = connection_options_from(options_from_routing(c.routing)),
                         .kill_switch = c.routing.kill_switch,
                         .state_dir = c.routing.state_dir ? *c.routing.state_dir : control::state_dir()};
  auto rt = start_runtime(true);
  if (!rt) return std::unexpected(std::move(rt.error()));
  return rt->runtime->block_on(rt->ex, [&]() { return account_command(rt->host, std::move(request)); });
}

Result<void> hold(command::HoldKillSwitch c) {
  if (auto logging = start_logging(c.log_level); !logging) return logging;
  // Holds just what was given: with no options at all, the interface is unset and the three lists
  // are empty.
  records::Allow allow;
  allow.tunnel_interface = c.interface;
  allow.endpoints = std::move(c.endpoints);
  allow.hosts = std::move(c.hosts);
  allow.local_networks = std::move(c.local_networks);
  auto rt = start_runtime(false);
  if (!rt) return std::unexpected(std::move(rt.error()));
  auto& runtime = *rt->runtime;
  const auto ex = rt->ex;
  // This lambda is itself a coroutine, and its captures live in the closure object rather than in
  // the coroutine's frame, so the closure must exist until the coroutine has finished.
  return runtime.block_on(ex, [&]() -> asio::awaitable<Result<void>> {
    // Started before the rules are put in place: if the signals cannot be watched, the command
    // ends with nothing held, instead of holding with no orderly way to stop.
    auto token = spawn_shutdown_watch(ex);
    if (!token) co_return fail(std::move(token.error()));
    auto holding = hold_kill_switch(host_kill_switch(), runtime.blocking(), allow, *token);
    co_return co_await std::move(holding);
  });
}

// The service host sets up its own logging and runtime.
Result<void> serve(command::Service c) {
  service::ServiceDeps deps;
  // The service calls this with loops and a directory of its own, so the downlink executor comes
  // from there and not from make_strand as in tunnel_host. The lambda captures nothing and can be
  // called at any later time.
  deps.make_system = [](const service::DataLoops& loops,
                        const std::filesystem::path& dir) -> Result<std::shared_ptr<ServiceSystem>> {
    auto host = make_run_host(loops.runs, dir);
    if (!host) return std::unexpected(std::move(host.error()));
    host->downlink = loops.downlinks;
    return make_service_system(dir, std::move(*host));
  };
  deps.startup = make_startup_host;
  return service::start_service(service::ServiceCommand{c.listen, c.state_dir, c.log_level}, deps);
}

}  // namespace

// The record is taken by value and visited as a modifiable object, so handlers can move its
// contents out. A new alternative in CliCommand without a lambda here does not compile, and all
// lambdas must return the same type.
Result<void> dispatch(Cli cli) {
  return std::visit(
      Overloaded{
          [](command::Run& c) { return run(std::move(c)); },
          [](command::Connect& c) { return connect(std::move(c)); },
          [](command::Account& c) { return account(std::move(c)); },
          [](command::Genkey& c) { return genkey_command(c.out); },
          [](command::Pubkey& c) { return pubkey_command(c.key); },
          [](command::ReleaseKillSwitch&) -> Result<void> {
            // This subcommand has no --log-level option, so the level is fixed; the same goes for
            // installing and uninstalling the service.
            if (auto logging = start_logging("info"); !logging) return logging;
            return release_kill_switch_command(*host_kill_switch());
          },
          [](command::KillSwitchStatus&) { return kill_switch_status_command(*host_kill_switch()); },
          [](command::Service& c) { return serve(std::move(c)); },
          [](command::InstallService&) -> Result<void> {
            if (auto logging = start_logging("info"); !logging) return logging;
            return service::install_service();
          },
          [](command::UninstallService&) -> Result<void> {
            if (auto logging = start_logging("info"); !logging) return logging;
            // The release is handed over as a callback, which leaves the moment of letting go to
            // uninstall_service.
            return service::uninstall_service([] { return host_kill_switch()->release(); });
          },
          [](command::HoldKillSwitch& c) { return hold(std::move(c)); },
      },
      cli.command);
}

}  // namespace qel::client::cli

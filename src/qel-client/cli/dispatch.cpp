#include "qel-client/cli/dispatch.hpp"

#include "qel-platform/coro_warnings.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "qel-client/cli/keys.hpp"
#include "qel-client/config/load.hpp"
#include "qel-client/cli/kill_switch_commands.hpp"
#include "qel-client/cli/runtime.hpp"
#include "qel-client/cli/shutdown_watch.hpp"
#include "qel-observe/logging_setup.hpp"

namespace qel::client::cli {

namespace asio = boost::asio;

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

Result<void> start_logging(std::string_view level) {
  if (auto failure = observe::init_logging(level)) return fail(std::move(*failure));
  return {};
}

Result<void> hold(command::HoldKillSwitch c) {
  if (auto logging = start_logging(c.log_level); !logging) return logging;
  Allow allow;
  allow.tunnel_interface = c.interface;
  allow.endpoints = std::move(c.endpoints);
  allow.hosts = std::move(c.hosts);
  allow.local_networks = std::move(c.local_networks);
  Runtime runtime;
  auto ex = runtime.make_strand();
  return runtime.block_on([&]() -> asio::awaitable<Result<void>> {
    auto token = spawn_shutdown_watch(ex);
    if (!token) co_return fail(std::move(token.error()));
    auto holding = hold_kill_switch(host_kill_switch(), runtime.blocking(), allow, *token);
    co_return co_await std::move(holding);
  });
}

// The configuration is read and checked before any logging exists.
Result<void> run(command::Run c) {
  auto config = load_client_config(c.config);
  if (!config) return fail(std::move(config.error()));
  if (auto logging = start_logging(config->observability.log_level); !logging) return logging;
  return fail("the run subcommand is not available in this build");
}

Result<void> not_built(std::string_view name) {
  return fail(fmt::format("the {} subcommand is not available in this build", name));
}

}  // namespace

Result<void> dispatch(Cli cli) {
  return std::visit(
      Overloaded{
          [](command::Run& c) { return run(std::move(c)); },
          [](command::Connect&) { return not_built("connect"); },
          [](command::Account&) { return not_built("account"); },
          [](command::Genkey& c) { return genkey_command(c.out); },
          [](command::Pubkey& c) { return pubkey_command(c.key); },
          [](command::ReleaseKillSwitch&) -> Result<void> {
            if (auto logging = start_logging("info"); !logging) return logging;
            return release_kill_switch_command(*host_kill_switch());
          },
          [](command::KillSwitchStatus&) { return kill_switch_status_command(*host_kill_switch()); },
          [](command::Service&) { return not_built("service"); },
          [](command::InstallService&) { return not_built("install-service"); },
          [](command::UninstallService&) { return not_built("uninstall-service"); },
          [](command::HoldKillSwitch& c) { return hold(std::move(c)); },
      },
      cli.command);
}

}  // namespace qel::client::cli

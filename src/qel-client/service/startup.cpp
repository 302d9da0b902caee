/*
 * Runs two steps in order: the restore of leftover name servers, awaited to its end, then the
 * installation of the resolver that control requests use. A failed restore ends in a warning, so
 * the second step is reached either way. The resolver owns the ResolveContext moved out of the
 * StartupHost and turns each lookup into a list of addresses or an error, never an empty list.
 */
#include "qel-platform/coro_warnings.hpp"

#include "qel-client/service/startup.hpp"

#include <fmt/format.h>

#include "qel-control/name_resolver.hpp"
#include "qel-client/service/constants.hpp"
#include "qel-observe/log.hpp"

namespace qel::client::service {

namespace asio = boost::asio;

control::HostResolver service_resolver(ResolveContext resolve) {
  // The coroutine reads the captured context through this closure, not from its own frame, so the
  // resolver must stay alive until a lookup it started has finished. The host name is a by-value
  // parameter and lives in the frame.
  return [resolve = std::move(resolve)](std::string host) -> asio::awaitable<Result<std::vector<IpAddr>>> {
    auto resolving = resolve_remembered(resolve, host, 0, true);
    auto found = co_await std::move(resolving);
    if (found.empty()) co_return fail(fmt::format("{} does not resolve", host));
    std::vector<IpAddr> out;
    out.reserve(found.size());
    for (const auto& a : found) out.push_back(a.ip);
    co_return out;
  };
}

asio::awaitable<void> clear_leftover_name_servers(std::shared_ptr<platform::CommandRunner> runner,
                                                  platform::NameServerSettings settings) {
  // No tunnel link exists yet: systemd-resolved dropped the old link's
  // servers with the link, so only a rewritten resolv.conf is left to undo.
  auto restoring = platform::restore_name_servers(*runner, std::move(settings), std::string());
  auto restored = co_await std::move(restoring);
  if (!restored) {
    observe::log_warn(kSystemTarget, {observe::Field{"error", restored.error().display()}},
                      "name servers left by an earlier run could not be put back");
    co_return;
  }
  observe::log_debug(kSystemTarget, "no name servers left over from an earlier run, or put back");
}

asio::awaitable<void> run_startup_steps(StartupHost host) {
  auto clearing = clear_leftover_name_servers(host.runner, host.name_servers);
  co_await std::move(clearing);
  (void)control::set_control_resolver(service_resolver(std::move(host.resolve)));
}

}  // namespace qel::client::service

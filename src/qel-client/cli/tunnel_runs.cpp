/*
 * Runs a tunnel in the foreground, either from a configuration or from a link. Both paths arm the
 * shutdown watch before bringing anything up, hand its token to the tunnel, and pass the same
 * token to finish_run, which uses it to tell a requested stop from a tunnel that ended by itself.
 * The host is taken by reference throughout, so it must outlive these coroutines.
 */
#include "qel-client/cli/tunnel_runs.hpp"

#include "qel-platform/coro_warnings.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "qel-client/cli/finish_run.hpp"
#include "qel-client/cli/shutdown_watch.hpp"
#include "qel-client/config/load.hpp"
#include "qel-control/identity_file.hpp"
#include "qel-client/run/bring_up.hpp"
#include "qel-client/run/connection_run.hpp"
#include "qel-core/decimal.hpp"
#include "qel-observe/log.hpp"
#include "qel-observe/metrics_exporter.hpp"
#include "qel-platform/linux/name_servers.hpp"

namespace qel::client::cli {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kSystemLog = "qel_client::system";
}  // namespace

// A failure here is a warning and nothing more, so a leftover that cannot be restored does not
// block the new connection.
asio::awaitable<void> restore_leftover_name_servers(RunHost& host) {
  auto restoring = platform::restore_name_servers(*host.runner, host.name_servers, "");
  auto restored = co_await std::move(restoring);
  if (restored) {
    observe::log_debug(kSystemLog, "no name servers left over from an earlier run, or put back");
  } else {
    observe::log_warn(kSystemLog, {observe::field("error", restored.error())},
                      "name servers left by an earlier run could not be put back");
  }
}

KillSwitchEnd kill_switch_end(RunHost& host) {
  // The closures capture this copy of the steps rather than the host.
  auto steps = host.steps;
  return KillSwitchEnd{
      .release_network = [steps]() { return steps->release_if_engaged(); },
      .engaged = [steps]() -> asio::awaitable<bool> {
        auto asking = steps->engaged_check();
        auto engaged = co_await std::move(asking);
        // A check that failed counts as not engaged, so finish_run then gives no warning about a
        // held network.
        co_return engaged && *engaged;
      },
  };
}

asio::awaitable<Result<SocketAddr>> resolve_first_address(RunHost& host, std::string endpoint) {
  // A literal address returns at once, without a resolver lookup or a pool thread.
  if (auto literal = SocketAddr::parse(endpoint)) co_return *literal;
  // The last colon separates the port: "vpn.example:443" gives the name "vpn.example" and port
  // 443. Without a colon, or with a port such as 70000, the result is "invalid port".
  const auto colon = endpoint.rfind(':');
  auto port = colon == std::string::npos ? std::nullopt
                                         : parse_decimal(std::string_view(endpoint).substr(colon + 1), 65535,
                                                         {.plus_sign = true});
  if (!port) co_return fail(Error("invalid port").context(fmt::format("resolving {}", endpoint)));
  std::string name = endpoint.substr(0, colon);
  auto resolver = host.resolve.resolver;
  // Name resolution blocks, so it runs on the pool; the job has its own copies of the resolver,
  // name and port.
  auto looking = host.pool->run([resolver, name, p = static_cast<std::uint16_t>(*port)] {
    return resolver->resolve(name, p);
  });
  auto answer = co_await std::move(looking);
  if (!answer) co_return fail(std::move(answer.error()).context(fmt::format("resolving {}", endpoint)));
  // An empty answer is not an error from the resolver, but taking its front would be undefined
  // behaviour.
  if (answer->empty()) co_return fail(fmt::format("{} has no address", endpoint));
  co_return answer->front();
}

// Checks and lookups come first, then the metrics exporter, the watch and the tunnel. A failure
// before the tunnel is requested returns directly, without finish_run, so the kill switch is not
// touched.
asio::awaitable<Result<void>> run_from_config(RunHost& host, ClientConfig config, bool kill_switch) {
  auto endpoint = parse_peer_endpoint(config);
  if (!endpoint) co_return fail(std::move(endpoint.error()));
  auto resolving = resolve_first_address(host, *endpoint);
  auto server = co_await std::move(resolving);
  if (!server) co_return fail(std::move(server.error()));
  auto settings = client_settings_from_config(config, *server);
  if (!settings) co_return fail(std::move(settings.error()));
  auto ex = co_await asio::this_coro::executor;
  if (const auto& listen = config.observability.metrics_listen) {
    // Serves until the process ends.
    auto started = observe::start_metrics_exporter(ex, *listen);
    if (!started) co_return fail(std::move(started.error()));
  }
  auto token = spawn_shutdown_watch(ex);
  if (!token) co_return fail(std::move(token.error()));

  TunnelRequest tunnel(std::move(*settings));
  tunnel.kill_switch = kill_switch;
  tunnel.adapter_name = config.interface.name;
  tunnel.addresses = config.interface.address.networks();
  tunnel.stop = *token;
  // No value means an automatic MTU.
  tunnel.mtu = config.interface.mtu.value();
  auto bringing = bring_up_tunnel(host, std::move(tunnel));
  auto ended = co_await std::move(bringing);
  // finish_run keeps a reference to the token, which stays valid because this frame holds it until
  // the await completes.
  auto finishing = finish_run(std::move(ended), *token, kill_switch, kill_switch_end(host));
  co_return co_await std::move(finishing);
}

asio::awaitable<Result<void>> connect_with_link(RunHost& host, records::Link link, ConnectionOptions options,
                                                bool kill_switch, std::filesystem::path state_dir) {
  auto ex = co_await asio::this_coro::executor;
  // Armed before the name servers are restored, so a stop during the preparation is already
  // recorded in the token.
  auto token = spawn_shutdown_watch(ex);
  if (!token) co_return fail(std::move(token.error()));
  auto restoring = restore_leftover_name_servers(host);
  co_await std::move(restoring);
  // From here failures are stored instead of returned, so a missing identity also goes through
  // finish_run. With the kill switch requested and filters still installed from before, the user
  // is then told that the network is held.
  Result<void> result;
  auto identity = control::load_or_create_identity(state_dir);
  if (!identity) {
    result = fail(std::move(identity.error()));
  } else {
    RunRequest request;
    request.options = std::move(options);
    request.kill_switch = kill_switch;
    request.enrollment_path = state_dir / "enrollment.toml";
    // The link is moved in, while the identity is copied into a shared immutable object.
    request.target = RunTarget{RunTarget::Link{std::move(link), std::make_shared<const core::Identity>(*identity)}};
    request.stop = *token;
    request.mark_setup_step = false;
    auto running = run_connection(host, EnrollFn{}, std::move(request));
    result = co_await std::move(running);
  }
  auto finishing = finish_run(std::move(result), *token, kill_switch, kill_switch_end(host));
  co_return co_await std::move(finishing);
}

}  // namespace qel::client::cli

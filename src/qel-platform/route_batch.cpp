/*
 * Changes kernel routes by running the ip tool through a CommandRunner. For two or more networks,
 * run_route_batch feeds one script to the tool; if that run fails or its output is not accepted,
 * it goes over the whole list again with route_change_one_by_one. That path works in groups, and
 * each change writes its outcome to the slot with its network's index, so results keep the input
 * order whatever finishes first. pin_host_route is separate: it finds a next hop, from
 * query_default_route where possible, and writes a host route through it.
 */
#include "qel-platform/coro_warnings.hpp"
#include "qel-platform/route_batch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qel-core/text.hpp"
#include "qel-observe/log.hpp"
#include "qel-platform/linux/ip_route.hpp"

namespace qel::platform {

namespace asio = boost::asio;

namespace {

void log_debug_fields(std::string_view message, std::string_view name, std::string value) {
  if (!observe::log_enabled(observe::Level::Debug, kNetTarget)) return;
  observe::Field fields[] = {{name, std::move(value)}};
  observe::emit(observe::Level::Debug, kNetTarget, message, fields);
}

void log_running_script(std::size_t lines) {
  if (!observe::log_enabled(observe::Level::Debug, kNetTarget)) return;
  observe::Field fields[] = {{"program", std::string(kIpTool)}, {"lines", std::to_string(lines)}};
  observe::emit(observe::Level::Debug, kNetTarget, "running script", fields);
}

// Network, interface and verb are taken by value because this coroutine is spawned and needs its
// own copies, while the runner must outlive it. Prefixes are changed in order and the first real
// error ends the work, so a default route can be left with only its first half changed.
asio::awaitable<RouteOutcome> change_one(CommandRunner& runner, IpNetwork network, std::string interface,
                                         std::string verb) {
  std::string command_verb = verb == "delete" ? "delete" : "add";
  for (const auto& part : normalize_prefixes(network)) {
    auto pending = run_command(runner, std::string(kIpTool), ip_route_args(command_verb, part, interface, {}));
    auto done = co_await std::move(pending);
    // An error that route_change_already_done accepts counts as success. This matters when the
    // fallback repeats changes that a failed script had already made.
    if (!done && !route_change_already_done(command_verb, done.error()))
      co_return RouteOutcome{network, std::move(done.error())};
  }
  co_return RouteOutcome{network, std::nullopt};
}

// Runs one group at the same time and waits for all of it.
asio::awaitable<void> change_group(CommandRunner& runner, std::span<const IpNetwork> group,
                                   const std::string& interface, const std::string& verb,
                                   std::span<std::optional<RouteOutcome>> slots) {
  auto ex = co_await asio::this_coro::executor;
  // The timer has no real deadline: it serves as a signal, and cancelling it wakes the coroutine
  // that waits for the group.
  asio::steady_timer all_done(ex, asio::steady_timer::time_point::max());
  std::size_t pending = group.size();
  for (std::size_t i = 0; i < group.size(); ++i) {
    // The handler takes the index and network by value since the loop moves on, but reaches the
    // slots, counter and timer by reference. The coroutine must therefore stay alive until the
    // counter is zero.
    asio::co_spawn(ex, change_one(runner, group[i], interface, verb),
                   [&, i, network = group[i]](std::exception_ptr e, RouteOutcome outcome) {
                     // After an exception the outcome passed in carries no usable network, so it
                     // is rebuilt from the captured one.
                     if (e) outcome = RouteOutcome{network, Error("route change failed unexpectedly")};
                     slots[i] = std::move(outcome);
                     // If the last change ends before the wait begins, the cancel wakes nothing,
                     // but the loop below then sees zero and does not wait.
                     if (--pending == 0) all_done.cancel();
                   });
  }
  while (pending > 0) co_await all_done.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<RouteBatchResult> route_change_one_by_one(CommandRunner& runner, std::vector<IpNetwork> networks,
                                                          std::string interface, std::string verb) {
  std::vector<std::optional<RouteOutcome>> slots(networks.size());
  // The last group may be smaller: if the group size were 8, 20 networks would run as 8, 8 and 4.
  for (std::size_t start = 0; start < networks.size(); start += kRouteGroupSize) {
    std::size_t n = std::min(kRouteGroupSize, networks.size() - start);
    // The group works on views into this coroutine's own vectors, which are not resized while it
    // runs.
    auto group = change_group(runner, std::span(networks).subspan(start, n), interface, verb,
                              std::span(slots).subspan(start, n));
    co_await std::move(group);
  }
  RouteBatchResult result;
  result.reserve(slots.size());
  // The slots can be read without a check because each group returns only after its handlers have
  // filled them.
  for (auto& slot : slots) result.push_back(std::move(*slot));
  co_return result;
}

asio::awaitable<RouteBatchResult> run_route_batch(CommandRunner& runner, std::vector<IpNetwork> networks,
                                                  std::string interface, std::string verb) {
  // One network gains nothing from a script, and an empty list gives an empty result without
  // starting the tool.
  if (networks.size() < 2) {
    auto each = route_change_one_by_one(runner, std::move(networks), std::move(interface), std::move(verb));
    co_return co_await std::move(each);
  }

  std::string script = ip_route_batch(interface, verb, networks);
  log_running_script(static_cast<std::size_t>(std::count(script.begin(), script.end(), '\n')));
  CommandRequest request{std::string(kIpTool), {}, std::move(script)};
  // With "-batch -" ip reads its commands from standard input instead of a file.
  request.args.emplace_back("-batch");
  request.args.emplace_back("-");
  auto pending = runner.execute(std::move(request));
  auto outcome = co_await std::move(pending);
  std::optional<Error> failure;
  std::string output;
  if (!outcome) {
    failure = std::move(outcome.error());
  } else {
    // Both streams are kept even on success, because exit status zero alone is not accepted: the
    // text must also pass ip_batch_output_ok.
    output = utf8_lossy(outcome->out) + utf8_lossy(outcome->err);
    if (outcome->signal)
      failure = Error(fmt::format("{} script failed: {}", kIpTool, signal_text(*outcome->signal)));
    else if (outcome->exit_code != 0)
      failure = Error(fmt::format("{} script failed: {}", kIpTool, trim_unicode(output)));
  }
  if (failure) {
    log_debug_fields("route batch failed; applying one by one", "error", failure->display());
    // The script may have stopped partway, and nothing here tells which lines took effect, so the
    // full list is applied again.
    auto each = route_change_one_by_one(runner, std::move(networks), std::move(interface), std::move(verb));
    co_return co_await std::move(each);
  }
  if (!ip_batch_output_ok(output)) {
    log_debug_fields("route batch reported trouble; applying one by one", "output",
                     std::string(trim_unicode(output)));
    auto each = route_change_one_by_one(runner, std::move(networks), std::move(interface), std::move(verb));
    co_return co_await std::move(each);
  }
  RouteBatchResult result;
  result.reserve(networks.size());
  // A script run gives no outcome per network, so an accepted run counts as success for each one.
  for (auto& network : networks) result.push_back(RouteOutcome{network, std::nullopt});
  co_return result;
}

asio::awaitable<Result<RouteHop>> query_default_route(CommandRunner& runner, bool ipv6) {
  auto pending = run_command(runner, std::string(kIpTool), ip_default_route_args(ipv6));
  auto out = co_await std::move(pending);
  if (!out) co_return std::unexpected(std::move(out.error()));
  auto hop = parse_ip_default_routes(*out);
  if (!hop) co_return fail("no default route");
  co_return std::move(*hop);
}

asio::awaitable<Result<RouteHop>> pin_host_route(CommandRunner& runner, IpAddr destination) {
  auto query = query_default_route(runner, destination.is_v6());
  auto hop = co_await std::move(query);
  if (!hop) {
    // Any failure of the default route query leads here, including a failure to run the tool, and
    // its error is replaced by the result of this lookup.
    auto lookup = run_command(runner, std::string(kIpTool), ip_route_get_args(destination));
    auto out = co_await std::move(lookup);
    if (!out) co_return std::unexpected(std::move(out.error()));
    auto found = parse_ip_route_get(*out);
    if (!found) co_return fail("cannot determine route to tunnel endpoint");
    hop = std::move(*found);
  }
  IpNetwork host = IpNetwork::host(destination);
  // A stale pin from an earlier run may or may not be there.
  auto remove = run_command(runner, std::string(kIpTool), ip_route_args("delete", host, hop->interface, hop->gateway));
  (void)co_await std::move(remove);
  // Unlike the delete before it, the add must succeed: an error is returned as it is, without the
  // already-done check that change_one makes.
  auto add = run_command(runner, std::string(kIpTool), ip_route_args("add", host, hop->interface, hop->gateway));
  auto added = co_await std::move(add);
  if (!added) co_return std::unexpected(std::move(added.error()));
  co_return std::move(*hop);
}

}  // namespace qel::platform

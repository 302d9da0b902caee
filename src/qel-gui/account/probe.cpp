/*
 * Measures how long a TCP connect to each node takes and reports all results in one event.
 * probe_nodes_task spawns one probe_node per node; each resolves the host on the worker pool,
 * times its connects one after another and keeps the shortest. A node that is not probed, does not
 * resolve or never connects comes back without a latency.
 */
#include "qel-platform/coro_warnings.hpp"

#include "qel-gui/account/probe.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "qel-core/async/sleep.hpp"
#include "qel-core/async/task.hpp"

namespace qel::gui {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The system resolver's first address for "host:port".
std::optional<tcp::endpoint> first_address(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0 || !list) return std::nullopt;
  tcp::endpoint ep;
  // The size is set before the raw copy so that the endpoint can check that the address fits its
  // storage. The address family arrives with the copied bytes, so IPv4 and IPv6 take the same
  // path.
  ep.resize(list->ai_addrlen);
  std::memcpy(ep.data(), list->ai_addr, list->ai_addrlen);
  ::freeaddrinfo(list);
  return ep;
}

asio::awaitable<bool> connect_once(tcp::endpoint ep) {
  tcp::socket socket(co_await asio::this_coro::executor);
  try {
    co_await socket.async_connect(ep, asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    // A refused or unreachable connect becomes a plain false, which lets probe_node go on to its
    // next attempt.
    co_return false;
  }
  // Closing with an error code keeps a failed close from turning a completed connect into an
  // exception.
  boost::system::error_code ec;
  socket.close(ec);
  co_return true;
}

}  // namespace

std::string probe_address(const records::Node& node) {
  if (node.host.find(':') != std::string::npos) return fmt::format("[{}]:{}", node.host, node.port);
  return fmt::format("{}:{}", node.host, node.port);
}

asio::awaitable<NodeLatency> probe_node(ProbeContext probe, records::Node node) {
  NodeLatency out{std::move(node.id), std::nullopt};
  if (!node.tcp) co_return out;
  if (!records::node_link(node)) co_return out;  // no valid pin: not contacted
  // The host as the address text names it; brackets only matter in the text.
  std::string host = node.host;
  const std::uint16_t port = node.port;
  // getaddrinfo blocks, so it runs on the pool with its own copies of host and port. It is done
  // once, before any timing starts, so lookup time never counts as latency.
  auto resolving = probe.pool->run([host, port] { return first_address(host, port); });
  auto resolved = co_await std::move(resolving);
  // The outer check covers the pool run, the inner one whether an address was found.
  if (!resolved || !*resolved) co_return out;
  const tcp::endpoint ep = **resolved;

  std::optional<core::Clock::Duration> best;
  for (int i = 0; i < kProbeAttempts; ++i) {
    const auto start = probe.clock->now();
    auto connecting = core::with_timeout(*probe.clock, kProbeConnectLimit, connect_once(ep));
    auto connected = co_await std::move(connecting);
    // A timed-out or failed attempt adds no time; one good connect is enough for a latency.
    if (!connected || !*connected) continue;
    auto took = probe.clock->now() - start;
    if (took < core::Clock::Duration::zero()) took = core::Clock::Duration::zero();
    if (!best || took < *best) best = took;
  }
  if (best) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*best).count();
    // Rounded down to whole milliseconds but never below 1: 27.9 ms is reported as 27, and 0.4 ms
    // as 1.
    out.latency_ms = static_cast<std::uint32_t>(std::max<std::int64_t>(1, ms));
  }
  co_return out;
}

asio::awaitable<void> probe_nodes_task(AccountTaskContext ctx, ProbeContext probe, std::vector<records::Node> nodes) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<core::JoinHandle<NodeLatency>> running;
  running.reserve(nodes.size());
  // Every probe starts before any result is awaited.
  for (auto& n : nodes) running.push_back(core::spawn(ex, probe_node(probe, std::move(n))));
  std::vector<NodeLatency> results;
  results.reserve(running.size());
  // Joining in spawn order keeps the results in node order, whichever probe finishes first.
  for (auto& handle : running) {
    auto joining = handle.join();
    auto r = co_await std::move(joining);
    if (r) results.push_back(std::move(*r));  // a probe that ended abnormally has no entry
  }
  finish_task(ctx, event::LatenciesMeasured{std::move(results)});
}

}  // namespace qel::gui

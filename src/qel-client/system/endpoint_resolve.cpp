/*
 * Turns a host and port into socket addresses, with the addresses remembered for the name as the
 * fallback. On a failure or an empty answer resolve_endpoint goes on to resolve_remembered, which
 * looks the name up again under kRememberedLookupLimit and reads the memory if that lookup fails.
 * Lookups run on the threads of LookupThreads, reads and writes of the memory on the worker pool,
 * and an error from the memory does not fail a resolution.
 */
#include "qel-platform/coro_warnings.hpp"
#include "qel-client/system/endpoint_resolve.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "qel-core/async/sleep.hpp"
#include "qel-observe/log.hpp"
#include "qel-observe/targets.hpp"

namespace qel::client {

namespace asio = boost::asio;

namespace {


// The bytes are copied into a struct of the family's own type before they are read, which avoids
// aliasing and alignment trouble with the generic pointer. The port goes from network to host
// order; a family other than IPv4 and IPv6 gives nothing.
std::optional<SocketAddr> socket_addr_of(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof in);
    auto ip = IpAddr::from_bytes(std::span(reinterpret_cast<const std::uint8_t*>(&in.sin_addr), 4));
    return SocketAddr{*ip, ntohs(in.sin_port), 0};
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    auto ip = IpAddr::from_bytes(std::span(reinterpret_cast<const std::uint8_t*>(&in6.sin6_addr), 16));
    return SocketAddr{*ip, ntohs(in6.sin6_port), in6.sin6_scope_id};
  }
  return std::nullopt;
}

asio::awaitable<Result<std::vector<SocketAddr>>> lookup(const ResolveContext& ctx, std::string host,
                                                        std::uint16_t port) {
  auto pending = ctx.lookups->lookup(ctx.resolver, std::move(host), port);
  co_return co_await std::move(pending);
}

// Failures of the memory and of its worker are the caller's to ignore.
asio::awaitable<void> remember(const ResolveContext& ctx, std::string host, std::vector<IpAddr> addresses) {
  if (!ctx.memory) co_return;
  // The job holds its own share of the memory and its own host and addresses, so a worker can run
  // it without touching this coroutine's frame.
  auto pending = ctx.pool->run([memory = ctx.memory, host = std::move(host), addresses = std::move(addresses)] {
    return memory->keep_name_addresses(host, addresses);
  });
  (void)co_await std::move(pending);
}

asio::awaitable<std::vector<IpAddr>> remembered(const ResolveContext& ctx, std::string host) {
  if (!ctx.memory) co_return std::vector<IpAddr>{};
  auto pending = ctx.pool->run([memory = ctx.memory, host = std::move(host)] { return memory->kept_addresses(host); });
  auto kept = co_await std::move(pending);
  if (!kept) co_return std::vector<IpAddr>{};
  co_return std::move(*kept);
}

}  // namespace

std::string resolution_text(const Endpoint& endpoint) {
  // The brackets keep the port apart from an IPv6 address: fd00::1 with port 443 gives
  // [fd00::1]:443.
  if (endpoint.host.find(':') != std::string::npos) return fmt::format("[{}]:{}", endpoint.host, endpoint.port);
  return fmt::format("{}:{}", endpoint.host, endpoint.port);
}

Result<std::vector<SocketAddr>> SystemResolver::resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With one socket type set, getaddrinfo does not list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  // errno holds the cause only for EAI_SYSTEM; the other codes have texts of their own.
  if (rc != 0)
    return fail(fmt::format("failed to look up address information: {}",
                            rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)));
  std::vector<SocketAddr> out;
  for (auto* ai = found; ai; ai = ai->ai_next)
    if (auto sa = socket_addr_of(ai->ai_addr)) out.push_back(*sa);
  ::freeaddrinfo(found);
  return out;
}

asio::awaitable<Result<SocketAddr>> resolve_endpoint(ResolveContext ctx, Endpoint endpoint, bool keep) {
  std::string text = resolution_text(endpoint);
  auto pending = lookup(ctx, endpoint.host, endpoint.port);
  auto answer = co_await std::move(pending);
  Error error;
  if (answer && !answer->empty()) {
    SocketAddr first = answer->front();
    if (keep) {
      // Just the address handed out is kept, in place of the earlier list: an answer of A and B
      // leaves A alone in the memory.
      auto keeping = remember(ctx, endpoint.host, {first.ip});
      co_await std::move(keeping);
    }
    co_return first;
  }
  if (!answer) {
    error = std::move(answer.error()).context("resolving " + text);
  } else {
    error = Error(text + " has no address");
  }
  // This looks the name up a second time, and with keep false a late answer is used but not
  // remembered. When it finds nothing either, the caller gets the error of the first lookup.
  auto fallback = resolve_remembered(ctx, endpoint.host, endpoint.port, false);
  auto others = co_await std::move(fallback);
  if (!others.empty()) co_return others.front();
  co_return std::unexpected(std::move(error));
}

asio::awaitable<std::vector<SocketAddr>> resolve_remembered(ResolveContext ctx, std::string host, std::uint16_t port,
                                                            bool keep) {
  if (auto literal = IpAddr::parse(host)) co_return std::vector<SocketAddr>{SocketAddr{*literal, port, 0}};

  auto limited = core::with_timeout(*ctx.clock, kRememberedLookupLimit, lookup(ctx, host, port));
  auto answer = co_await std::move(limited);
  // The outer value is missing when the time limit passed, the inner one when the lookup itself
  // failed; both cases go on to the memory.
  if (answer && *answer) {
    std::vector<SocketAddr> found = std::move(**answer);
    if (keep && !found.empty()) {
      std::vector<IpAddr> ips;
      for (const auto& a : found) ips.push_back(a.ip);
      auto keeping = remember(ctx, host, std::move(ips));
      co_await std::move(keeping);
    }
    co_return found;
  }

  auto reading = remembered(ctx, host);
  auto kept = co_await std::move(reading);
  std::vector<SocketAddr> out;
  if (kept.empty()) co_return out;
  observe::log_info(observe::kSystemTarget, {observe::Field{"host", host}},
                    "the name does not resolve; using the addresses remembered for it");
  // The memory holds bare addresses, so the port comes from the caller and the scope id is 0.
  for (const auto& ip : kept) out.push_back(SocketAddr{ip, port, 0});
  co_return out;
}

}  // namespace qel::client

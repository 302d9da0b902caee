/*
 * Builds a tunnel in fixed steps, each relying on the one before: a checked name, a connected and
 * handshaken stream, the exported binding, an accepted CONNECT, and finally the tunnel stream over
 * it. Work that waits on the network goes through within, which adds an outer empty optional for
 * "too late" around the step's own Result. Callers therefore test two layers, first the time limit
 * and then the error.
 */
#include "qel-transport/tls/tls_connect.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "qel-core/async/sleep.hpp"
#include "qel-core/async/task.hpp"
#include "qel-transport/tls/http1_connect.hpp"
#include "qel-transport/tls/http2_connect.hpp"
#include "qel-transport/tls/tls_stream.hpp"
#include "qel-transport/tls/tunnel_stream.hpp"

namespace qel::transport {
namespace asio = boost::asio;

std::string tunnel_authority(std::string_view host, std::uint16_t port) {
  // The brackets keep the address's colons apart from the port's: "2001:db8::1" with 443 becomes
  // "[2001:db8::1]:443". A name or an IPv4 address goes in unchanged.
  if (auto ip = IpAddr::parse(host); ip && ip->is_v6()) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

namespace {

// The config is held by reference across both waits, so it must outlive the coroutine. The stream
// belongs to the coroutine's frame until it is returned, so a failed handshake destroys it.
asio::awaitable<Result<std::unique_ptr<TlsStream>>> tcp_and_handshake(asio::any_io_executor ex, SocketAddr endpoint,
                                                                    const TlsClientConfig& config,
                                                                    std::string server_name) {
  auto stream = co_await TlsStream::connect_tcp(ex, endpoint);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  auto hs = co_await (*stream)->handshake(config, server_name);
  if (!hs) co_return std::unexpected(std::move(hs.error()));
  co_return std::move(*stream);
}

// The awaitable's value, or nothing once `limit` has passed; a limit too far
// away to be a deadline (beyond ten years) is no limit.
template <class T>
asio::awaitable<std::optional<T>> within(core::Clock& clock, std::chrono::milliseconds limit, asio::awaitable<T> aw) {
  if (limit > std::chrono::hours(24 * 365 * 10)) co_return co_await std::move(aw);
  co_return co_await core::with_timeout(clock, limit, std::move(aw));
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<Tunnel>>> connect_tls(SocketAddr endpoint, const TlsSettings& settings,
                                                           std::string server_name) {
  // The clock and the client config are dereferenced without a null test, so both must be set. The
  // settings are read again after each wait and must stay alive until the tunnel is returned.
  core::Clock& clock = *settings.clock;
  // 1. The server identity.
  auto name_ok = check_server_name(server_name);
  if (!name_ok) co_return std::unexpected(std::move(name_ok.error()));

  // The tunnel's strand: the connection's tasks and the stream tasks share it.
  asio::any_io_executor strand = core::strand_for(co_await asio::this_coro::executor);

  // 2. TCP and TLS under one limit.
  auto first = tcp_and_handshake(strand, endpoint, *settings.client_config, server_name);
  auto connected = co_await within(clock, settings.handshake_timeout, std::move(first));
  if (!connected) co_return fail(TransportError::connect("handshake timed out"));
  if (!*connected) co_return fail(TransportError::connect(connected->error().display()));
  std::shared_ptr<TlsStream> tls = std::move(**connected);

  // 3. Only TLS 1.3.
  if (!tls->tls13()) co_return fail(TransportError::connect("server did not negotiate TLS 1.3"));

  // 4. The channel binding.
  auto binding = export_channel_binding(tls->session());
  if (!binding) co_return std::unexpected(std::move(binding.error()));

  // 5, 6. The CONNECT form by ALPN, under a fresh limit.
  std::string authority = tunnel_authority(server_name, endpoint.port);
  std::string alpn = tls->alpn();
  Result<std::shared_ptr<ByteStream>> opened;
  // The match is exact, and alpn() is empty when nothing was negotiated, so that case ends in the
  // last branch. Each CONNECT gets the full handshake limit again: with 10 seconds configured, the
  // two timed steps may take 20 together.
  if (alpn == "h2") {
    auto open = open_http2_tunnel(strand, tls, authority);
    auto r = co_await within(clock, settings.handshake_timeout, std::move(open));
    if (!r) co_return fail(TransportError::connect("HTTP/2 CONNECT timed out"));
    if (!*r) co_return fail(TransportError::connect(fmt::format("HTTP/2 CONNECT failed: {}", r->error().display())));
    opened = std::move(*r);
  } else if (alpn == "http/1.1") {
    auto open = http1_connect(tls, authority);
    auto r = co_await within(clock, settings.handshake_timeout, std::move(open));
    if (!r) co_return fail(TransportError::connect("HTTP CONNECT timed out"));
    if (!*r) co_return fail(TransportError::connect(fmt::format("HTTP CONNECT failed: {}", r->error().display())));
    opened = std::move(*r);
  } else {
    co_return fail(TransportError::connect("server did not negotiate an HTTP tunnel protocol"));
  }

  // 7. The tunnel stream.
  co_return start_tunnel_stream(strand, std::move(*opened), endpoint, *binding, settings.idle_timeout, clock);
}

}  // namespace qel::transport

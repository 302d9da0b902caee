#pragma once
// Opens a tunnel over TCP, TLS 1.3 and an HTTP CONNECT: TCP connect and
// handshake under one time limit, the version check, the channel binding,
// the CONNECT form chosen by ALPN under a second limit, then the tunnel
// stream. Nothing is left behind on failure or when dropped.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qel-core/ip.hpp"
#include "qel-transport/connector.hpp"
#include "qel-transport/tunnel.hpp"

namespace qel::transport {

// "host:port"; an IPv6 literal host in square brackets.
std::string tunnel_authority(std::string_view host, std::uint16_t port);

boost::asio::awaitable<Result<std::shared_ptr<Tunnel>>> connect_tls(SocketAddr endpoint, const TlsSettings& settings,
                                                                  std::string server_name);

}  // namespace qel::transport

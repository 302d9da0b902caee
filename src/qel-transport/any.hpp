#pragma once
// The one way a tunnel to a node is opened: QUIC only, TLS over TCP only,
// or both raced with a head start for the transport that the endpoint
// memory favours (TLS first for 600 s after QUIC failed at that address).

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "qel-core/async/clock.hpp"
#include "qel-core/ip.hpp"
#include "qel-transport/connector.hpp"
#include "qel-transport/tunnel.hpp"

namespace qel::transport {

inline constexpr std::chrono::seconds kUdpFailureMemory{600};

boost::asio::awaitable<Result<std::shared_ptr<Tunnel>>> connect_any(SocketAddr endpoint, const Connector& connector,
                                                                    std::string server_name);

// The process-wide endpoint memory: whether UDP to this address failed
// within the last 600 s, and the record of an outcome.
bool udp_blocked_recently(const SocketAddr& endpoint, core::Clock& clock = core::system_clock());
void remember_udp_outcome(const SocketAddr& endpoint, bool udp_failed, core::Clock& clock = core::system_clock());

// Connect "{first}; {second}" of the two display texts.
TransportError combine_attempt_errors(const Error& first, const Error& second);

}  // namespace qel::transport

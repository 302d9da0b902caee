#pragma once
// Turns the byte stream behind a CONNECT into the TLS kind of a Tunnel: a
// writer task and a reader task on the tunnel's strand, the four queues
// between them and the tunnel, and the two control callables.

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "qel-core/async/clock.hpp"
#include "qel-core/ip.hpp"
#include "qel-transport/tls/byte_stream.hpp"
#include "qel-transport/tunnel.hpp"

namespace qel::transport {

// Datagrams that waited longer than this in datagram_out are dropped.
inline constexpr std::chrono::milliseconds kStaleDatagramAge{300};
// Longest the writer spends on its last flush and shutdown.
inline constexpr std::chrono::seconds kWriterCloseGrace{2};

// Never fails, never waits. An idle time-out of 0 means no idle limit.
std::shared_ptr<Tunnel> start_tunnel_stream(boost::asio::any_io_executor ex, std::shared_ptr<ByteStream> stream,
                                            SocketAddr peer, ChannelBinding binding,
                                            std::chrono::milliseconds idle_timeout,
                                            core::Clock& clock = core::system_clock());

}  // namespace qel::transport

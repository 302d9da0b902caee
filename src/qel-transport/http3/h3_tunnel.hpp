#pragma once
// Turns an established QUIC connection into the HTTP/3 parts of a tunnel:
// the extended CONNECT to "/.well-known/qel/v1" with :protocol "qel", the
// control channel over DATA frames on that stream, and the detached driver
// that keeps the HTTP/3 connection's own streams served.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "qel-core/async/clock.hpp"
#include "qel-transport/quic/quic_connection.hpp"
#include "qel-transport/tunnel.hpp"

namespace qel::transport::http3 {

inline constexpr std::chrono::seconds kConnectResponseTimeout{5};
inline constexpr std::chrono::milliseconds kCloseReasonWait{50};
inline constexpr std::size_t kReceiveStep = 4096;
inline constexpr std::string_view kTunnelPath = "/.well-known/qel/v1";
inline constexpr std::string_view kTunnelProtocol = "qel";

struct Http3Parts {
  ControlChannel control;
  std::uint64_t stream_id = 0;
};

// Returns at once after the request went out; the response is read by the
// first receive.
asio::awaitable<Result<Http3Parts>> open_http3_tunnel(std::string server_name,
                                                      std::shared_ptr<quic::QuicConnection> connection,
                                                      core::Clock& clock = core::system_clock());

// The connection's close mapped to a transport error, waiting up to 50 ms
// for a close that is on its way.
asio::awaitable<std::optional<TransportError>> http3_connection_error(std::shared_ptr<quic::QuicConnection> connection,
                                                                      core::Clock& clock);

// The close of a QUIC connection as a transport error.
TransportError map_quic_error(const quic::CloseInfo& info);

}  // namespace qel::transport::http3

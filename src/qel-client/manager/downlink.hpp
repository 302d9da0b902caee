#pragma once
// The downlink: datagrams of one tunnel to the tunnel adapter. Decodes the
// data frames, rebuilds a lost packet from FEC parity where it can, checks
// each packet's source and writes it to the adapter.

#include <array>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "qel-client/manager/session.hpp"
#include "qel-core/bytes.hpp"
#include "qel-core/fec.hpp"
#include "qel-core/frame.hpp"
#include "qel-observe/metric_registry.hpp"
#include "qel-transport/errors.hpp"
#include "qel-transport/tunnel.hpp"

namespace qel::client {

// Tunnel to adapter until the tunnel's datagrams end; the error that ended
// them. Aborted by its owner. The first form counts into the process-wide
// metrics.
boost::asio::awaitable<transport::TransportError> downlink_task(std::shared_ptr<SessionRecord> session,
                                                                std::shared_ptr<transport::Tunnel> tunnel);
boost::asio::awaitable<transport::TransportError> downlink_task(std::shared_ptr<SessionRecord> session,
                                                                std::shared_ptr<transport::Tunnel> tunnel,
                                                                const observe::MetricRegistry& metrics);

// The packets one datagram yields: a rebuilt one first, then the received
// one. Views into the datagram or the decoder; valid until its next call.
struct DecodedDatagram {
  std::array<core::DecodedPacket, 2> packets{};
  std::size_t count = 0;
  bool invalid = false;    // the frame did not decode
  bool recovered = false;  // packets[0] was rebuilt from parity

  std::span<const core::DecodedPacket> list() const { return std::span(packets).first(count); }
};

// Frame decoding and FEC rebuilding of one tunnel.
class DownlinkDecoder {
 public:
  DecodedDatagram decode(ByteView datagram);
  const core::FecWindow& window() const { return window_; }

 private:
  core::FecWindow window_;
};

}  // namespace qel::client

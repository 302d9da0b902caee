#pragma once
// A TLS-kind tunnel whose stream side is held by the caller: no socket and
// no TLS, its rings filled and drained by hand. A benchmark drains them as
// the stream writer would; a test that never drains the outgoing ring has a
// connection whose path went dark (its queue fills and stays full).
// Header-only, so that the benchmarks use it without the test libraries.

#include <memory>
#include <optional>

#include "qel-core/async/clock.hpp"
#include "qel-core/async/queue.hpp"
#include "qel-transport/tls/tls_tunnel.hpp"

namespace qel::test {

struct QueueTunnel {
  explicit QueueTunnel(core::Clock& clock) {
    auto state = std::make_shared<transport::TlsTunnelState>(clock);
    auto [ctl_tx, ctl_rx] = core::make_queue<transport::OutgoingItem>(transport::kControlOutCapacity);
    auto [out_tx, out_rx] = transport::make_datagram_ring(transport::kDatagramOutCapacity);
    auto [in_tx, in_rx] = transport::make_datagram_ring(transport::kDatagramInCapacity);
    control_rx.emplace(std::move(ctl_rx));
    outgoing.emplace(std::move(out_rx));
    incoming.emplace(std::move(in_tx));
    tunnel = std::make_shared<transport::TlsTunnel>(
        SocketAddr{IpAddr::v4(127, 0, 0, 1), 443, 0}, state, transport::WriterInlet(std::move(ctl_tx), state),
        transport::DatagramInlet(std::move(out_tx), state), std::move(in_rx), transport::ChannelBinding{});
  }
  std::shared_ptr<transport::Tunnel> tunnel;
  std::optional<core::QueueReceiver<transport::OutgoingItem>> control_rx;
  std::optional<transport::DatagramRingEnd> outgoing;
  std::optional<transport::DatagramRingEnd> incoming;
};

}  // namespace qel::test

#include "qel-platform/coro_warnings.hpp"

#include "qel-client/manager/downlink.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qel::client {
namespace {

namespace asio = boost::asio;
using observe::DropReason;

// Datagrams handled back to back before the task lets others run: a full
// incoming queue answers every receive at once.
constexpr unsigned kYieldEvery = 1024;

// A rebuilt packet passes the same IP checks as a received one, and is cut
// to the length its header states; one that fails is dropped unseen.
bool add_rebuilt(DecodedDatagram& out, const std::optional<core::FecRebuilt>& rebuilt) {
  if (!rebuilt) return false;
  auto packet = core::decode_ip_packet(rebuilt->packet);
  if (!packet) return false;
  out.packets[out.count++] = *packet;
  out.recovered = true;
  return true;
}

}  // namespace

DecodedDatagram DownlinkDecoder::decode(ByteView datagram) {
  DecodedDatagram out;
  const std::uint8_t kind = datagram.empty() ? core::kFrameKindData : datagram[0] & core::kFrameKindMask;
  switch (kind) {
    case core::kFrameKindFecData: {
      auto frame = core::decode_fec_data_frame(datagram);
      if (!frame) {
        out.invalid = true;
        break;
      }
      add_rebuilt(out, window_.on_data(frame->group, frame->index, frame->packet.packet));
      out.packets[out.count++] = frame->packet;
      break;
    }
    case core::kFrameKindFecParity: {
      if (datagram.size() < 3) {
        out.invalid = true;
        break;
      }
      add_rebuilt(out, window_.on_parity(datagram[1], datagram[2], datagram.subspan(3)));
      break;
    }
    default: {
      auto packet = core::decode_data_frame(datagram);
      if (!packet) {
        out.invalid = true;
        break;
      }
      out.packets[out.count++] = *packet;
    }
  }
  return out;
}

asio::awaitable<transport::TransportError> downlink_task(std::shared_ptr<SessionRecord> session,
                                                         std::shared_ptr<transport::Tunnel> tunnel) {
  auto run = downlink_task(std::move(session), std::move(tunnel), observe::metrics());
  co_return co_await std::move(run);
}

asio::awaitable<transport::TransportError> downlink_task(std::shared_ptr<SessionRecord> session,
                                                         std::shared_ptr<transport::Tunnel> tunnel,
                                                         const observe::MetricRegistry& m) {
  auto& adapter = *session->adapter;
  const core::RouteSet& allowed = session->allowed_set;
  DownlinkDecoder decoder;
  for (unsigned run = 1;; ++run) {
    if (run % kYieldEvery == 0) {
      auto pass = asio::post(asio::use_awaitable);
      co_await std::move(pass);
    }
    auto receive = tunnel->recv_datagram();
    auto datagram = co_await std::move(receive);
    if (!datagram) {
      if (const auto* te = transport::transport_error(datagram.error())) co_return *te;
      co_return transport::TransportError::connection_lost(datagram.error().display());
    }
    const auto decoded = decoder.decode(*datagram);
    if (decoded.invalid) {
      m.tunnel_drop(DropReason::Invalid).inc();
      tunnel->recycle_datagram(std::move(*datagram));
      continue;
    }
    if (decoded.recovered) m.fec_recovered_total.inc();
    for (const auto& packet : decoded.list()) {
      if (!allowed.contains(packet.source)) {
        m.tunnel_drop(DropReason::Spoofed).inc();
        continue;
      }
      m.tunnel_rx_packets_total.inc();
      m.tunnel_rx_bytes_total.inc_by(packet.length);
      // Awaited before the next packet, which keeps this tunnel's order.
      auto write = adapter.send(packet.packet);
      auto written = co_await std::move(write);
      if (written) m.tun_write_packets_total.inc();
      else m.tunnel_drop(DropReason::TunError).inc();
    }
    // The packets above pointed into it; the transport reuses the buffer.
    tunnel->recycle_datagram(std::move(*datagram));
  }
}

}  // namespace qel::client

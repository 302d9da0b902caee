#include "qel-platform/coro_warnings.hpp"

#include "qel-client/manager/downlink.hpp"

#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qel::client {
namespace {

namespace asio = boost::asio;
using observe::DropReason;

// Datagrams handled back to back before the task lets others run: a full
// incoming queue answers every receive at once.
constexpr unsigned kYieldEvery = 1024;
// Datagrams taken per wake-up at most.
constexpr std::size_t kBurst = 64;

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
  // One wake-up takes the datagram it waited for and those queued behind
  // it, and writes their packets as one batch: the adapter joins a flow's
  // in-order TCP segments into one large write. The buffers are kept until
  // the batch is written, then handed back.
  std::vector<Bytes> held;
  held.reserve(kBurst);
  std::vector<ByteView> batch;
  batch.reserve(kBurst * 2);
  auto write_batch = [&]() -> asio::awaitable<void> {
    if (batch.empty()) co_return;
    auto write = adapter.send_batch(batch);
    const std::size_t written = co_await std::move(write);
    m.tun_write_packets_total.inc_by(written);
    if (written < batch.size()) m.tunnel_drop(DropReason::TunError).inc_by(batch.size() - written);
    batch.clear();
  };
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
    held.push_back(std::move(*datagram));
    while (held.size() < kBurst) {
      auto more = tunnel->try_recv_datagram();
      if (!more) break;
      held.push_back(std::move(*more));
    }
    for (const auto& d : held) {
      const auto decoded = decoder.decode(d);
      if (decoded.invalid) {
        m.tunnel_drop(DropReason::Invalid).inc();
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
        batch.push_back(packet.packet);
      }
      // A rebuilt packet lives in the FEC window only until the next
      // datagram is decoded: write what is batched before going on.
      if (decoded.recovered) {
        auto early = write_batch();
        co_await std::move(early);
      }
    }
    auto flushed = write_batch();
    co_await std::move(flushed);
    // The packets written pointed into these; the transport reuses them.
    for (auto& d : held) tunnel->recycle_datagram(std::move(d));
    held.clear();
  }
}

}  // namespace qel::client

/*
 * Datagrams enter through the hooks, pass a decoder that turns them into IP packets, and go to the
 * packet sink. Each TLS connection has its own decoder, because FEC groups belong to one tunnel,
 * while QUIC has a single decoder that is replaced on each new connection. The established hooks
 * choose which face packets for the client take, and the last one to run wins. One mutex covers
 * the decoders, the target and the face.
 */
#include "test_node/forwarding.hpp"

#include "qel-core/frame.hpp"
#include "test_node/quic_face.hpp"

namespace qel::testnode {

namespace {
void add(DatagramDecoder::Counts& to, const DatagramDecoder::Counts& c) {
  to.plain += c.plain;
  to.padded += c.padded;
  to.fec_data += c.fec_data;
  to.parity += c.parity;
  to.rebuilt += c.rebuilt;
  to.invalid += c.invalid;
}
Bytes copy(ByteView v) { return Bytes(v.begin(), v.end()); }
}  // namespace

std::vector<Bytes> DatagramDecoder::decode(ByteView datagram) {
  std::vector<Bytes> out;
  if (datagram.empty()) {
    ++counts_.invalid;
    return out;
  }
  switch (datagram[0] & core::kFrameKindMask) {
    case core::kFrameKindData: {
      auto frame = core::decode_data_frame(datagram);
      if (!frame) break;
      ++counts_.plain;
      if (datagram[0] & core::kFramePadded) ++counts_.padded;
      out.push_back(copy(frame->packet));
      return out;
    }
    case core::kFrameKindFecData: {
      auto frame = core::decode_fec_data_frame(datagram);
      if (!frame) break;
      ++counts_.fec_data;
      // The arrived packet goes out before one it may help rebuild.
      out.push_back(copy(frame->packet.packet));
      // The window wants the packet bytes as the sender XORed them.
      if (auto rebuilt = window_.on_data(frame->group, frame->index, frame->packet.packet)) {
        // Rebuilt bytes are computed, not received, so they must parse as an IP packet; a failure
        // drops them without raising any count.
        if (core::decode_ip_packet(rebuilt->packet)) {
          ++counts_.rebuilt;
          out.push_back(copy(rebuilt->packet));
        }
      }
      return out;
    }
    case core::kFrameKindFecParity: {
      auto frame = core::decode_fec_parity_frame(datagram);
      if (!frame) break;
      ++counts_.parity;
      // Parity carries no packet of its own: the result stays empty unless the window can complete
      // the group.
      if (auto rebuilt = window_.on_parity(frame->group, frame->count, frame->parity)) {
        if (core::decode_ip_packet(rebuilt->packet)) {
          ++counts_.rebuilt;
          out.push_back(copy(rebuilt->packet));
        }
      }
      return out;
    }
    default:
      break;
  }
  // Reached by unknown kinds and by frames their decoder rejected, since those cases break instead
  // of returning.
  ++counts_.invalid;
  return out;
}

Bytes plain_data_frame(ByteView packet) {
  Bytes buffer = core::make_send_buffer(packet);
  const ByteView frame = core::encode_data_frame(buffer, 0);
  return copy(frame);
}

DatagramHook Forwarder::tls_datagram_hook() {
  return [this](ConnectionHandle connection, Bytes datagram) {
    std::lock_guard lock(mu_);
    // The first datagram of a connection creates its decoder, so one that arrives before the
    // established hook still counts.
    deliver(tls_decoders_[connection.index()], datagram);
    // The sink and this callback run with mu_ held, so neither may call a member that locks it.
    if (after_tls_) after_tls_();
  };
}

EstablishedHook Forwarder::tls_established_hook() {
  return [this](ConnectionHandle connection) {
    std::lock_guard lock(mu_);
    // Older connections are gone or about to be: keep their counts only.
    for (auto it = tls_decoders_.begin(); it != tls_decoders_.end();) {
      if (it->first == connection.index()) {
        ++it;
        continue;
      }
      // With decoders 0 and 1 when connection 1 is established, the counts of 0 move to retired_
      // and its decoder goes, so counts() adds them once.
      add(retired_, it->second.counts());
      it = tls_decoders_.erase(it);
    }
    // Set together with face_ under the lock, which lets the senders dereference the target
    // whenever face_ is Tls.
    tls_target_ = connection;
    face_ = Face::Tls;
  };
}

std::function<void(Bytes)> Forwarder::quic_datagram_hook() {
  return [this](Bytes datagram) {
    std::lock_guard lock(mu_);
    deliver(quic_decoder_, datagram);
  };
}

std::function<void()> Forwarder::quic_established_hook() {
  return [this] {
    std::lock_guard lock(mu_);
    // Saved before the reset, which also empties the FEC window so that groups of two connections
    // cannot mix.
    add(retired_, quic_decoder_.counts());
    quic_decoder_ = DatagramDecoder{};
    face_ = Face::Quic;
  };
}

// Unlocked: the hook may hand frames to the client, which takes the lock,
// and it is set once, at construction.
std::function<void()> Forwarder::quic_receive_batch_hook() {
  return [this] {
    if (after_quic_) after_quic_();
  };
}

void Forwarder::attach_quic(QuicFace* face) {
  std::lock_guard lock(mu_);
  // Not owned: the face must outlive its use here. While this is null, sends on the QUIC face
  // return false.
  quic_ = face;
}

void Forwarder::deliver(DatagramDecoder& decoder, ByteView datagram) {
  for (auto& packet : decoder.decode(datagram)) to_tun_(std::move(packet));
}

bool Forwarder::to_client(ByteView packet) {
  // Built before the lock is taken, so that copying does not hold up the hooks.
  Bytes frame = plain_data_frame(packet);
  std::lock_guard lock(mu_);
  switch (face_) {
    case Face::Tls:
      tls_target_->send_datagram(std::move(frame));
      return true;
    case Face::Quic:
      if (!quic_) return false;
      quic_->send_datagram(std::move(frame));
      return true;
    case Face::None:
      break;
  }
  return false;
}

bool Forwarder::frames_to_client(std::vector<Bytes> frames) {
  std::lock_guard lock(mu_);
  switch (face_) {
    case Face::Tls:
      tls_target_->send_datagrams(std::move(frames));
      return true;
    case Face::Quic:
      if (!quic_) return false;
      quic_->send_datagrams(std::move(frames));
      return true;
    case Face::None:
      break;
  }
  return false;
}

Forwarder::Face Forwarder::current_face() const {
  std::lock_guard lock(mu_);
  return face_;
}

DatagramDecoder::Counts Forwarder::counts() const {
  std::lock_guard lock(mu_);
  DatagramDecoder::Counts total = retired_;
  for (const auto& [index, decoder] : tls_decoders_) add(total, decoder.counts());
  add(total, quic_decoder_.counts());
  return total;
}

}  // namespace qel::testnode

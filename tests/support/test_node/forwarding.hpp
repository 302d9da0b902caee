#pragma once
// Forwarding instead of echo: tunnel datagrams from a client become IP
// packets for the node's own TUN device, and packets read from that device
// go back to the client as plain data frames on the latest established
// connection of either face.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "qel-core/bytes.hpp"
#include "qel-core/fec.hpp"
#include "test_node/test_node.hpp"

namespace qel::testnode {

class QuicFace;

// One client tunnel's datagrams in, its IP packets out: plain and padded
// data frames, FEC data frames, and parity frames that rebuild a lost one.
class DatagramDecoder {
 public:
  struct Counts {
    std::uint64_t plain = 0;
    std::uint64_t padded = 0;  // of the plain ones
    std::uint64_t fec_data = 0;
    std::uint64_t parity = 0;
    std::uint64_t rebuilt = 0;
    std::uint64_t invalid = 0;
    friend bool operator==(const Counts&, const Counts&) = default;
  };

  // The IP packets the datagram carries or completes (none, one, or a
  // data packet and the one its arrival rebuilt).
  std::vector<Bytes> decode(ByteView datagram);
  const Counts& counts() const { return counts_; }

 private:
  core::FecWindow window_;
  Counts counts_;
};

// A kind-0 frame (unpadded) holding the packet.
Bytes plain_data_frame(ByteView packet);

// Thread-safe: the faces call it from their threads, the TUN reader from its
// own. The packet sink runs on the calling face's thread.
class Forwarder {
 public:
  using PacketSink = std::function<void(Bytes packet)>;
  // When set, the sink's gathered packets may go out: after each TLS
  // datagram, and after each receive batch of the QUIC face.
  explicit Forwarder(PacketSink to_tun, std::function<void()> after_tls_datagram = {},
                     std::function<void()> after_quic_batch = {})
      : to_tun_(std::move(to_tun)),
        after_tls_(std::move(after_tls_datagram)),
        after_quic_(std::move(after_quic_batch)) {}

  // Hooks for the TLS face's Config.
  DatagramHook tls_datagram_hook();
  EstablishedHook tls_established_hook();
  // The QUIC face: set its on_datagram / on_established to these, then
  // attach the face once it runs.
  std::function<void(Bytes)> quic_datagram_hook();
  std::function<void()> quic_established_hook();
  std::function<void()> quic_receive_batch_hook();
  void attach_quic(QuicFace* face);

  // A packet from the TUN device to the current client; false when no
  // connection is established yet.
  bool to_client(ByteView packet);
  // Data frames (plain_data_frame) to the current client in one hand-off to
  // its face; false when no connection is established yet.
  bool frames_to_client(std::vector<Bytes> frames);

  enum class Face { None, Tls, Quic };
  Face current_face() const;
  // Summed over every connection so far.
  DatagramDecoder::Counts counts() const;

 private:
  void deliver(DatagramDecoder& decoder, ByteView datagram);

  PacketSink to_tun_;
  std::function<void()> after_tls_;
  std::function<void()> after_quic_;
  mutable std::mutex mu_;
  std::map<std::size_t, DatagramDecoder> tls_decoders_;
  DatagramDecoder quic_decoder_;
  DatagramDecoder::Counts retired_;  // decoders replaced by newer connections
  QuicFace* quic_ = nullptr;
  std::optional<ConnectionHandle> tls_target_;
  Face face_ = Face::None;
};

}  // namespace qel::testnode

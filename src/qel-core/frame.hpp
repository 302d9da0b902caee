#pragma once
// Kind-0 data frames: one IP packet per datagram, optionally padded with
// zeros so that packet sizes tell an observer less.
//
// Send buffer convention: the uplink reads each packet into a growable
// buffer after kSendHeadroom reserved bytes, so that any frame header (1 or
// 3 bytes) is completed in place without copying the packet.

#include <cstddef>
#include <cstdint>
#include <expected>

#include "qel-core/bytes.hpp"
#include "qel-core/ip.hpp"
#include "qel-core/packet.hpp"

namespace qel::core {

inline constexpr std::size_t kSendHeadroom = 3;

inline constexpr std::uint8_t kFrameKindMask = 0x0F;
inline constexpr std::uint8_t kFramePadded = 0x80;
inline constexpr std::uint8_t kFrameKindData = 0;
inline constexpr std::uint8_t kFrameKindFecData = 1;
inline constexpr std::uint8_t kFrameKindFecParity = 2;

// A received IP packet, checked and cut to the length its header declares.
// `packet` points into the frame it was decoded from.
struct DecodedPacket {
  ByteView packet;
  std::size_t length = 0;
  bool is_ipv6 = false;
  IpAddr source;
  IpAddr destination;
};

// A send buffer holding `packet` after the reserved head bytes.
Bytes make_send_buffer(ByteView packet);

// Completes the frame in place and returns it (a view into `buffer`). With
// padding > 0 and a packet shorter than 65536 bytes the padded form is
// written and `padding` zeros are appended; otherwise the unpadded form.
// A buffer without its head bytes gives an empty view.
ByteView encode_data_frame(Bytes& buffer, std::size_t padding);

std::expected<DecodedPacket, FrameError> decode_data_frame(ByteView frame);

// The IP checks every data frame kind applies to its packet bytes.
std::expected<DecodedPacket, FrameError> decode_ip_packet(ByteView bytes);

}  // namespace qel::core

/*
 * Builds kind-0 frames in place around a packet and takes them apart without copying.
 * make_send_buffer leaves room ahead of the packet and encode_data_frame writes the header there.
 * decode_data_frame strips header and padding, then decode_ip_packet checks the rest and cuts it
 * to its IP length.
 */
#include "qel-core/frame.hpp"

#include <cstring>

namespace qel::core {

Bytes make_send_buffer(ByteView packet) {
  Bytes b(kSendHeadroom + packet.size(), 0);
  if (!packet.empty()) std::memcpy(b.data() + kSendHeadroom, packet.data(), packet.size());
  return b;
}

ByteView encode_data_frame(Bytes& buffer, std::size_t padding) {
  if (buffer.size() < kSendHeadroom) return {};
  std::size_t n = buffer.size() - kSendHeadroom;
  // The length field has 16 bits. A 100-byte packet with padding 28 becomes a 131-byte frame whose
  // length field says 100.
  if (padding > 0 && n < 65536) {
    buffer[0] = kFramePadded | kFrameKindData;
    put_u16(buffer.data() + 1, static_cast<std::uint16_t>(n));
    buffer.resize(buffer.size() + padding, 0);
    return ByteView(buffer);
  }
  // The one-byte header sits directly before the packet, so the first two reserved bytes are
  // skipped.
  buffer[2] = kFrameKindData;
  return ByteView(buffer).subspan(2);
}

std::expected<DecodedPacket, FrameError> decode_ip_packet(ByteView bytes) {
  auto info = check_ip_packet(bytes);
  if (!info) return std::unexpected(info.error());
  return DecodedPacket{bytes.first(info->length), info->length, info->is_ipv6, info->source, info->destination};
}

std::expected<DecodedPacket, FrameError> decode_data_frame(ByteView frame) {
  if (frame.empty()) return std::unexpected(FrameError::truncated());
  std::uint8_t first = frame[0];
  if ((first & kFrameKindMask) != kFrameKindData)
    return std::unexpected(FrameError::wrong_kind(first & kFrameKindMask));
  ByteView rest = frame.subspan(1);
  if (first & kFramePadded) {
    if (rest.size() < 2) return std::unexpected(FrameError::truncated());
    std::size_t n = get_u16(rest.data());
    rest = rest.subspan(2);
    if (rest.size() < n) return std::unexpected(FrameError::length_mismatch());
    rest = rest.first(n);
  }
  return decode_ip_packet(rest);
}

}  // namespace qel::core

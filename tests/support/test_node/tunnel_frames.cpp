/*
 * Turns tunnel bytes into frames and frames into bytes. A reader calls `feed` with whatever
 * arrived and then `next` until it returns nothing; the close helpers handle only the payload
 * inside a close frame.
 */
#include "test_node/tunnel_frames.hpp"

#include <algorithm>

#include "qel-core/text.hpp"

namespace qel::testnode {

void TunnelFrameParser::feed(ByteView bytes) {
  // Drop what was consumed once it outweighs what is left, so long streams
  // stay linear.
  if (read_ > 0 && read_ >= buffer_.size() - read_) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(read_));
    read_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

// Consumes nothing until header and payload are both there, so a partial frame is parsed again
// from its start after the next `feed`. Length bytes 0x01 0x02 give 258, so 261 bytes must be
// available.
std::optional<TunnelFrame> TunnelFrameParser::next() {
  const std::size_t available = buffer_.size() - read_;
  if (available < kTunnelFrameHeader) return std::nullopt;
  const std::uint8_t* p = buffer_.data() + read_;
  const std::size_t length = (std::size_t{p[1]} << 8) | p[2];
  if (available < kTunnelFrameHeader + length) return std::nullopt;
  TunnelFrame frame;
  frame.kind = p[0];
  frame.payload.assign(p + kTunnelFrameHeader, p + kTunnelFrameHeader + length);
  read_ += kTunnelFrameHeader + length;
  return frame;
}

void append_tunnel_frame(std::uint8_t kind, ByteView payload, Bytes& out) {
  // The cap keeps the length within its two bytes.
  const std::size_t length = std::min(payload.size(), kTunnelFrameMaxPayload);
  out.push_back(kind);
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.push_back(static_cast<std::uint8_t>(length));
  out.insert(out.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(length));
}

// Exactly 4 bytes is a valid close with an empty reason.
std::optional<TunnelClose> parse_tunnel_close(ByteView payload) {
  if (payload.size() < 4) return std::nullopt;
  TunnelClose close;
  close.code = (std::uint32_t{payload[0]} << 24) | (std::uint32_t{payload[1]} << 16) |
               (std::uint32_t{payload[2]} << 8) | std::uint32_t{payload[3]};
  close.reason = qel::utf8_lossy(payload.subspan(4));
  return close;
}

Bytes tunnel_close_payload(std::uint32_t code, std::string_view reason) {
  Bytes out(4 + reason.size());
  out[0] = static_cast<std::uint8_t>(code >> 24);
  out[1] = static_cast<std::uint8_t>(code >> 16);
  out[2] = static_cast<std::uint8_t>(code >> 8);
  out[3] = static_cast<std::uint8_t>(code);
  std::copy(reason.begin(), reason.end(), out.begin() + 4);
  return out;
}

}  // namespace qel::testnode

#pragma once
// The node's side of the TLS tunnel stream framing: kind u8, length u16
// big-endian, payload. Kinds 0 control bytes, 1 datagram, 2 close (u32
// big-endian code, UTF-8 reason). Written here on its own so that a
// misreading in the client's framing shows up against it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "qel-core/bytes.hpp"

namespace qel::testnode {

inline constexpr std::uint8_t kTunnelFrameControl = 0;
inline constexpr std::uint8_t kTunnelFrameDatagram = 1;
inline constexpr std::uint8_t kTunnelFrameClose = 2;
inline constexpr std::size_t kTunnelFrameHeader = 3;
inline constexpr std::size_t kTunnelFrameMaxPayload = 65535;

struct TunnelFrame {
  std::uint8_t kind = 0;
  Bytes payload;
  friend bool operator==(const TunnelFrame&, const TunnelFrame&) = default;
};

// Splits a byte stream into frames, whatever the read boundaries.
class TunnelFrameParser {
 public:
  void feed(ByteView bytes);
  // The next complete frame, or nothing until more bytes arrive.
  std::optional<TunnelFrame> next();
  // Bytes of an incomplete frame held back.
  std::size_t pending() const { return buffer_.size() - read_; }

 private:
  Bytes buffer_;
  std::size_t read_ = 0;
};

// Appends one frame; a payload over kTunnelFrameMaxPayload is cut.
void append_tunnel_frame(std::uint8_t kind, ByteView payload, Bytes& out);

struct TunnelClose {
  std::uint32_t code = 0;
  std::string reason;  // invalid UTF-8 replaced by U+FFFD
  friend bool operator==(const TunnelClose&, const TunnelClose&) = default;
};
// A close frame's payload; nothing when shorter than 4 bytes.
std::optional<TunnelClose> parse_tunnel_close(ByteView payload);
Bytes tunnel_close_payload(std::uint32_t code, std::string_view reason);

}  // namespace qel::testnode

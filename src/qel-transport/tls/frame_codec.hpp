#pragma once
// Frames of the TLS tunnel stream: kind (u8), payload length (u16 big
// endian), payload. Kind 0 carries control bytes, 1 a datagram, 2 a close
// (u32 big-endian code, UTF-8 reason); readers skip other kinds. Sans-IO:
// the stream tasks feed and drain these.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "qel-core/bytes.hpp"
#include "qel-core/control.hpp"

namespace qel::transport {

inline constexpr std::uint8_t kFrameControl = 0;
inline constexpr std::uint8_t kFrameDatagram = 1;
inline constexpr std::uint8_t kFrameClose = 2;
inline constexpr std::size_t kFrameHeaderSize = 3;
inline constexpr std::size_t kMaxFramePayload = 65535;
inline constexpr std::size_t kStreamBufferSize = 65536;

// Appends the frames for `payload`: one per 65535 bytes, none for an empty
// payload.
void append_frames(std::uint8_t kind, ByteView payload, Bytes& out);
// The close frame's payload: code, then the reason, cut to 65535 bytes.
Bytes close_frame_payload(core::CloseCode code, std::string_view reason);

struct DecodedClose {
  core::CloseCode code;
  std::string reason;  // invalid UTF-8 replaced by U+FFFD
};
// Nothing for a payload shorter than 4 bytes (such a frame is ignored).
std::optional<DecodedClose> parse_close_payload(ByteView payload);

struct FrameView {
  std::uint8_t kind = 0;
  ByteView payload;  // valid until the decoder is fed or drained again
};

// Splits received bytes into frames, whatever the read boundaries. Reads go
// straight into its buffer (writable(), then commit()).
class FrameDecoder {
 public:
  FrameDecoder();

  // Room for the next read; never empty.
  std::span<std::uint8_t> writable();
  void commit(std::size_t n);
  // Copies bytes in (tests, fuzzing).
  void feed(ByteView bytes);

  // The next complete frame, or nothing until more bytes arrive.
  std::optional<FrameView> next();

  // Changes whenever a frame's header or payload starts to be awaited, so
  // an idle deadline can be re-armed per header and per payload.
  std::uint64_t phase() const;
  std::size_t buffered() const { return end_ - start_; }

 private:
  Bytes buf_;
  std::size_t start_ = 0;  // first byte not yet handed out
  std::size_t end_ = 0;    // one past the last received byte
  std::uint64_t frames_ = 0;
};

}  // namespace qel::transport

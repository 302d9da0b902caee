/*
 * Turns payloads into length-prefixed frames and cuts a received byte stream back into them. Reads
 * land in the span from writable(), commit() makes them visible, and next() hands out views into
 * that same buffer, so a view must be used up before the following writable() call, which may move
 * the bytes.
 */
#include "qel-transport/tls/frame_codec.hpp"

#include <algorithm>
#include <cstring>

#include "qel-core/text.hpp"

namespace qel::transport {

void append_frames(std::uint8_t kind, ByteView payload, Bytes& out) {
  while (!payload.empty()) {
    // The length field has 16 bits, so 70000 bytes become two frames of 65535 and 4465 with the
    // same kind; nothing marks them as belonging together.
    std::size_t n = std::min(payload.size(), kMaxFramePayload);
    out.push_back(kind);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n));
    payload = payload.subspan(n);
  }
}

Bytes close_frame_payload(core::CloseCode code, std::string_view reason) {
  Bytes p;
  std::uint32_t c = code.wire();
  p.reserve(std::min(4 + reason.size(), kMaxFramePayload));
  p.push_back(static_cast<std::uint8_t>(c >> 24));
  p.push_back(static_cast<std::uint8_t>(c >> 16));
  p.push_back(static_cast<std::uint8_t>(c >> 8));
  p.push_back(static_cast<std::uint8_t>(c));
  // Leaves room for the code, so append_frames puts the result in a single frame. The cut counts
  // bytes and may split a UTF-8 character.
  std::size_t n = std::min(reason.size(), kMaxFramePayload - 4);
  p.insert(p.end(), reason.begin(), reason.begin() + static_cast<std::ptrdiff_t>(n));
  return p;
}

std::optional<DecodedClose> parse_close_payload(ByteView payload) {
  if (payload.size() < 4) return std::nullopt;
  std::uint32_t c = (std::uint32_t{payload[0]} << 24) | (std::uint32_t{payload[1]} << 16) |
                    (std::uint32_t{payload[2]} << 8) | payload[3];
  return DecodedClose{core::CloseCode::from_wire(c), utf8_lossy(payload.subspan(4))};
}

FrameDecoder::FrameDecoder() : buf_(kStreamBufferSize + kFrameHeaderSize + kMaxFramePayload) {}

std::span<std::uint8_t> FrameDecoder::writable() {
  // Keep room for a whole frame behind the unread bytes: move them to the
  // front once the tail gets short.
  if (buf_.size() - end_ < kStreamBufferSize / 4 || start_ == end_) {
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
  }
  // If next() was drained first, at most 65537 unread bytes remain of 131074, so a full 65536 are
  // free after a move.
  return std::span<std::uint8_t>(buf_).subspan(end_, std::min(buf_.size() - end_, kStreamBufferSize));
}

void FrameDecoder::commit(std::size_t n) { end_ += n; }

void FrameDecoder::feed(ByteView bytes) {
  while (!bytes.empty()) {
    auto w = writable();
    std::size_t n = std::min(w.size(), bytes.size());
    std::memcpy(w.data(), bytes.data(), n);
    commit(n);
    bytes = bytes.subspan(n);
  }
}

std::optional<FrameView> FrameDecoder::next() {
  std::size_t have = end_ - start_;
  if (have < kFrameHeaderSize) return std::nullopt;
  const std::uint8_t* p = buf_.data() + start_;
  std::size_t len = (std::size_t{p[1]} << 8) | p[2];
  // Nothing is consumed yet, so a partial frame is parsed again from its header on the next call.
  if (have < kFrameHeaderSize + len) return std::nullopt;
  FrameView f{p[0], ByteView(p + kFrameHeaderSize, len)};
  start_ += kFrameHeaderSize + len;
  ++frames_;
  return f;
}

std::uint64_t FrameDecoder::phase() const {
  // Two phases per frame: waiting for its header, then for its payload.
  return frames_ * 2 + (end_ - start_ >= kFrameHeaderSize ? 1 : 0);
}

}  // namespace qel::transport

// The TLS tunnel stream's frame decoder on hostile bytes, fed in chunks
// whose sizes come from the input, the way reads arrive. Every frame is
// handled as the reader does (control bytes into the control decoder, close
// payloads parsed), and the frames found must re-encode to exactly the
// bytes consumed.
//
// Input: [chunk seed u8][stream bytes...].

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qel-core/control.hpp"
#include "qel-transport/tls/frame_codec.hpp"

using namespace qel;
using namespace qel::transport;

namespace {
void require(bool ok) {
  if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::uint8_t seed = data[0];
  ByteView stream(data + 1, size - 1);

  FrameDecoder decoder;
  core::ControlBuffer control;
  Bytes reencoded;
  std::size_t fed = 0;
  std::size_t step = 1 + seed % 97;
  while (fed < stream.size()) {
    auto room = decoder.writable();
    require(!room.empty());
    std::size_t n = std::min({room.size(), step, stream.size() - fed});
    std::memcpy(room.data(), stream.data() + fed, n);
    decoder.commit(n);
    fed += n;
    step = 1 + (step * 31 + seed) % 1500;

    while (auto f = decoder.next()) {
      require(f->payload.size() <= kMaxFramePayload);
      reencoded.push_back(f->kind);
      reencoded.push_back(static_cast<std::uint8_t>(f->payload.size() >> 8));
      reencoded.push_back(static_cast<std::uint8_t>(f->payload.size()));
      reencoded.insert(reencoded.end(), f->payload.begin(), f->payload.end());
      if (f->kind == kFrameControl) {
        control.append(f->payload);
        for (int i = 0; i < 64; ++i) {
          auto m = core::decode_control(control, core::kControlBodyCap);
          if (!m) {
            // A frame-level refusal leaves the bytes; the reader's caller
            // stops there, so do we.
            if (std::holds_alternative<core::ControlDecodeError::TooLarge>(m.error().value)) control.clear();
            continue;
          }
          if (!*m) break;
        }
      } else if (f->kind == kFrameClose) {
        auto close = parse_close_payload(f->payload);
        require(close.has_value() == (f->payload.size() >= 4));
        if (close) require(close_frame_payload(close->code, "").size() == 4);
      }
    }
  }
  // Consumed bytes are exactly the complete frames; the rest is held back.
  require(reencoded.size() + decoder.buffered() == stream.size());
  require(reencoded.empty() || std::memcmp(reencoded.data(), stream.data(), reencoded.size()) == 0);
  return 0;
}

// The service host's request reader: bytes arrive in arbitrary chunks; the
// decoder must never take more than it wants, never want a body byte of a
// frame over the limit, and whatever it reads must write and read back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "qel-ipc/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the chunk size, the rest is the stream.
  const std::size_t chunk = (data[0] % 64) + 1;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  qel::ipc::RequestFrameDecoder decoder(4096);
  while (!rest.empty()) {
    const auto wanted = decoder.wanted();
    if (wanted == 0 || wanted > 4096) std::abort();
    std::size_t used = 0;
    auto piece = rest.first(std::min(chunk, rest.size()));
    auto out = decoder.feed(piece, &used);
    if (used > piece.size() || (used == 0 && !out)) std::abort();
    rest = rest.subspan(used);
    if (!out || !*out) continue;
    auto frame = qel::ipc::encode_request_frame(**out);
    qel::ipc::RequestFrameDecoder again(1 << 20);
    auto back = again.feed(std::span(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()));
    if (!back || !*back || !(**back == **out)) std::abort();
  }
  return 0;
}

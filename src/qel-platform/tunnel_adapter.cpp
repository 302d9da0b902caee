/*
 * Provides the default batch send, which awaits each packet in turn and goes on after a failed
 * one, counting only successes.
 */
#include "qel-platform/tunnel_adapter.hpp"

namespace qel::platform {

boost::asio::awaitable<std::size_t> TunnelAdapter::send_batch(std::span<const std::span<const std::uint8_t>> packets) {
  std::size_t written = 0;
  for (auto packet : packets) {
    auto one = send(packet);
    auto r = co_await std::move(one);
    if (r) ++written;
  }
  co_return written;
}

}  // namespace qel::platform

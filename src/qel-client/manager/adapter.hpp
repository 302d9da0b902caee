#pragma once
// The tunnel adapter as the packet tasks see it: read one IP packet, write
// one IP packet, set the MTU. The Linux TUN device is one implementation;
// tests use an in-memory one.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "qel-core/error.hpp"

namespace qel::platform {
class TunDevice;
}

namespace qel::client {

class TunnelAdapter {
 public:
  virtual ~TunnelAdapter() = default;
  // Waits for the next packet and copies it into `buffer`; its length.
  virtual boost::asio::awaitable<Result<std::size_t>> read_packet(std::span<std::uint8_t> buffer) = 0;
  // Writes one whole packet.
  virtual boost::asio::awaitable<Result<void>> write_packet(std::span<const std::uint8_t> packet) = 0;
  virtual Result<void> set_mtu(std::uint16_t mtu) = 0;
};

// The adapter over a Linux TUN device; the device stays shared with
// whoever made it.
std::shared_ptr<TunnelAdapter> tun_adapter(std::shared_ptr<platform::TunDevice> device);

}  // namespace qel::client

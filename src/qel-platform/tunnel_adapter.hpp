#pragma once
// The tunnel adapter as the connection manager sees it: IP packets in and
// out, a name, an MTU that can change while it runs, and a close. Backends:
// the Linux TUN device (linux/tun_device.hpp); tests use an in-memory one.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qel-core/error.hpp"

namespace qel::platform {

// The text of every send and receive once the adapter is closed.
inline constexpr std::string_view kAdapterClosed = "the adapter is closed";

class TunnelAdapter {
 public:
  virtual ~TunnelAdapter() = default;

  // One whole IP packet; the number of bytes written. Several tasks may send
  // at once. Cancelling the awaiting task ends a wait at once.
  virtual boost::asio::awaitable<Result<std::size_t>> send(std::span<const std::uint8_t> packet) = 0;
  // Whole IP packets of one burst, written in as few writes as the adapter
  // can (the TUN device with offloads joins in-order TCP segments of one
  // flow into one large write); the number of packets written, the others
  // lost. Here: send() each in turn.
  virtual boost::asio::awaitable<std::size_t> send_batch(std::span<const std::span<const std::uint8_t>> packets);
  // The next packet into the buffer; its length. One task receives.
  virtual boost::asio::awaitable<Result<std::size_t>> receive(std::span<std::uint8_t> buffer) = 0;

  // Ends every pending and later send and receive with kAdapterClosed.
  // Safe from any thread, more than once.
  virtual void close() = 0;
  virtual bool is_closed() const = 0;

  virtual Result<void> set_mtu(std::uint16_t mtu) = 0;
  // The interface name as the system shows it.
  virtual const std::string& name() const = 0;
};

}  // namespace qel::platform

/*
 * Wraps a TUN device in the TunnelAdapter interface by forwarding each call to the device or to
 * the platform's tun_recv and tun_send coroutines.
 */
#include "qel-platform/coro_warnings.hpp"

#include "qel-client/manager/adapter.hpp"

#include "qel-platform/linux/tun_device.hpp"

namespace qel::client {
namespace {

class TunAdapter final : public TunnelAdapter {
 public:
  explicit TunAdapter(std::shared_ptr<platform::TunDevice> d) : device_(std::move(d)) {}

  // The span is borrowed across the suspension, so the caller's buffer must stay alive until the
  // read completes.
  boost::asio::awaitable<Result<std::size_t>> read_packet(std::span<std::uint8_t> buffer) override {
    co_return co_await platform::tun_recv(*device_, buffer);
  }
  boost::asio::awaitable<Result<void>> write_packet(std::span<const std::uint8_t> packet) override {
    auto r = co_await platform::tun_send(*device_, packet);
    // Only the error is passed on; whatever tun_send yields on success is dropped, as the
    // interface reports none.
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return Result<void>{};
  }
  Result<void> set_mtu(std::uint16_t mtu) override { return device_->set_mtu(mtu); }

 private:
  std::shared_ptr<platform::TunDevice> device_;
};

}  // namespace

std::shared_ptr<TunnelAdapter> tun_adapter(std::shared_ptr<platform::TunDevice> device) {
  return std::make_shared<TunAdapter>(std::move(device));
}

}  // namespace qel::client

#pragma once
// The tunnel adapter on Linux: a /dev/net/tun device (IFF_TUN, IFF_NO_PI),
// non-blocking, with its addresses and MTU set through ip. Packet sends and
// receives try the device directly and wait for readiness only when it has
// nothing to give or no room, on the calling task: no thread hop. With
// offloads (IFF_VNET_HDR) one read may hold a large TCP or UDP segment,
// which receive hands out as packets of the device's MTU, one per call.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "qel-core/error.hpp"
#include "qel-platform/adapter_settings.hpp"
#include "qel-platform/command_runner.hpp"
#include "qel-platform/tun_offload.hpp"
#include "qel-platform/tunnel_adapter.hpp"

namespace qel::platform {

inline constexpr std::string_view kTunDevicePath = "/dev/net/tun";

struct TunOptions {
  std::string device_path{kTunDevicePath};
  // Runs ip for addresses and MTU; none: a ProcessRunner of our own.
  CommandRunner* runner = nullptr;
  // Segmentation offloads: large reads cut here; off, one packet a read.
  bool offloads = true;
};

// Shared by the tasks that read and write packets; the device goes with the
// last holder, or at once with close().
class TunDevice final : public TunnelAdapter, public std::enable_shared_from_this<TunDevice> {
 public:
  ~TunDevice() override;
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  // Takes ownership of a packet descriptor (made non-blocking here). Used by
  // create_tun, and by tests with a stand-in such as a socket pair.
  // `vnet_header`: the descriptor was opened with IFF_VNET_HDR.
  // `coalesce`: the TCP families whose segment runs the kernel takes as one
  // large write (the TSO offloads it accepted).
  static Result<std::shared_ptr<TunDevice>> adopt(const boost::asio::any_io_executor& ex, int fd,
                                                  std::string alias, int control_socket = -1,
                                                  bool vnet_header = false, CoalesceFamilies coalesce = {false, false});

  // The interface name as the system shows it.
  const std::string& interface_alias() const { return alias_; }
  const std::string& name() const override { return alias_; }
  Result<void> set_mtu(std::uint16_t mtu) override;

  // The device must outlive the operation (the caller holds its shared_ptr).
  boost::asio::awaitable<Result<std::size_t>> send(std::span<const std::uint8_t> packet) override;
  boost::asio::awaitable<Result<std::size_t>> receive(std::span<std::uint8_t> buffer) override;
  // With TSO: in-order TCP segments of one flow as one write each,
  // everything else one write a packet; a write the device refuses loses
  // its packets, as a full link queue would.
  boost::asio::awaitable<std::size_t> send_batch(std::span<const std::span<const std::uint8_t>> packets) override;

  // Ends every pending and later send and receive with kAdapterClosed and
  // releases the device. Safe from any thread, more than once.
  void close() override;
  bool is_closed() const override;

  // Reads dropped because their offload header or segment did not parse.
  std::uint64_t bad_segments() const;

  struct Impl;

 private:
  TunDevice(std::unique_ptr<Impl> impl, std::string alias);
  std::unique_ptr<Impl> impl_;
  std::string alias_;

};

// Blocks while the device is made and configured: call it on a blocking
// worker thread. The device lands in the calling thread's network namespace.
Result<std::shared_ptr<TunDevice>> create_tun(const boost::asio::any_io_executor& ex, std::string_view name,
                                              std::span<const AdapterAddress> networks, std::uint16_t mtu,
                                              const TunOptions& options = {});

// The device must outlive the operation (the caller holds its shared_ptr).
// Cancelling the awaiting task ends a wait at once.
boost::asio::awaitable<Result<std::size_t>> tun_send(TunDevice& device, std::span<const std::uint8_t> packet);
boost::asio::awaitable<Result<std::size_t>> tun_recv(TunDevice& device, std::span<std::uint8_t> buffer);

}  // namespace qel::platform

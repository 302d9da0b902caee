#pragma once
// A tunnel adapter in memory, for tests of the packet paths: the test hands
// it packets to receive and reads back what was sent. Runs on one event
// loop; a waiting receive is an Asio timer wait, so it ends with its
// context like any Asio operation.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "qel-platform/tunnel_adapter.hpp"

namespace qel::test {

class MemoryAdapter final : public platform::TunnelAdapter {
 public:
  MemoryAdapter(const boost::asio::any_io_executor& ex, std::string name, std::uint16_t mtu = 1280);

  boost::asio::awaitable<Result<std::size_t>> send(std::span<const std::uint8_t> packet) override;
  // Like a TUN device, a packet longer than the buffer is cut to fit.
  boost::asio::awaitable<Result<std::size_t>> receive(std::span<std::uint8_t> buffer) override;
  void close() override;
  bool is_closed() const override { return closed_; }
  Result<void> set_mtu(std::uint16_t mtu) override;
  const std::string& name() const override { return name_; }

  // The test's side.
  void deliver(std::vector<std::uint8_t> packet);  // the next receive gets it
  const std::vector<std::vector<std::uint8_t>>& sent() const { return sent_; }
  std::uint16_t mtu() const { return mtu_; }
  const std::vector<std::uint16_t>& mtu_changes() const { return mtu_changes_; }
  // The next send or set_mtu fails with this error instead.
  void fail_next_send(Error e) { send_fault_ = std::move(e); }
  void fail_next_set_mtu(Error e) { mtu_fault_ = std::move(e); }

 private:
  std::string name_;
  std::uint16_t mtu_;
  bool closed_ = false;
  std::deque<std::vector<std::uint8_t>> inbound_;
  std::vector<std::vector<std::uint8_t>> sent_;
  std::vector<std::uint16_t> mtu_changes_;
  std::optional<Error> send_fault_;
  std::optional<Error> mtu_fault_;
  boost::asio::steady_timer wake_;  // never expires; cancelled to wake the receiver
};

}  // namespace qel::test

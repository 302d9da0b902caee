/*
 * Keeps both directions of a tunnel in memory: send() appends copies to sent_, and receive() takes
 * packets from inbound_. An empty queue makes receive() wait on a timer that deliver() and close()
 * cancel to wake it. The state has no lock, so the calls belong on one event loop.
 */
#include "qel-platform/coro_warnings.hpp"
#include "support/memory_adapter.hpp"

#include <algorithm>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qel::test {

namespace asio = boost::asio;

namespace {
std::unexpected<Error> closed_error() {
  return fail_typed(std::make_error_code(std::errc::bad_file_descriptor), std::string(platform::kAdapterClosed));
}
}  // namespace

MemoryAdapter::MemoryAdapter(const asio::any_io_executor& ex, std::string name, std::uint16_t mtu)
    : name_(std::move(name)), mtu_(mtu), wake_(ex, asio::steady_timer::time_point::max()) {}

asio::awaitable<Result<std::size_t>> MemoryAdapter::send(std::span<const std::uint8_t> packet) {
  if (closed_) co_return closed_error();
  if (send_fault_) {
    // Moving the error out leaves the optional engaged; the reset makes the fault hit one send
    // only. The failed packet is not recorded in sent_.
    Error e = std::move(*send_fault_);
    send_fault_.reset();
    co_return std::unexpected(std::move(e));
  }
  sent_.emplace_back(packet.begin(), packet.end());
  co_return packet.size();
}

asio::awaitable<Result<std::size_t>> MemoryAdapter::receive(std::span<std::uint8_t> buffer) {
  for (;;) {
    // Checked ahead of the queue, so packets still waiting at close are not handed out.
    if (closed_) co_return closed_error();
    if (!inbound_.empty()) {
      std::vector<std::uint8_t> packet = std::move(inbound_.front());
      inbound_.pop_front();
      const std::size_t n = std::min(packet.size(), buffer.size());
      std::copy_n(packet.begin(), n, buffer.begin());
      co_return n;
    }
    // Cancelling the timer completes the wait with an error; as_tuple returns it as a value
    // instead of throwing, and the loop then checks the state again.
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    // A cancelled receive ends; a wake-up looks again.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      co_return fail_typed(std::make_error_code(std::errc::operation_canceled), "receive cancelled");
  }
}

void MemoryAdapter::deliver(std::vector<std::uint8_t> packet) {
  inbound_.push_back(std::move(packet));
  wake_.cancel();
}

void MemoryAdapter::close() {
  closed_ = true;
  wake_.cancel();
}

Result<void> MemoryAdapter::set_mtu(std::uint16_t mtu) {
  if (closed_) return closed_error();
  if (mtu_fault_) {
    Error e = std::move(*mtu_fault_);
    mtu_fault_.reset();
    return std::unexpected(std::move(e));
  }
  mtu_ = mtu;
  mtu_changes_.push_back(mtu);
  return {};
}

}  // namespace qel::test

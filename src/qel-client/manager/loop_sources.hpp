#pragma once
// Event sources shared by the loops that own a tunnel's control channel
// (the main loop and each bonded connection). Every source is polled
// state or a child task that keeps what it got until the loop takes it, so
// picking one ready source never loses another's value.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qel-core/async/clock.hpp"
#include "qel-core/async/notify.hpp"
#include "qel-core/async/queue.hpp"
#include "qel-core/async/task.hpp"
#include "qel-core/control.hpp"
#include "qel-core/error.hpp"
#include "qel-transport/tunnel.hpp"

namespace qel::core {
class RandomSource;
}

namespace qel::client {

// One control message, the stream's quiet end (nothing) or its error.
using Received = Result<std::optional<core::ControlMessage>>;

// A finished child task's result, kept until the loop takes it.
template <class V>
struct Slot {
  std::mutex mu;
  std::optional<Result<V>> value;
  bool ready() {
    std::lock_guard lock(mu);
    return value.has_value();
  }
  Result<V> take() {
    std::lock_guard lock(mu);
    Result<V> out = std::move(*value);
    value.reset();
    return out;
  }
};

// Reads control messages (bodies up to `limit` bytes) one ahead of the
// loop into `tx`, waking `wake` after each; ends after the stream's end or
// error, or when the receiver is gone.
boost::asio::awaitable<void> read_control(transport::ControlChannel& control, core::QueueSender<Received> tx,
                                          core::Notify wake, std::uint64_t limit);

// Waits for the task and puts its result into `slot`, then wakes `wake`.
template <class V>
boost::asio::awaitable<void> await_task(core::JoinHandle<V> handle, std::shared_ptr<Slot<V>> slot, core::Notify wake) {
  auto joining = handle.join();
  Result<V> r = co_await std::move(joining);
  {
    std::lock_guard lock(slot->mu);
    slot->value.emplace(std::move(r));
  }
  wake.notify_one();
}

// Signals every child, then waits for each, and forgets them.
boost::asio::awaitable<void> stop_children(std::vector<core::JoinHandle<void>>& children);

// The first of `count` sources that `ready` holds for, checked in a ring
// from a random start so no source starves the others.
std::optional<std::size_t> first_ready(core::RandomSource& random, std::size_t count,
                                       const std::function<bool(std::size_t)>& ready);

// Waits until `wake` is notified or the clock reaches `until`.
boost::asio::awaitable<void> wait_woken(const core::Notify& wake, core::Clock& clock, core::Clock::SteadyTime until);

}  // namespace qel::client

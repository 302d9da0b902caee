#pragma once
// The tests' one coroutine runner. run_sync() drives an io_context until the
// given awaitable has ended, not until the context runs out of work, so a
// task parked elsewhere (a waiter nobody wakes, a detached helper) does not
// hang the test; a bound guards against a real deadlock and is never waited
// on by a passing test.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace qel::test {

inline constexpr auto kDeadlockGuard = std::chrono::seconds(30);

// Runs `io` on this thread until `done()`; false if the guard ran out.
inline bool run_until(boost::asio::io_context& io, const std::function<bool()>& done) {
  auto limit = std::chrono::steady_clock::now() + kDeadlockGuard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    io.restart();
    io.run_one_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Runs what is ready now, without waiting for anything.
inline void run_ready(boost::asio::io_context& io) {
  io.restart();
  io.poll();
}

// Runs `task` to its end on `io` and returns its value (rethrows what it threw).
template <class T>
T run_sync(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  // A pointer: g++ 12 misreads an empty optional here as uninitialised.
  std::unique_ptr<T> out;
  std::exception_ptr thrown;
  bool done = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    thrown = e;
    if (!e) out = std::make_unique<T>(std::move(value));
    done = true;
  });
  if (!run_until(io, [&] { return done; })) throw std::runtime_error("deadlock guard ran out");
  if (thrown) std::rethrow_exception(thrown);
  return std::move(*out);
}
inline void run_sync(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  std::exception_ptr thrown;
  bool done = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    thrown = e;
    done = true;
  });
  if (!run_until(io, [&] { return done; })) throw std::runtime_error("deadlock guard ran out");
  if (thrown) std::rethrow_exception(thrown);
}

// On a private io_context, destroyed on return with whatever still waits there.
template <class T>
T run_sync(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  return run_sync(io, std::move(task));
}

}  // namespace qel::test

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

namespace detail {
// Every run goes through one co_spawn of an awaitable<void> with one handler
// type, which keeps the tests' compile time down.
struct RunDone {
  std::exception_ptr* thrown;
  bool* done;
  void operator()(std::exception_ptr e) const {
    *thrown = e;
    *done = true;
  }
};
inline void run_spawned(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  std::exception_ptr thrown;
  bool done = false;
  boost::asio::co_spawn(io, std::move(task), RunDone{&thrown, &done});
  if (!run_until(io, [&] { return done; })) throw std::runtime_error("deadlock guard ran out");
  if (thrown) std::rethrow_exception(thrown);
}
template <class T>
boost::asio::awaitable<void> keep_value(boost::asio::awaitable<T> task, std::unique_ptr<T>& out) {
  out = std::make_unique<T>(co_await std::move(task));
}
}  // namespace detail

// Runs `task` to its end on `io` and returns its value (rethrows what it threw).
template <class T>
T run_sync(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  // A pointer: g++ 12 misreads an empty optional here as uninitialised.
  std::unique_ptr<T> out;
  detail::run_spawned(io, detail::keep_value(std::move(task), out));
  return std::move(*out);
}
inline void run_sync(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  detail::run_spawned(io, std::move(task));
}

// On a private io_context, destroyed on return with whatever still waits there.
template <class T>
T run_sync(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  return run_sync(io, std::move(task));
}

}  // namespace qel::test

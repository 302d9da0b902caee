#pragma once
// Drives coroutines in tests: runs an io_context until a condition holds,
// with a bound that only guards against deadlock (tests never wait on it).

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace qel::core::testing {

namespace asio = boost::asio;
inline constexpr auto kDeadlockGuard = std::chrono::seconds(20);

// Runs `io` on this thread until `done()`; false if the guard ran out.
inline bool run_until(asio::io_context& io, const std::function<bool()>& done) {
  auto limit = std::chrono::steady_clock::now() + kDeadlockGuard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    io.restart();
    io.run_one_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Runs what is ready now, without waiting for anything.
inline void run_ready(asio::io_context& io) {
  io.restart();
  io.poll();
}

// Runs `aw` to its end on `io` and returns its value (rethrows what it threw).
template <class T>
T run_to_end(asio::io_context& io, asio::awaitable<T> aw) {
  std::optional<T> out;
  std::exception_ptr err;
  bool done = false;
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
    err = e;
    if (!e) out.emplace(std::move(v));
    done = true;
  });
  if (!run_until(io, [&] { return done; })) throw std::runtime_error("deadlock guard ran out");
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}
inline void run_to_end(asio::io_context& io, asio::awaitable<void> aw) {
  std::exception_ptr err;
  bool done = false;
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e) {
    err = e;
    done = true;
  });
  if (!run_until(io, [&] { return done; })) throw std::runtime_error("deadlock guard ran out");
  if (err) std::rethrow_exception(err);
}

// An io_context run by `n` threads for the life of the object.
class ThreadedIo {
 public:
  explicit ThreadedIo(int n) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < n; ++i)
      threads_.emplace_back([this] {
        io_.run();
        ++finished_;
      });
  }
  // Lets the threads run out of work; stops them only if something still
  // waits when the guard runs out (the test has failed by then).
  ~ThreadedIo() {
    work_.reset();
    auto limit = std::chrono::steady_clock::now() + kDeadlockGuard;
    while (finished_.load() < threads_.size() && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (finished_.load() < threads_.size()) {
      ADD_FAILURE() << "tasks still waiting when the test ended";
      io_.stop();
    }
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> finished_{0};
};

// Blocks until `done()` (polled), within the deadlock guard.
inline bool wait_until(const std::function<bool()>& done) {
  auto limit = std::chrono::steady_clock::now() + kDeadlockGuard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace qel::core::testing

#pragma once
// Helpers for the async toolkit's tests; the coroutine runner itself is
// support/run_sync.hpp.

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "support/run_sync.hpp"

namespace qel::core::testing {

namespace asio = boost::asio;
using qel::test::kDeadlockGuard;
using qel::test::run_ready;
using qel::test::run_sync;
using qel::test::run_until;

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

/*
 * Spawns the coroutine on the caller's io_context and runs that loop on the calling thread until
 * the completion handler reports a result or an exception, which is then returned or rethrown.
 */
#pragma once
// Runs a coroutine to its end on an io_context while worker threads answer
// into it; the time bound only guards against a deadlock.

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace qel::client::testing {

template <class T>
T drive(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr thrown;
  bool done = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    thrown = e;
    if (!e) out.emplace(std::move(v));
    done = true;
  });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done) {
    if (std::chrono::steady_clock::now() > limit) throw std::runtime_error("the coroutine did not finish");
    // A loop that ran out of work is stopped and would return at once. The restart lets it wait
    // for what another thread posts.
    io.restart();
    // The short slice brings control back to check the time limit even when nothing arrives.
    io.run_one_for(std::chrono::milliseconds(20));
  }
  if (thrown) std::rethrow_exception(thrown);
  return std::move(*out);
}

inline void drive(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  std::exception_ptr thrown;
  bool done = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    thrown = e;
    done = true;
  });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done) {
    if (std::chrono::steady_clock::now() > limit) throw std::runtime_error("the coroutine did not finish");
    io.restart();
    io.run_one_for(std::chrono::milliseconds(20));
  }
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace qel::client::testing

#pragma once
// The async runtime of an in-process subcommand: one io_context run by one
// thread per logical processor, a pool for blocking system work, and the
// main thread blocked until the body's future ends.

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "qel-core/async/worker_pool.hpp"
#include "qel-core/error.hpp"

namespace qel::client::cli {

class Runtime {
 public:
  // threads 0: one per logical processor.
  explicit Runtime(std::size_t threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // A strand of the runtime: coroutines that share state run on one.
  boost::asio::any_io_executor make_strand();
  core::WorkerPool& blocking() { return *pool_; }

  // Runs the body on a strand until it ends, then stops the runtime: its
  // threads are joined and every task still parked is destroyed before
  // block_on returns. Once per runtime. A body that throws is an error.
  // Make what the body refers to after the runtime, so it goes first.
  Result<void> block_on(std::function<boost::asio::awaitable<Result<void>>()> body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<core::WorkerPool> pool_;
};

}  // namespace qel::client::cli

#pragma once
// The async runtime of an in-process subcommand: one event loop per logical
// processor, each run by a thread of its own, a pool for blocking system
// work, and the main thread blocked until the body's future ends.
//
// A strand lives on one loop, and what a task makes from its executor (its
// sockets, timers, child tasks) lives there too; so a run and everything it
// spawns stays on one thread, and a packet crosses no thread between the TUN
// device, the session's tasks and the tunnel's socket. Work on other strands
// runs on the other loops, in parallel.

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "qel-core/async/thread_start.hpp"
#include "qel-core/async/worker_pool.hpp"
#include "qel-core/error.hpp"

namespace qel::client::cli {

class Runtime {
 public:
  // threads 0: one per logical processor. The runtime, or the system's
  // refusal of one of its threads (those started are stopped again).
  static Result<std::unique_ptr<Runtime>> start(std::size_t threads = 0, core::ThreadSpawner spawn = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // A strand of the runtime, on the loops in turn: coroutines that share
  // state run on one.
  boost::asio::any_io_executor make_strand();
  core::WorkerPool& blocking() { return *pool_; }
  std::size_t threads() const;

  // Runs the body on `strand` (one of make_strand()'s) until it ends, then
  // stops the runtime: its threads are joined and every task still parked
  // is destroyed before block_on returns. Once per runtime. A body that
  // throws is an error. Make what the body refers to after the runtime, so
  // it goes first. When the system refuses a loop's thread, the body does
  // not run and the refusal is the result.
  Result<void> block_on(const boost::asio::any_io_executor& strand,
                        std::function<boost::asio::awaitable<Result<void>>()> body);

 private:
  Runtime(std::size_t threads, core::ThreadSpawner spawn);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<core::WorkerPool> pool_;
};

}  // namespace qel::client::cli

#pragma once
// The desktop program's async runtime: an io_context driven by one thread
// per logical processor, and a pool for blocking jobs. Every task of the
// window runs here; the UI thread only polls what the tasks publish.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "qel-core/async/worker_pool.hpp"
#include "qel-core/async/thread_start.hpp"

namespace qel::gui::app {

class AppRuntime {
 public:
  // threads 0: one per logical processor (at least two).
  explicit AppRuntime(std::size_t threads = 0, core::ThreadSpawner spawn = {});
  AppRuntime(const AppRuntime&) = delete;
  AppRuntime& operator=(const AppRuntime&) = delete;
  // Stops the threads and destroys what is still parked, so the RAII
  // clean-up of every task runs before the App's fields go.
  ~AppRuntime();

  // Why the threads could not all be started (those that were are stopped
  // again); none when the runtime runs.
  std::optional<std::string> const& start_error() const { return start_error_; }

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  core::WorkerPool& blocking() { return *blocking_; }
  std::size_t threads() const { return threads_.size(); }

 private:
  void stop();
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::unique_ptr<core::WorkerPool> blocking_;
  std::vector<std::thread> threads_;
  std::optional<std::string> start_error_;
};

}  // namespace qel::gui::app

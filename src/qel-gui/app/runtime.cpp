#include "qel-gui/app/runtime.hpp"

#include <pthread.h>

#include <algorithm>

namespace qel::gui::app {

AppRuntime::AppRuntime(std::size_t threads, core::ThreadSpawner spawn) : work_(boost::asio::make_work_guard(io_)) {
  if (threads == 0) threads = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  threads_.reserve(threads);
  // A thread the system refuses is an error of the start, not a crash: the
  // threads already running are stopped and the App reports it.
  auto refused = [this](Error const& e) {
    start_error_ = "the runtime's threads could not be started: " + e.display();
    stop();
  };
  auto pool = core::WorkerPool::start(4, spawn);
  if (!pool) {
    refused(pool.error());
    return;
  }
  blocking_ = std::move(*pool);
  for (std::size_t i = 0; i < threads; ++i) {
    auto thread = core::start_thread(
        [this] {
          pthread_setname_np(pthread_self(), "qel-runtime");
          io_.run();
        },
        spawn);
    if (!thread) {
      refused(thread.error());
      return;
    }
    threads_.push_back(std::move(*thread));
  }
}

AppRuntime::~AppRuntime() { stop(); }

void AppRuntime::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  if (blocking_) blocking_->stop();
  // Parked coroutines are destroyed with io_ here, on this thread.
}

}  // namespace qel::gui::app

#include "qel-gui/app/runtime.hpp"

#include <pthread.h>

#include <algorithm>

namespace qel::gui::app {

AppRuntime::AppRuntime(std::size_t threads) : work_(boost::asio::make_work_guard(io_)), blocking_(4) {
  if (threads == 0) threads = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "qel-runtime");
      io_.run();
    });
  }
}

AppRuntime::~AppRuntime() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  blocking_.stop();
  // Parked coroutines are destroyed with io_ here, on this thread.
}

}  // namespace qel::gui::app

#include "qel-gui/app/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>

namespace qel::gui::app {

AppRuntime::AppRuntime(std::size_t threads, ThreadSpawner spawn) : work_(boost::asio::make_work_guard(io_)) {
  if (threads == 0) threads = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  if (!spawn) spawn = [](std::function<void()> body) { return std::thread(std::move(body)); };
  threads_.reserve(threads);
  // A thread the system refuses is an error of the start, not a crash: the
  // threads already running are stopped and the App reports it.
  try {
    blocking_.emplace(4);
    for (std::size_t i = 0; i < threads; ++i) {
      threads_.push_back(spawn([this] {
        pthread_setname_np(pthread_self(), "qel-runtime");
        io_.run();
      }));
    }
  } catch (std::system_error const& e) {
    start_error_ = std::string("the runtime's threads could not be started: ") + e.what();
    stop();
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

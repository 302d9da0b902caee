#include "qel-client/service/stop_watchdog.hpp"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "qel-client/service/constants.hpp"
#include "qel-core/async/thread_start.hpp"
#include "qel-observe/log.hpp"

namespace qel::client::service {

struct StopWatchdog::State {
  std::mutex mu;
  std::condition_variable changed;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  int code = 1;
  std::string why;
  bool started = false;
};

StopWatchdog::StopWatchdog() : state_(std::make_shared<State>()) {}

void StopWatchdog::arm(std::chrono::steady_clock::duration after, int code, std::string why) {
  const auto at = std::chrono::steady_clock::now() + after;
  std::lock_guard lock(state_->mu);
  if (state_->deadline && *state_->deadline <= at) return;
  state_->deadline = at;
  state_->code = code;
  state_->why = std::move(why);
  state_->changed.notify_all();
  if (state_->started) return;
  // Detached, and touching nothing but its own state, standard error and
  // _Exit: it may fire while the process's static objects are going.
  auto started = core::start_detached([st = state_] {
    pthread_setname_np(pthread_self(), "stop-watchdog");
    std::unique_lock lock(st->mu);
    while (std::chrono::steady_clock::now() < *st->deadline) st->changed.wait_until(lock, *st->deadline);
    const auto line = st->why + "\n";
    (void)::write(2, line.data(), line.size());
    std::_Exit(st->code);
  });
  // The stop goes on without its bound; the next arming tries again.
  state_->started = started.has_value();
  if (!started)
    observe::log_warn(kTarget, {observe::Field{"error", started.error().display()}},
                      "the stop has no time limit: its watchdog could not be started");
}

}  // namespace qel::client::service

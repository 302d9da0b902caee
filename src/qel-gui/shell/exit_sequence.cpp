#include "qel-platform/coro_warnings.hpp"
#include "qel-gui/shell/exit_sequence.hpp"

#include <pthread.h>

#include <cstdlib>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "qel-core/async/sleep.hpp"
#include "qel-core/async/thread_start.hpp"
#include "qel-observe/log.hpp"

namespace qel::gui::shell {

namespace asio = boost::asio;

bool start_exit_watchdog(std::chrono::milliseconds delay, std::function<void()> end_process) {
  if (!end_process) end_process = [] { std::_Exit(0); };  // a stuck exit ends like a normal one
  return core::start_detached([delay, end_process = std::move(end_process)] {
           pthread_setname_np(pthread_self(), "exit-watchdog");
           std::this_thread::sleep_for(delay);
           observe::log_warn("qel_gui", "shutting down took too long; ending the process");
           end_process();
         })
      .has_value();
}

bool block_on_for(const asio::any_io_executor& runtime, core::Clock& clock, core::Clock::Duration limit,
                  asio::awaitable<void> aw) {
  auto done = std::make_shared<std::promise<bool>>();
  auto finished = done->get_future();
  // On a strand: the race inside must not run its arms in parallel.
  asio::co_spawn(
      asio::make_strand(runtime),
      [&clock, limit, aw = std::move(aw)]() mutable -> asio::awaitable<bool> {
        auto bounded = core::with_timeout(clock, limit, std::move(aw));
        auto r = co_await std::move(bounded);
        co_return r.has_value();
      },
      [done](std::exception_ptr e, bool in_time) { done->set_value(!e && in_time); });
  try {
    return finished.get();
  } catch (const std::future_error&) {
    return false;  // the runtime went away with the wait: nothing more to wait for
  }
}

namespace {

void end_task(const asio::any_io_executor& runtime, core::Clock& clock,
              const std::function<std::optional<TaskEnd>()>& take) {
  if (!take) return;
  auto ending = take();
  if (!ending) return;
  // On time-out the task is left to end with the process.
  (void)block_on_for(runtime, clock, kTaskWaitBound, (*ending)());
}

}  // namespace

void run_exit_steps(const asio::any_io_executor& runtime, core::Clock& clock, ExitSteps& steps) {
  if (steps.save_placement) steps.save_placement();
  if (steps.queued_events && steps.queued_events() > 0 && steps.has_session && steps.has_session() &&
      steps.upload_events) {
    (void)block_on_for(runtime, clock, kUploadBound, steps.upload_events());
  }
  end_task(runtime, clock, steps.take_held_connection);
  end_task(runtime, clock, steps.take_current_connection);
  end_task(runtime, clock, steps.release_stray_hold);
}

void run_exit_sequence(const asio::any_io_executor& runtime, core::Clock& clock, ExitSteps& steps) {
  (void)start_exit_watchdog();  // without it the exit has no 20 s guarantee, and goes on
  run_exit_steps(runtime, clock, steps);
}

}  // namespace qel::gui::shell

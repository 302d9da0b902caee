#pragma once
// The end of the program: the watchdog that ends the process 20 s after the
// exit began, and the exit steps with their bounded waits (3 s for the
// usage upload, 5 s for each connection task), run on the App's runtime
// while the UI thread blocks.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "qel-core/async/clock.hpp"

namespace qel::gui::shell {

inline constexpr auto kExitWatchdogDelay = std::chrono::seconds(20);
inline constexpr auto kUploadBound = std::chrono::seconds(3);
inline constexpr auto kTaskWaitBound = std::chrono::seconds(5);

// Starts the detached thread "exit-watchdog": after delay it logs "shutting
// down took too long; ending the process" and calls end_process (by
// default the process ends with exit code 0). False when the thread could
// not be started.
bool start_exit_watchdog(std::chrono::milliseconds delay = kExitWatchdogDelay,
                         std::function<void()> end_process = {});

// A connection task being ended: its release flag set and its token
// cancelled by take(); the awaitable ends when the task has.
using TaskEnd = std::function<boost::asio::awaitable<void>()>;

struct ExitSteps {
  std::function<void()> save_placement;
  // The usage upload; all three empty without an account model.
  std::function<std::size_t()> queued_events;
  std::function<bool()> has_session;
  std::function<boost::asio::awaitable<void>()> upload_events;
  // Take the slot (left empty), release the kill switch, cancel; none for
  // an empty slot.
  std::function<std::optional<TaskEnd>()> take_held_connection;
  std::function<std::optional<TaskEnd>()> take_current_connection;
  // The network the window shows held with no run behind it: let go as the
  // runs are, within the same bound; none when nothing is held so.
  std::function<std::optional<TaskEnd>()> release_stray_hold;
};

// Blocks this thread until aw has ended on the executor or limit has
// passed on the clock; true when it ended in time. On time-out aw is
// abandoned.
bool block_on_for(const boost::asio::any_io_executor& runtime, core::Clock& clock, core::Clock::Duration limit,
                  boost::asio::awaitable<void> aw);

// Steps 2 to 5 of App::on_exit (the watchdog is step 1, started by the
// caller first), then the release of a hold with no run.
void run_exit_steps(const boost::asio::any_io_executor& runtime, core::Clock& clock, ExitSteps& steps);

// App::on_exit whole: the watchdog first, then the steps.
void run_exit_sequence(const boost::asio::any_io_executor& runtime, core::Clock& clock, ExitSteps& steps);

}  // namespace qel::gui::shell

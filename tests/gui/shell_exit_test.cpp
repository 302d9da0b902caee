// The exit: its steps in order, each wait bounded on the clock, and the
// watchdog.

#include "qel-platform/coro_warnings.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "qel-core/async/sleep.hpp"
#include "qel-gui/shell/exit_sequence.hpp"

namespace qel::gui::shell {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The App's runtime: an io_context on a thread of its own.
struct Runtime {
  // Members are built in the order of their declaration, so the thread must stay last: it calls
  // io.run() at once and needs the context and the work guard ready. Without the guard run() would
  // return as soon as it had nothing to do.
  Runtime() : work(io.get_executor()), thread([this] { io.run(); }) {}
  ~Runtime() {
    // Dropping the guard is not enough when a test leaves a task hanging; stop() makes run()
    // return regardless. The join must come before the members are destroyed, since the thread
    // still uses io and a joinable std::thread ends the program when destroyed.
    work.reset();
    io.stop();
    thread.join();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;
};

// Runs the steps on a thread of their own (the UI thread) and moves the
// manual clock to each wait's deadline once the wait is parked on it.
std::chrono::steady_clock::duration run_with_clock(Runtime& rt, core::ManualClock& clock, ExitSteps& steps) {
  auto start = clock.now();
  // run_exit_steps blocks its caller during each wait, so it needs a thread of its own while this
  // one moves the clock.
  auto ui = std::async(std::launch::async, [&] { run_exit_steps(rt.io.get_executor(), clock, steps); });
  while (ui.wait_for(2ms) != std::future_status::ready) {
    // Only the bounds' deadlines: a hanging task's own far sleep is never due.
    auto next = clock.next_deadline();
    // Stepping exactly onto a deadline makes the elapsed time the sum of the bounds used.
    // Deadlines beyond kTaskWaitBound are left alone, otherwise a task that should hang would
    // finish.
    if (next && *next - clock.now() <= kTaskWaitBound) clock.advance_to(*next);
  }
  // get() passes on an exception thrown by the steps, which would otherwise go unnoticed.
  ui.get();
  return clock.now() - start;
}

// Stands for a task that does not end: its 1000 hours are far past the bounds that run_with_clock
// steps to.
asio::awaitable<void> never(core::Clock& clock) {
  auto s = core::sleep_for(clock, std::chrono::hours(1000));
  co_await std::move(s);
}
asio::awaitable<void> at_once() { co_return; }

TEST(ExitSequence, NothingToDoReturnsAfterThePlacement) {
  Runtime rt;
  core::ManualClock clock;
  std::vector<std::string> done;
  // The steps that are not set are skipped, so only the placement is saved and the manual clock
  // does not move.
  ExitSteps steps;
  steps.save_placement = [&] { done.push_back("placement"); };
  EXPECT_EQ(run_with_clock(rt, clock, steps), 0s);
  EXPECT_EQ(done, std::vector<std::string>{"placement"});
}

TEST(ExitSequence, UploadOnlyWithEventsAndASession) {
  // Neither queued events nor a session is enough alone; the upload runs only in the third case,
  // which has both.
  struct Case {
    std::size_t events;
    bool session;
    bool uploaded;
  } cases[] = {{0, true, false}, {3, false, false}, {3, true, true}};
  for (auto c : cases) {
    Runtime rt;
    core::ManualClock clock;
    bool uploaded = false;
    ExitSteps steps;
    steps.queued_events = [&] { return c.events; };
    steps.has_session = [&] { return c.session; };
    steps.upload_events = [&]() -> asio::awaitable<void> {
      // An awaitable starts when it is awaited, not when the function is called, so this flag
      // proves that the coroutine really ran.
      uploaded = true;
      co_return;
    };
    run_with_clock(rt, clock, steps);
    EXPECT_EQ(uploaded, c.uploaded) << c.events << " " << c.session;
  }
}

TEST(ExitSequence, HangingWaitsEndAtTheirBoundsHeldFirst) {
  Runtime rt;
  core::ManualClock clock;
  std::vector<std::string> order;
  ExitSteps steps;
  steps.save_placement = [&] { order.push_back("placement"); };
  steps.queued_events = [] { return std::size_t{1}; };
  steps.has_session = [] { return true; };
  // This lambda is a plain function, so its name is recorded at the call, before the returned
  // coroutine starts to wait.
  steps.upload_events = [&] { order.push_back("upload"); return never(clock); };
  steps.take_held_connection = [&]() -> std::optional<TaskEnd> {
    order.push_back("held");
    // A TaskEnd wraps a function that yields the awaitable to wait on. Here that awaitable hangs,
    // so only the bound can end the wait.
    return TaskEnd([&] { return never(clock); });
  };
  steps.take_current_connection = [&]() -> std::optional<TaskEnd> {
    order.push_back("current");
    return TaskEnd([&] { return never(clock); });
  };
  // The waits run one after another, so their bounds add up to 13 s. Waits running side by side
  // would give a smaller figure.
  EXPECT_EQ(run_with_clock(rt, clock, steps), 13s) << "3 s + 5 s + 5 s, before the 20 s watchdog";
  EXPECT_EQ(order, (std::vector<std::string>{"placement", "upload", "held", "current"}));
}

TEST(ExitSequence, FinishedTasksDoNotWait) {
  Runtime rt;
  core::ManualClock clock;
  int ended = 0;
  ExitSteps steps;
  // An empty optional means there is no connection to wait for, and the step passes without a
  // wait.
  steps.take_held_connection = [] { return std::optional<TaskEnd>(); };
  steps.take_current_connection = [&]() -> std::optional<TaskEnd> {
    return TaskEnd([&] {
      ++ended;
      return at_once();
    });
  };
  // No manual time passes, so a finished task ends its wait at once and does not use up the bound.
  EXPECT_EQ(run_with_clock(rt, clock, steps), 0s);
  EXPECT_EQ(ended, 1);
  // The result is true when the task ended within the limit. Nothing moves the clock here, so the
  // limit cannot have run out.
  EXPECT_TRUE(block_on_for(rt.io.get_executor(), clock, 1s, at_once()));
}

TEST(ExitSequence, WatchdogEndsAStuckExit) {
  std::promise<void> ended;
  // The action is passed in, so the test can observe it instead of ending its own process. The
  // watchdog takes no clock and runs on real time: 10 ms triggers it, and the 10 s below only
  // allow for a slow machine.
  ASSERT_TRUE(start_exit_watchdog(10ms, [&] { ended.set_value(); }));
  EXPECT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace qel::gui::shell

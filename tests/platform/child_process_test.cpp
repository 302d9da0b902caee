#include "qel-platform/coro_warnings.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "qel-platform/linux/child_process.hpp"

namespace qel::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A descriptor that reads as ready at once.
int ready_descriptor() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  (void)!::write(fds[1], "x", 1);
  ::close(fds[1]);
  return fds[0];
}

// The reactor reports `first` and `second` ready in one pass. Woken by
// `first`, the task closes `second` and starts a child, whose pidfd takes the
// reactor slot `second` let go while its event is still queued: the child's
// wait then wakes with a readiness that is not its own. The wait must take
// it as a hint and go on waiting without holding the loop: a timer due long
// before the child ends still fires while it runs.
TEST(ChildProcess, AReadinessThatIsNotTheChildsHoldsNeitherTheWaitNorTheLoop) {
  asio::io_context io(1);
  asio::posix::stream_descriptor first(io, ready_descriptor());
  asio::posix::stream_descriptor second(io, ready_descriptor());
  ASSERT_TRUE(first.is_open() && second.is_open());

  std::optional<pid_t> child_pid;
  std::optional<Result<int>> waited;
  std::optional<bool> running_at_timer;

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await first.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
        second.close();
        auto child = ChildProcess::spawn(io.get_executor(), "/bin/sleep", {"sleep", "2"}, {});
        if (!child) {
          waited = std::unexpected(child.error());
          co_return;
        }
        child_pid = child->id();
        auto waiting = child->wait();
        waited = co_await std::move(waiting);
      },
      asio::detached);

  asio::steady_timer timer(io, 300ms);
  timer.async_wait([&](const boost::system::error_code&) {
    // Still ours and unreaped: the child has not been waited for yet.
    running_at_timer = child_pid && ::waitid(P_PID, *child_pid, nullptr, WEXITED | WNOHANG | WNOWAIT) == 0;
  });

  io.run_for(10s);
  ASSERT_TRUE(waited.has_value()) << "the wait did not end";
  ASSERT_TRUE(*waited) << waited->error().display();
  EXPECT_TRUE(WIFEXITED(**waited) && WEXITSTATUS(**waited) == 0) << **waited;
  ASSERT_TRUE(running_at_timer.has_value());
  EXPECT_TRUE(*running_at_timer) << "the loop was held until the child ended";
}

// Runs one wait of `child` on `io` to its end.
std::optional<Result<int>> wait_on(asio::io_context& io, ChildProcess& child) {
  std::optional<Result<int>> waited;
  io.restart();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto waiting = child.wait();
        waited = co_await std::move(waiting);
      },
      asio::detached);
  io.run_for(5s);
  return waited;
}

// A child that ended before anything waited (after a cancelled wait, say)
// is reaped at once, and every later wait gives its status: a wait that lost
// a race to another arm may have reaped it already.
TEST(ChildProcess, AWaitAfterTheChildEndedEndsAtOnceWithItsStatus) {
  asio::io_context io(1);
  auto child = ChildProcess::spawn(io.get_executor(), "/bin/true", {"true"}, {});
  ASSERT_TRUE(child) << child.error().display();
  // Gone before anything waits on its pidfd.
  ::waitid(P_PID, child->id(), nullptr, WEXITED | WNOWAIT);
  for (int round = 0; round < 2; ++round) {
    auto waited = wait_on(io, *child);
    ASSERT_TRUE(waited && *waited) << round << ": " << (waited ? waited->error().display() : "the wait did not end");
    EXPECT_TRUE(WIFEXITED(**waited) && WEXITSTATUS(**waited) == 0) << round;
  }
}

}  // namespace
}  // namespace qel::platform

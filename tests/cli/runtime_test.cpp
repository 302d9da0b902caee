// The subcommands' runtime: a body and everything it spawns or makes from
// its executor stay on one thread; other strands run on the other loops;
// block_on ends with the body and destroys whatever is still parked.

#include "qel-platform/coro_warnings.hpp"

#include <atomic>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "qel-client/cli/runtime.hpp"
#include "qel-core/async/notify.hpp"
#include "qel-core/async/task.hpp"
#include "refusing_spawner.hpp"

namespace qel::client::cli {
namespace {

namespace asio = boost::asio;

// Resumes once through the executor's timer queue (already due), then says where it runs.
asio::awaitable<std::thread::id> thread_of_child() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(0));
  co_await timer.async_wait(asio::use_awaitable);
  co_return std::this_thread::get_id();
}

TEST(Runtime, ABodyAndWhatItSpawnsShareOneThreadWhileOtherStrandsUseTheOtherLoops) {
  auto started = Runtime::start(4);
  ASSERT_TRUE(started);
  auto& runtime = **started;
  EXPECT_EQ(runtime.threads(), 4u);
  auto body_strand = runtime.make_strand();
  std::set<std::thread::id> others;
  std::thread::id body_thread, child_thread, timer_thread;
  auto r = runtime.block_on(body_strand, [&]() -> asio::awaitable<Result<void>> {
    body_thread = std::this_thread::get_id();
    // A child task and a timer made from the body's executor.
    auto child = core::spawn(co_await asio::this_coro::executor, thread_of_child());
    auto joined = co_await child.join();
    if (!joined) co_return fail("the child failed");
    child_thread = *joined;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(0));
    co_await timer.async_wait(asio::use_awaitable);
    timer_thread = std::this_thread::get_id();
    // The next three strands go to the other three loops.
    for (int i = 0; i < 3; ++i) {
      auto other = core::spawn(runtime.make_strand(), thread_of_child());
      auto got = co_await other.join();
      if (!got) co_return fail("a task on another loop failed");
      others.insert(*got);
    }
    co_return Result<void>{};
  });
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(child_thread, body_thread);
  EXPECT_EQ(timer_thread, body_thread);
  EXPECT_EQ(others.size(), 3u);
  EXPECT_FALSE(others.contains(body_thread));
}

TEST(Runtime, ParkedTasksAreDestroyedWhenTheBodyEndsAndAThrowIsAnError) {
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  {
    auto started = Runtime::start(2);
    ASSERT_TRUE(started);
    auto& runtime = **started;
    auto strand = runtime.make_strand();
    core::Notify never;
    auto r = runtime.block_on(strand, [&]() -> asio::awaitable<Result<void>> {
      // Parked on another loop for ever; it holds a guard that marks its end.
      auto guard = std::shared_ptr<void>(nullptr, [destroyed](void*) { destroyed->store(true); });
      auto parked = [](core::Notify n, std::shared_ptr<void> g) -> asio::awaitable<void> {
        co_await n.notified();
        (void)g;
      };
      auto task = core::spawn(runtime.make_strand(), parked(never, std::move(guard)));
      (void)task;  // dropped: detached
      co_return fail("done");
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "done");
    EXPECT_TRUE(destroyed->load()) << "block_on returned with a task still parked";
  }

  auto started = Runtime::start(1);
  ASSERT_TRUE(started);
  auto& runtime = **started;
  auto r = runtime.block_on(runtime.make_strand(), []() -> asio::awaitable<Result<void>> {
    throw std::runtime_error("boom");
    co_return Result<void>{};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "the subcommand failed unexpectedly: boom");
}

// A runtime of three loops starts five threads: three for its pool, then
// two for the loops when the body is run. Whichever the system refuses,
// the refusal is the result, the body never runs, and no thread is left.
TEST(Runtime, ARefusedThreadIsTheResultAndStopsWhatStarted) {
  for (int refused = 0; refused < 5; ++refused) {
    test::RefusingSpawner refuse(refused);
    auto started = Runtime::start(3, refuse.spawner());
    bool ran = false;
    Result<void> r;
    if (started) {
      r = (*started)->block_on((*started)->make_strand(), [&]() -> asio::awaitable<Result<void>> {
        ran = true;
        co_return Result<void>{};
      });
    } else {
      r = std::unexpected(std::move(started.error()));
    }
    ASSERT_FALSE(r) << "refused start " << refused;
    EXPECT_EQ(r.error().display(), "Resource temporarily unavailable (os error 11)");
    EXPECT_FALSE(ran);
    EXPECT_EQ(started.has_value(), refused >= 3);
    EXPECT_EQ(refuse.live->load(), 0) << "refused start " << refused;
  }
}

}  // namespace
}  // namespace qel::client::cli

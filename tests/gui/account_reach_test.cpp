// The reachability check of the control plane, with the name lookup
// injected and time on a manual clock.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "control_plane/test_control_plane.hpp"
#include "qel-control/control_plane.hpp"
#include "qel-core/async/task.hpp"
#include "qel-gui/account/reach.hpp"
#include "run_sync.hpp"
#include "started_pool.hpp"

namespace qel::gui {
namespace {

using testcp::Reply;
using testcp::TestControlPlane;

// Runs the reachability check against a scripted local server or a loopback port taken from
// unused_port(), and compares the two flags it returns. The first is true when an HTTP answer
// came, the second when one came or the host needs no lookup or resolves. open() ties the control
// plane to the manual clock, and the injected lookup replaces the machine's name service. The
// timing tests also step their own io_context by hand, so time passes only between steps.
class Reach : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("qel-reach-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_ / "program");
    auto s = TestControlPlane::start();
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use server_
    // without checking it.
    ASSERT_TRUE(s);
    server_ = std::move(*s);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::shared_ptr<control::ControlPlane> open(const std::string& addresses) {
    auto id = core::Identity::generate();
    control::ControlOptions o;
    o.program_dir = folder_ / "program";
    o.clock = &clock_;
    auto cp = control::ControlPlane::open(addresses, std::move(*id), folder_, o);
    EXPECT_TRUE(cp);
    return *cp;
  }
  ReachOptions options(NameLookup lookup) {
    // The wrapper writes looked_up_ without a lock, so tests read it only after run_sync has
    // returned.
    return ReachOptions{&pool_, [this, lookup](const std::string& host) {
                          looked_up_ = host;
                          return lookup(host);
                        }};
  }
  std::string refused() const { return "http://127.0.0.1:" + std::to_string(TestControlPlane::unused_port()); }

  // Declared first and so destroyed last, after the pool and the server.
  core::ManualClock clock_;
  std::unique_ptr<core::WorkerPool> pool_owner_ = qel::test::started_pool(2);
  core::WorkerPool& pool_ = *pool_owner_;
  std::filesystem::path folder_;
  std::unique_ptr<TestControlPlane> server_;
  std::string looked_up_;
};

TEST_F(Reach, AnyAnswerCountsAndNoTokenGoes) {
  auto cp = open(server_->address());
  // A stored session gives the check a token it could send; without one the missing header would
  // prove nothing.
  cp->store_session("tok");
  // Neither an error status nor a 100,000 byte body turns an answer into a failure.
  server_->script("GET", "/v1/downloads", Reply::json(500, std::string(100'000, 'x')));
  auto got = qel::test::run_sync(check_control_plane_reach(*cp, options([](auto&) { return false; })));
  EXPECT_EQ(got, (ControlPlaneReach{true, true}));
  ASSERT_EQ(server_->requests().size(), 1u);
  EXPECT_FALSE(server_->requests().front().header("authorization"));
  EXPECT_TRUE(looked_up_.empty());
}

TEST_F(Reach, WithoutAnAnswerTheHostNameDecides) {
  struct Case {
    std::string address;
    bool resolves;
    ControlPlaneReach want;
    std::string looked_up;
  };
  const std::string port = std::to_string(TestControlPlane::unused_port());
  const std::vector<Case> cases{
      {"http://127.0.0.1:" + port, false, {false, true}, ""},
      {"http://[::1]:" + port, false, {false, true}, ""},
      {"http://localhost:" + port, true, {false, true}, "localhost"},
      {"http://localhost:" + port, false, {false, false}, "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // The third case leaves "localhost" here; kept, it would hide a missing lookup in the fourth.
    looked_up_.clear();
    auto cp = open(c.address);
    auto got = qel::test::run_sync(
        check_control_plane_reach(*cp, options([r = c.resolves](auto&) { return r; })));
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(looked_up_, c.looked_up);
  }
}

TEST_F(Reach, ALookupPastFourSecondsIsNotAwaited) {
  auto cp = open("http://localhost:" + std::to_string(TestControlPlane::unused_port()));
  // The lookup may still be spinning when the test body ends, so it shares ownership of both
  // flags.
  auto gate = std::make_shared<std::atomic<bool>>(false);
  boost::asio::io_context io;
  auto started = std::make_shared<std::atomic<bool>>(false);
  ReachOptions slow{&pool_, [gate, started](const std::string&) {
                      started->store(true);
                      while (!gate->load()) std::this_thread::yield();
                      return true;
                    }};
  auto task = core::spawn(io.get_executor(), check_control_plane_reach(*cp, slow));
  std::optional<ControlPlaneReach> got;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    auto joining = task.join();
    auto r = co_await std::move(joining);
    if (r) got = *r;
  }, boost::asio::detached);
  // The clock must not move before the lookup runs, or the four seconds would not be measured
  // against it.
  ASSERT_TRUE(qel::test::run_until(io, [&] { return started->load(); }));
  clock_.advance(std::chrono::milliseconds(3999));
  // Handles whatever came due at 3999 ms; without it the empty result would prove nothing.
  qel::test::run_ready(io);
  EXPECT_FALSE(got);
  clock_.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(qel::test::run_until(io, [&] { return got.has_value(); }));
  EXPECT_EQ(*got, (ControlPlaneReach{false, false}));
  // Lets the worker leave its loop, which would otherwise spin forever.
  gate->store(true);
}

TEST_F(Reach, ADelayedCheckCancelledEarlySendsNothing) {
  auto cp = open(server_->address());
  boost::asio::io_context io;
  auto task = core::spawn(io.get_executor(), reach_check_after_delay(cp, options([](auto&) { return true; })));
  // The task must reach its wait before the clock moves, or the delay would start from the later
  // time.
  qel::test::run_ready(io);
  clock_.advance(std::chrono::milliseconds(4999));
  qel::test::run_ready(io);
  task.abort();
  qel::test::run_ready(io);
  // A timer that survived the abort would fire now and show up as a request.
  clock_.advance(std::chrono::seconds(10));
  qel::test::run_ready(io);
  EXPECT_TRUE(server_->requests().empty());
}

}  // namespace
}  // namespace qel::gui

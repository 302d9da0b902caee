// Control-plane requests keep their connection for the next request, over
// plain HTTP and HTTPS alike; a new route generation starts a new client
// whose predecessor closes what it kept, and an exchange cut short by the
// time limit never leaves its half-used connection to the next request.

#include "qel-platform/coro_warnings.hpp"

#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "control_fixture.hpp"
#include "control_plane/test_control_plane.hpp"
#include "qel-control/request.hpp"
#include "qel-control/route_generation.hpp"
#include "run_sync.hpp"

namespace qel::control {
namespace {

using namespace std::chrono_literals;
using testcp::Reply;
using testcp::TestControlPlane;

TEST(ControlConnections, RequestsInARowShareOneConnectionUntilTheRoutesChange) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    auto s = TestControlPlane::start(TestControlPlane::Options{.tls = tls});
    ASSERT_TRUE(s);
    auto& server = **s;
    test::Folder folder;
    ControlOptions options;
    if (tls) options.ca_file = server.ca_file();
    auto cp = test::open_control(server.address(), folder.path(), options);

    ASSERT_TRUE(qel::test::run_sync(cp->get_me()));
    ASSERT_TRUE(qel::test::run_sync(cp->connect("n-1")));
    ASSERT_TRUE(qel::test::run_sync(cp->disconnect()));
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(server.connections(), 1u);
    EXPECT_EQ(server.open_connections(), 1u);

    // Routes changed: the connection may follow an outdated route. The next
    // request goes out on a new one, and the old client closes its own.
    advance_route_generation();
    ASSERT_TRUE(qel::test::run_sync(cp->get_me()));
    EXPECT_EQ(server.connections(), 2u);
    EXPECT_TRUE(server.wait_open_connections(1, 5s)) << server.open_connections() << " connections open";
    ASSERT_TRUE(qel::test::run_sync(cp->get_me()));
    EXPECT_EQ(server.connections(), 2u);

    // Dropping the client closes what it kept.
    cp.reset();
    EXPECT_TRUE(server.wait_open_connections(0, 5s));
  }
}

TEST(ControlConnections, ConcurrentRequestsFromSeveralThreadsAllGetTheirAnswer) {
  auto s = TestControlPlane::start();
  ASSERT_TRUE(s);
  auto& server = **s;
  test::Folder folder;
  auto cp = test::open_control(server.address(), folder.path());
  boost::asio::io_context io;
  constexpr int kRequests = 8;  // as many as a client keeps idle
  std::atomic<int> answered{0}, failed{0};
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kRequests; ++i)
      boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
        auto asking = cp->get_me();
        auto me = co_await std::move(asking);
        ++(me ? answered : failed);
      }, boost::asio::detached);
    std::vector<std::thread> threads;
    io.restart();
    for (int t = 0; t < 4; ++t) threads.emplace_back([&io] { io.run_for(std::chrono::seconds(20)); });
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(answered.load(), 2 * kRequests);
  EXPECT_EQ(failed.load(), 0);
  // The second round found the first round's connections idle.
  EXPECT_LE(server.connections(), static_cast<std::size_t>(kRequests));
}

TEST(ControlConnections, AnExchangeCutShortByTheTimeLimitIsNotReused) {
  auto s = TestControlPlane::start();
  ASSERT_TRUE(s);
  auto& server = **s;
  test::Folder folder;
  core::ManualClock clock;
  auto cp = test::open_control(server.address(), folder.path(), ControlOptions{.clock = &clock});
  ASSERT_TRUE(qel::test::run_sync(cp->get_me()));

  // The same connection, this time never answered.
  server.script("GET", "/v1/me", {Reply{.mode = Reply::Mode::BlackHole}, Reply::json(200, testcp::me_body({}))});
  boost::asio::io_context io;
  std::optional<Result<records::Me>> got;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> { got = co_await cp->get_me(); },
                        boost::asio::detached);
  ASSERT_TRUE(qel::test::run_until(io, [&] { return server.requests().size() == 2; }));
  EXPECT_EQ(server.connections(), 1u);
  clock.advance(kControlTimeLimit);
  ASSERT_TRUE(qel::test::run_until(io, [&] { return got.has_value(); }));
  ASSERT_FALSE(*got);
  EXPECT_TRUE(server.wait_open_connections(0, 5s));

  auto again = qel::test::run_sync(cp->get_me());
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(server.connections(), 2u);
}

}  // namespace
}  // namespace qel::control

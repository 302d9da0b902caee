#include "qel-platform/coro_warnings.hpp"
// The window's link against the real service program, as root: the test
// node in one network namespace, `qel-client service` in another, joined
// by a veth pair. A link connection is started, followed to connected and
// ended by the user's disconnect.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "node_pair.hpp"
#include "qel-core/identity.hpp"
#include "connection_bench.hpp"
#include "qel-gui/connection/follow.hpp"
#include "qel-gui/connection/outcome.hpp"
#include "qel-gui/connection/start.hpp"
#include "qel-gui/link/connection_tasks.hpp"
#include "qel-gui/link/requests.hpp"
#include "run_sync.hpp"

namespace qel::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The test node in one namespace, the service program in another, and
// the link that reaches the node.
struct RealService {
  std::unique_ptr<test::NodePair> pair;
  fs::path dir, etc;
  std::string socket;
  std::string link;
  std::unique_ptr<test::RunningProgram> service;

  // False (with a failure recorded) when something could not be set up.
  bool start() {
    auto started = test::NodePair::start();
    EXPECT_TRUE(started) << started.error().display();
    if (!started) return false;
    pair = std::move(*started);
    const auto& client_ns = pair->client_ns();
    // The service's name-server changes stay in the namespace's own file.
    etc = "/etc/netns/" + client_ns.name();
    fs::create_directories(etc);
    std::ofstream(etc / "resolv.conf") << "nameserver 192.0.2.53\n";

    dir = fs::temp_directory_path() / fmt::format("qel-gui-service-{}", ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    socket = (dir / "service.sock").string();
    auto s = test::RunningProgram::start({"/usr/sbin/ip", "netns", "exec", client_ns.name(), test::client_program(),
                                          "service", "--listen", socket, "--state-dir", (dir / "state").string()});
    if (!s) return false;
    service = std::move(s);
    for (int i = 0; i < 500 && !fs::exists(socket); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(fs::exists(socket)) << service->err();
    link = pair->link();
    return fs::exists(socket);
  }
  ~RealService() {
    if (service) {
      service->signal(SIGTERM);
      service->finish(15s);
    }
    if (!dir.empty()) fs::remove_all(dir);
    if (!etc.empty()) fs::remove_all(etc);
  }
};

bool resolved_runs() { return fs::exists("/run/systemd/resolve"); }

TEST(RealService, ALinkConnectionIsFollowedToConnectedAndEnded) {
  QEL_REQUIRE_TUN();
  RealService real;
  ASSERT_TRUE(real.start());

  auto identity = core::Identity::generate();
  ASSERT_TRUE(identity);
  client::Options options;
  options.keep_dns = true;  // this window leaves the name servers alone
  client::Connect connect{client::Target{client::Target::Link{real.link, identity->to_base64()}}, options, false,
                          false};

  boost::asio::io_context io;
  ClientShared shared(real.socket, nullptr);
  CardStatus card;
  StopHandle stop;
  stop.release->store(true);
  bool seen_connected = false;
  std::optional<Result<void>> result;
  boost::asio::co_spawn(
      io,
      [](TaskContext ctx, client::Connect c, std::optional<Result<void>>& out) -> boost::asio::awaitable<void> {
        auto running = connection_supervisor(std::move(ctx), std::move(c));
        out = co_await std::move(running);
      }(TaskContext{shared, card, stop, nullptr}, connect, result),
      boost::asio::detached);
  auto limit = std::chrono::steady_clock::now() + 40s;
  while (!result && std::chrono::steady_clock::now() < limit) {
    io.run_one_for(50ms);
    if (!seen_connected && std::holds_alternative<client::phase::Connected>(card.status.current().phase)) {
      seen_connected = true;
      stop.token.cancel();
    }
  }
  ASSERT_TRUE(result.has_value()) << "no end within the bound\n" << real.service->err();
  EXPECT_TRUE(seen_connected) << real.service->err();
  EXPECT_TRUE(*result) << result->error().display() << "\n" << real.service->err();
  EXPECT_TRUE(std::holds_alternative<client::phase::Idle>(card.status.current().phase));
}

bool connected(const std::optional<ActiveConnection>& c) {
  return c && std::holds_alternative<client::phase::Connected>(c->card.status.current().phase);
}

// One window starts a connection from its settings; a second window opens,
// adopts the run the service has, and its user disconnects: both end cleanly.
TEST(RealService, AWindowStartsAConnectionAndASecondOneAdoptsAndEndsIt) {
  QEL_REQUIRE_TUN();
  if (resolved_runs()) GTEST_SKIP() << "systemd-resolved runs: the service would change the host's name servers";
  RealService real;
  ASSERT_TRUE(real.start());

  testing::FakeHost first(real.socket, core::system_clock());
  first.link_value = " " + real.link + " ";
  start_connection(first.fields, first);
  ASSERT_TRUE(first.fields.connection) << first.fields.connection_notice.value_or("");

  auto run_both = [&](testing::FakeHost* second, const std::function<bool()>& done) {
    auto limit = std::chrono::steady_clock::now() + 40s;
    while (!done() && std::chrono::steady_clock::now() < limit) {
      first.io.run_one_for(10ms);
      if (second) second->io.run_one_for(10ms);
    }
    return done();
  };
  ASSERT_TRUE(run_both(nullptr, [&] { return connected(first.fields.connection) || first.fields.connection->task.is_finished(); }))
      << real.service->err();
  ASSERT_TRUE(connected(first.fields.connection)) << real.service->err();

  testing::FakeHost second(real.socket, core::system_clock());
  std::optional<Result<client::Status>> status;
  boost::asio::co_spawn(
      second.io,
      [](ClientShared link, std::optional<Result<client::Status>>& out) -> boost::asio::awaitable<void> {
        auto connecting = link.connect_service();
        auto client = co_await std::move(connecting);
        if (!client) {
          out = std::unexpected(std::move(client.error()));
          co_return;
        }
        auto asking = request_status(*client);
        out = co_await std::move(asking);
      }(second.link, status),
      boost::asio::detached);
  ASSERT_TRUE(run_both(&second, [&] { return status.has_value(); }));
  ASSERT_TRUE(*status) << (*status).error().display();
  ASSERT_EQ((*status)->runs.size(), 1u);
  follow_running_connection(second.fields, second, (*status)->runs);
  ASSERT_TRUE(second.fields.connection);
  EXPECT_TRUE(second.fields.connection->connected_at);
  EXPECT_FALSE(second.fields.hold_notice);

  second.fields.connection->stop.token.cancel();
  ASSERT_TRUE(run_both(&second, [&] {
    return first.fields.connection->task.is_finished() && second.fields.connection->task.is_finished();
  })) << real.service->err();
  poll_connection_task(first.fields, first);
  poll_connection_task(second.fields, second);
  EXPECT_FALSE(first.fields.connection);
  EXPECT_FALSE(second.fields.connection);
  EXPECT_FALSE(first.fields.connection_notice) << *first.fields.connection_notice;
  EXPECT_FALSE(second.fields.connection_notice) << *second.fields.connection_notice;
  EXPECT_FALSE(first.fields.hold_notice);
  EXPECT_EQ(first.fields.service_state, 255);
}

}  // namespace
}  // namespace qel::gui

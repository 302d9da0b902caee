#include "qel-platform/coro_warnings.hpp"
// The window's link against the real service program, as root: the test
// node in one network namespace, `qel-client service` in another, joined
// by a veth pair. A link connection is started, followed to connected and
// ended by the user's disconnect.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "node_pair.hpp"
#include "qel-core/identity.hpp"
#include "qel-gui/link/connection_tasks.hpp"
#include "run_sync.hpp"

namespace qel::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(RealService, ALinkConnectionIsFollowedToConnectedAndEnded) {
  QEL_REQUIRE_TUN();
  auto pair = test::NodePair::start();
  ASSERT_TRUE(pair) << pair.error().display();
  const auto& client_ns = (*pair)->client_ns();

  const fs::path dir = fs::temp_directory_path() / fmt::format("qel-gui-service-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string socket = (dir / "service.sock").string();

  auto service = test::RunningProgram::start({"/usr/sbin/ip", "netns", "exec", client_ns.name(), test::client_program(),
                                              "service", "--listen", socket, "--state-dir", (dir / "state").string()});
  ASSERT_TRUE(service);
  for (int i = 0; i < 500 && !fs::exists(socket); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(socket)) << service->err();

  auto identity = core::Identity::generate();
  ASSERT_TRUE(identity);
  const std::string link = (*pair)->link();
  client::Options options;
  options.keep_dns = true;  // the namespace shares the host's resolver files
  client::Connect connect{client::Target{client::Target::Link{link, identity->to_base64()}}, options, false, false};

  boost::asio::io_context io;
  ClientShared shared(socket, nullptr);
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
  ASSERT_TRUE(result.has_value()) << "no end within the bound\n" << service->err();
  EXPECT_TRUE(seen_connected) << service->err();
  EXPECT_TRUE(*result) << result->error().display() << "\n" << service->err();
  EXPECT_TRUE(std::holds_alternative<client::phase::Idle>(card.status.current().phase));

  service->signal(SIGTERM);
  service->finish(15s);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qel::gui

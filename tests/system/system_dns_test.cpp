// Tunnel name servers: the apply task and the fallback that gives the
// host's own name servers back, with systemd-resolved scripted and the
// resolv.conf backend on a file of the test's own.
#include "qel-platform/coro_warnings.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ip_text.hpp"
#include "log_lines.hpp"
#include "qel-client/system/dns.hpp"
#include "qel-core/async/notify.hpp"
#include "qel-observe/log_capture.hpp"
#include "support/fake_runner.hpp"
#include "support/run_sync.hpp"

namespace qel::client {
namespace {

namespace asio = boost::asio;
using test::FakeRunner;
using test::run_sync;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using qel::test::addr;

// The manager's events as "<level number> <message> name=value ...".
std::vector<std::string> manager_lines(const observe::CaptureDispatcher& log) {
  return qel::test::level_lines(log, "qel_client::manager");
}

// Holds every command until opened, so a test can act while one runs.
class GateRunner final : public platform::CommandRunner {
 public:
  asio::awaitable<Result<platform::CommandOutput>> execute(platform::CommandRequest request) override {
    // Recorded before the command can park, so lines shows what was started, not what finished.
    lines.push_back(test::command_line(request));
    // Checked per command. Once open is true, later commands run straight through without another
    // notification.
    if (!open) {
      auto waiting = gate.notified();
      co_await std::move(waiting);
    }
    co_return platform::CommandOutput{0, {}, {}};
  }
  core::Notify gate;
  bool open = false;
  std::vector<std::string> lines;
};

// The flag selects the resolvectl commands. The resolv.conf path does not exist, so no real file
// of the machine takes part.
NameServerHost resolved_host(std::shared_ptr<platform::CommandRunner> runner) {
  return NameServerHost{std::move(runner), platform::NameServerSettings{"/nonexistent/resolv.conf", true}};
}

// A fresh session: it has an interface name, no apply task, and is not settled.
SessionNameServers session() { return SessionNameServers{std::make_shared<const std::string>("qeltun0"), {}, false}; }

template <class F>
void drive(F body) {
  // The body receives this same context, so tasks it spawns run while its coroutine waits. body
  // and the inner closure both stay alive until run_sync returns, which matters because a lambda
  // coroutine reads its captures through the closure.
  asio::io_context io;
  run_sync(io, [&]() -> asio::awaitable<bool> {
    auto running = body(io);
    co_await std::move(running);
    co_return true;
  }());
}

TEST(TunnelDns, FallbackWithoutATaskOnlySettles) {
  auto runner = std::make_shared<FakeRunner>();
  auto s = session();
  observe::CaptureDispatcher log;
  observe::ScopedDispatcher scope(log);
  drive([&](asio::io_context&) { return dns_fallback(resolved_host(runner), s); });
  EXPECT_TRUE(s.settled);
  EXPECT_THAT(runner->command_lines(), IsEmpty());
  EXPECT_THAT(manager_lines(log), IsEmpty());
}

// The apply is held inside its first command when the fallback starts. The order of the recorded
// commands then proves that the revert waits for the whole apply.
TEST(TunnelDns, FallbackWaitsForTheApplyAndThenGivesBack) {
  auto runner = std::make_shared<GateRunner>();
  auto s = session();
  observe::CaptureDispatcher log;
  observe::ScopedDispatcher scope(log);
  drive([&](asio::io_context& io) -> asio::awaitable<void> {
    s.task = core::spawn(io, apply_tunnel_dns(resolved_host(runner), {addr("1.1.1.1"), addr("8.8.8.8")},
                                              s.interface_name));
    // Already settled before the fallback runs; the name servers must be given back all the same.
    s.settled = true;
    // Let the apply start and park on its first command.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    // Posted, not run here, so the gate opens only after this coroutine has given way. open is set
    // before the notification, so the woken command and the five after it do not park again.
    asio::post(io, [&] {
      runner->open = true;
      runner->gate.notify_one();
    });
    auto falling_back = dns_fallback(resolved_host(runner), s);
    co_await std::move(falling_back);
  });
  // The first four commands are the apply and the last two the give-back. The domain "~." tells
  // systemd-resolved to route all names to this link. Caches are flushed after each change, so
  // answers from the other servers are not reused.
  EXPECT_THAT(runner->lines, ElementsAre("resolvectl dns qeltun0 1.1.1.1 8.8.8.8", "resolvectl domain qeltun0 ~.",
                                         "resolvectl default-route qeltun0 true", "resolvectl flush-caches",
                                         "resolvectl revert qeltun0", "resolvectl flush-caches"));
  EXPECT_THAT(manager_lines(log), ElementsAre("3 names are resolved through the tunnel servers=[1.1.1.1, 8.8.8.8]",
                                     "2 names did not resolve through the tunnel; the system's own name servers are back"));
  // The fallback has joined the task and cleared it, so a handle is not left to be joined twice.
  EXPECT_FALSE(s.task);
}

TEST(TunnelDns, FailedApplyLeavesNothingToGiveBack) {
  // args leaves out the program name, so args[0] is the resolvectl verb. Only the second command
  // of the apply fails.
  auto runner = std::make_shared<FakeRunner>([](const platform::CommandRequest& r) -> Result<platform::CommandOutput> {
    if (r.args[0] == "domain") return FakeRunner::exit(1, "", "Failed to set domain configuration");
    return FakeRunner::ok();
  });
  auto s = session();
  observe::CaptureDispatcher log;
  observe::ScopedDispatcher scope(log);
  drive([&](asio::io_context& io) -> asio::awaitable<void> {
    s.task = core::spawn(io, apply_tunnel_dns(resolved_host(runner), {addr("1.1.1.1")}, s.interface_name));
    auto falling_back = dns_fallback(resolved_host(runner), s);
    co_await std::move(falling_back);
  });
  // The apply stops at the failing command, with no default-route or flush after it, and the
  // fallback sends no revert because the apply did not succeed.
  EXPECT_THAT(runner->command_lines(), ElementsAre("resolvectl dns qeltun0 1.1.1.1", "resolvectl domain qeltun0 ~."));
  ASSERT_EQ(manager_lines(log).size(), 1u);
  EXPECT_THAT(manager_lines(log)[0], ::testing::StartsWith("2 name servers not changed: names are still resolved by the local "
                                                  "network error=resolvectl domain qeltun0 ~. failed"));
}

TEST(TunnelDns, FailedGiveBackIsAWarning) {
  auto runner = std::make_shared<FakeRunner>([](const platform::CommandRequest& r) -> Result<platform::CommandOutput> {
    // The apply's own commands succeed, so there is something to give back and the failure comes
    // from the revert alone.
    if (r.args[0] == "revert") return FakeRunner::exit(1, "", "Link qeltun0 not known");
    return FakeRunner::ok();
  });
  auto s = session();
  observe::CaptureDispatcher log;
  observe::ScopedDispatcher scope(log);
  drive([&](asio::io_context& io) -> asio::awaitable<void> {
    s.task = core::spawn(io, apply_tunnel_dns(resolved_host(runner), {addr("1.1.1.1")}, s.interface_name));
    auto falling_back = dns_fallback(resolved_host(runner), s);
    co_await std::move(falling_back);
  });
  ASSERT_EQ(manager_lines(log).size(), 2u);
  // Entry 0 is the apply's success message; the warning comes second.
  EXPECT_THAT(manager_lines(log)[1], ::testing::StartsWith("2 giving the name servers back failed error=resolvectl revert"));
}

TEST(TunnelDns, ResolvConfBackendIsGivenBack) {
  // The process id keeps test runs at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("qel-dns-{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto file = dir / "resolv.conf";
  std::ofstream(file) << "nameserver 192.0.2.53\n";
  // Opens the file anew on each call, so it sees what is on disk at that moment.
  auto read = [&] {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  // With the flag false the file itself is rewritten, here one that belongs to the test.
  NameServerHost host{std::make_shared<FakeRunner>(), platform::NameServerSettings{file, false}};
  auto s = session();
  drive([&](asio::io_context& io) -> asio::awaitable<void> {
    s.task = core::spawn(io, apply_tunnel_dns(host, {addr("198.51.100.53")}, s.interface_name));
    // Joined by hand so that the file can be checked between apply and give-back. An apply that
    // ended without a value counts as failed.
    auto joining = s.task->join();
    EXPECT_TRUE((co_await std::move(joining)).value_or(false));
    // The handle was joined here; a fresh task stands in for the session's.
    s.task = core::spawn(io, []() -> asio::awaitable<bool> { co_return true; }());
    EXPECT_EQ(read(), "# QEL tunnel\nnameserver 198.51.100.53\n");
    auto falling_back = dns_fallback(host, s);
    co_await std::move(falling_back);
  });
  // The original content is back in full, without the tunnel's header line.
  EXPECT_EQ(read(), "nameserver 192.0.2.53\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qel::client

// The entry's choices: socket and folder, managed mode, the readiness
// datagram, and a stop-signal watch that cannot be installed.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <boost/asio/post.hpp>

#include "live_service.hpp"
#include "program_runner.hpp"
#include "qel-client/service/entry.hpp"
#include "qel-client/service/stop_signals.hpp"

namespace qel::test {
namespace {

using namespace qel::client::service;
using qel::records::Message;

// Sets a variable for one scope and puts the earlier state back at its end, unset included. A null
// value unsets the variable, while an empty string sets it to empty, a difference the tests below
// rely on. The environment belongs to the whole process, so guards on the same variable must end
// in reverse order of creation.
struct EnvGuard {
  std::string name;
  std::optional<std::string> old;
  EnvGuard(std::string n, const char* value) : name(std::move(n)) {
    // The text is copied into old because the pointer from getenv may go stale once setenv runs.
    if (const char* v = std::getenv(name.c_str())) old = v;
    if (value) ::setenv(name.c_str(), value, 1);
    else ::unsetenv(name.c_str());
  }
  ~EnvGuard() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

// The listen option beats the endpoint variable, which beats the default path. Managed mode
// depends on the options: either one turns it off, while the variable alone leaves it on, as the
// third case shows.
TEST(ServiceArgs, SocketFolderAndManagedMode) {
  struct Case {
    std::optional<std::string> listen;
    std::optional<std::filesystem::path> dir;
    const char* endpoint_env;
    std::string socket;
    bool managed;
  };
  std::vector<Case> cases{
      {std::nullopt, std::nullopt, nullptr, "/run/qel-client/service.sock", true},
      {std::nullopt, std::nullopt, "", "/run/qel-client/service.sock", true},
      {std::nullopt, std::nullopt, "/tmp/x.sock", "/tmp/x.sock", true},
      {"/tmp/a.sock", std::nullopt, "/tmp/x.sock", "/tmp/a.sock", false},
      {std::nullopt, "/tmp/state", nullptr, "/run/qel-client/service.sock", false},
  };
  for (const auto& c : cases) {
    EnvGuard env("QEL_SERVICE_ENDPOINT", c.endpoint_env);
    auto a = service_args(ServiceCommand{c.listen, c.dir, "info"});
    EXPECT_EQ(a.pipe_name, c.socket);
    EXPECT_EQ(a.managed, c.managed);
    if (c.dir) {
      EXPECT_EQ(a.state_dir, *c.dir);
    }
  }
}

TEST(StateDir, AnEmptyVariableCountsAsUnset) {
  struct Case {
    const char* value;
    std::string want;
  };
  // A relative path falls back to the default, and of a colon-separated list the first entry is
  // taken: /var/lib/q:/var/lib/other gives /var/lib/q.
  for (const auto& c : std::vector<Case>{{nullptr, "/var/lib/qel-client"},
                                         {"", "/var/lib/qel-client"},
                                         {"relative", "/var/lib/qel-client"},
                                         {"/var/lib/q:/var/lib/other", "/var/lib/q"}}) {
    EnvGuard env("STATE_DIRECTORY", c.value);
    EXPECT_EQ(service_state_dir(), c.want) << (c.value ? c.value : "unset");
  }
}

TEST(Managed, SystemdIsRecognisedAndToldOfReadiness) {
  {
    // The tests may themselves run under systemd, so its variable is cleared here; an empty
    // NOTIFY_SOCKET must count as none.
    EnvGuard a("INVOCATION_ID", nullptr);
    EnvGuard b("NOTIFY_SOCKET", "");
    EXPECT_FALSE(started_by_systemd());
  }
  auto dir = fresh_dir("notify");
  auto path = (dir / "notify.sock").native();
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  EnvGuard env("NOTIFY_SOCKET", path.c_str());
  EXPECT_TRUE(started_by_systemd());
  notify_service_manager("READY=1");
  char buf[64] = {};
  // A local datagram is already queued when the send returns, so there is no need to wait. If none
  // came, n is -1 and the text stays empty, which fails the comparison instead of hanging the
  // test.
  auto n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "READY=1");
  ::close(fd);
  std::filesystem::remove_all(dir);
}

// A service that nothing could stop must not run on: a failed install
// counts as the first stop signal.
TEST(StopSignalWatch, AFailedInstallIsLoggedAndStopsAtOnce) {
  service_log();
  core::CancelToken stop;
  // The callback plays the install step and reports failure. The call itself still succeeds: its
  // value is false for not installed, and the token is already cancelled when it returns.
  auto ok = watch_stop_signals(stop, [] { return boost::system::errc::make_error_code(boost::system::errc::not_supported); });
  ASSERT_TRUE(ok);
  EXPECT_FALSE(*ok);
  EXPECT_TRUE(stop.is_cancelled());
  EXPECT_TRUE(service_log().contains("the stop signals cannot be watched"));
  EXPECT_FALSE(service_log().contains("keeps running"));
  EXPECT_TRUE(service_log().contains("asked to stop"));
}

// Both modes run the same loops: a run's loop that is busy (here: blocked
// outright) leaves the windows served, and the runs' downlinks too.
TEST(RunService, ABusyRunLoopLeavesTheWindowsServedInBothModes) {
  service_log();
  for (bool managed : {false, true}) {
    auto dir = fresh_dir(managed ? "loops-managed" : "loops-by-hand");
    auto socket = (dir / "s.sock").native();
    std::promise<DataLoops> run_loop;
    ServiceDeps deps;
    // The loops become visible to the test here; the promise carries them out to the test's
    // thread, which waits for them below.
    deps.make_system = [&](const DataLoops& loops, const std::filesystem::path&) {
      run_loop.set_value(loops);
      return std::make_shared<FakeServiceSystem>();
    };
    core::CancelToken stop;
    std::optional<Result<void>> result;
    std::thread service([&] { result = run_service(ServiceArgs{socket, dir / "state", managed}, stop, deps); });
    auto loops = run_loop.get_future().get();
    ASSERT_TRUE(eventually([&] { return RawClient(socket).connected(); }));
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<std::thread::id> run_thread;
    // Holds the runs loop inside one handler until release is set. run_thread is captured by
    // reference, which holds because the service is joined before this round's locals go.
    boost::asio::post(loops.runs, [released, &run_thread] {
      run_thread.set_value(std::this_thread::get_id());
      released.wait();
    });
    RawClient w(socket);
    w.hello();
    EXPECT_TRUE(w.read_until<Message::Hello>()) << (managed ? "managed" : "by hand");
    std::promise<std::thread::id> downlink_thread;
    boost::asio::post(loops.downlinks, [&downlink_thread] { downlink_thread.set_value(std::this_thread::get_id()); });
    auto downlink_ran = downlink_thread.get_future();
    const bool ran = downlink_ran.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(ran) << (managed ? "managed" : "by hand");
    if (ran) {
      // Waits for the blocked handler to have started as well, so both ids are known; equal ids
      // would mean that one thread serves both loops.
      EXPECT_NE(downlink_ran.get(), run_thread.get_future().get());
    }
    // The release must come before the join: a loop still blocked in the handler could not end,
    // and the join would wait for good.
    release.set_value();
    stop.cancel();
    service.join();
    ASSERT_TRUE(result && *result) << (managed ? "managed" : "by hand");
    std::filesystem::remove_all(dir);
  }
}

TEST(StartService, AnUnknownLogLevelIsRefusedBeforeAnythingRuns) {
  EnvGuard a("INVOCATION_ID", nullptr);
  EnvGuard b("NOTIFY_SOCKET", nullptr);
  auto dir = fresh_dir("refused");
  // Points the state folder at a fresh one, so the test keeps off the default under /var/lib.
  EnvGuard c("STATE_DIRECTORY", dir.c_str());
  ServiceDeps deps;
  deps.make_system = [](const DataLoops&, const std::filesystem::path&) { return std::make_shared<FakeServiceSystem>(); };
  // Logging is installed once per process: a second install is refused
  // with the facade's text before anything runs.
  auto r = start_service(ServiceCommand{std::nullopt, std::nullopt, "off"}, deps);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid log level `off`");
  std::filesystem::remove_all(dir);
}

// Without options the service counts as managed; started from a shell
// (no systemd variables) it refuses, and serves nothing.
TEST(StartService, WithoutOptionsOutsideTheServiceManagerIsRefused) {
  auto dir = fresh_dir("unmanaged");
  const auto socket = dir / "service.sock";
  ProgramOptions options;
  options.env.push_back("STATE_DIRECTORY=" + (dir / "state").native());
  options.env.push_back("QEL_SERVICE_ENDPOINT=" + socket.native());
  auto r = run_program({client_program(), "service"}, options);
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find(std::string(kNotManagedText)), std::string::npos) << r.err;
  // The refusal is told in its own words, not wrapped as a failure of the service, and no socket
  // is left behind.
  EXPECT_EQ(r.err.find("the service failed"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(socket));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qel::test

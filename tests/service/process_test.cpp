// The service as a process on a temporary socket: the stop signals, a
// second signal during a stop that hangs, and the managed-mode checks.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "live_service.hpp"

namespace qel::test {
namespace {

using namespace qel::client;
using namespace std::chrono_literals;

struct Child {
  pid_t pid = -1;
  std::filesystem::path dir;
  std::string socket;

  explicit Child(const std::string& name, std::vector<std::string> extra = {}) : dir(fresh_dir(name)) {
    socket = (dir / "s.sock").native();
    std::vector<std::string> args{QEL_SERVICE_PROGRAM, "--listen", socket, "--state-dir", (dir / "state").native()};
    for (auto& e : extra) args.push_back(e);
    pid = ::fork();
    if (pid == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::unsetenv("INVOCATION_ID");
      ::unsetenv("NOTIFY_SOCKET");
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(dir);
  }
  bool ready() {
    return eventually([&] {
      RawClient c(socket);
      return c.connected();
    });
  }
  // The exit status within the bound, or nothing.
  std::optional<int> wait_exit(std::chrono::seconds bound) {
    auto limit = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < limit) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(10ms);  // waiting on a process, bounded
    }
    return std::nullopt;
  }
  std::string log() {
    std::ifstream in(dir / "state" / "service.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST(StopSignals, SigtermAndSigintStopTheServiceCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    Child c(sig == SIGTERM ? "sigterm" : "sigint");
    ASSERT_TRUE(c.ready());
    {
      RawClient w(c.socket);
      w.hello();
      ASSERT_TRUE(w.read_until<Message::Hello>());
      w.send_request(Request{Request::Hold{}});
      ASSERT_TRUE(w.read_until<Message::Started>());
    }
    ::kill(c.pid, sig);
    auto code = c.wait_exit(10s);
    ASSERT_TRUE(code) << "still running";
    EXPECT_EQ(*code, 0);
    auto log = c.log();
    EXPECT_NE(log.find("asked to stop"), std::string::npos);
    EXPECT_NE(log.find("the service is stopping"), std::string::npos);
    EXPECT_NE(log.find("ended run=1"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(c.socket));
  }
}

TEST(StopSignals, ASecondSignalEndsAStopThatHangs) {
  Child c("second", {"--stuck"});
  ASSERT_TRUE(c.ready());
  RawClient w(c.socket);
  w.hello();
  ASSERT_TRUE(w.read_until<Message::Hello>());
  w.send_request(Request{Request::Hold{}});
  ASSERT_TRUE(w.read_until<Message::Started>());
  ::kill(c.pid, SIGTERM);
  ASSERT_TRUE(eventually([&] { return c.log().find("the service is stopping") != std::string::npos; }));
  EXPECT_FALSE(c.wait_exit(1s));  // the run does not end: the stop waits
  ::kill(c.pid, SIGINT);
  auto code = c.wait_exit(5s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  EXPECT_NE(c.log().find("asked to stop again; ending now"), std::string::npos);
}

TEST(ServiceEntry, ASecondServiceOnTheSameSocketExitsWithTheReason) {
  Child first("first");
  ASSERT_TRUE(first.ready());
  auto state = fresh_dir("second-state");
  std::string cmd = std::string(QEL_SERVICE_PROGRAM) + " --listen " + first.socket + " --state-dir " + state.native() +
                    " >/dev/null 2>&1";
  EXPECT_EQ(WEXITSTATUS(std::system(cmd.c_str())), 1);
  RawClient w(first.socket);
  w.hello();
  EXPECT_TRUE(w.read_until<Message::Hello>());
  std::filesystem::remove_all(state);
}

}  // namespace
}  // namespace qel::test

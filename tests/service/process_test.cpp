// The service as a process on a temporary socket: the stop signals, a
// second signal during a stop that hangs, and the managed-mode checks.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>

#include "file_text.hpp"
#include "live_service.hpp"
#include "netns.hpp"
#include "program_runner.hpp"
#include "qel-ipc/unix_listener.hpp"
#include "qel-client/service/entry.hpp"

namespace qel::test {
namespace {

using namespace qel::client;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Owns one service process and its temporary folder. A pid above 0 means the process has not been
// reaped yet; wait_exit sets it to -1 once it has, and the destructor relies on that.
struct Child {
  pid_t pid = -1;
  std::filesystem::path dir;
  std::string socket;

  // The arguments are complete before the fork, so the child only has to build the pointer array.
  // That array points into the strings of args, which live until execv replaces the process.
  explicit Child(const std::string& name, std::vector<std::string> extra = {}) : dir(fresh_dir(name)) {
    socket = (dir / "s.sock").native();
    std::vector<std::string> args{QEL_SERVICE_PROGRAM, "--listen", socket, "--state-dir", (dir / "state").native()};
    for (auto& e : extra) args.push_back(e);
    pid = ::fork();
    if (pid == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      // execv finds the end of the arguments by this null pointer. If it returns at all the
      // program could not be run, and the child leaves with 127 without running the parent's exit
      // handlers.
      argv.push_back(nullptr);
      ::unsetenv("INVOCATION_ID");
      ::unsetenv("NOTIFY_SOCKET");
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  // Kills and reaps a service that a failed check left running, so no process outlives its test.
  // The guard matters: kill with pid -1 would signal every process the test may signal.
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(dir);
  }
  // Ready means that the socket accepts a connection. Each probe is a client of its own that sends
  // no hello and goes at the end of the attempt.
  bool ready() {
    return eventually([&] {
      RawClient c(socket);
      return c.connected();
    });
  }
  // The exit status within the bound, or nothing.
  std::optional<int> wait_exit(std::chrono::seconds bound) {
    // The steady clock keeps the bound right when the wall clock is set during the wait.
    auto limit = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < limit) {
      int st = 0;
      // With WNOHANG the call returns 0 while the process still runs, so the loop polls instead of
      // blocking past its bound.
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        // A death by signal is reported the way a shell does it: SIGKILL, number 9, gives 137. A
        // check for 0 or 1 therefore also shows that the service left by itself.
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(10ms);  // waiting on a process, bounded
    }
    // The pid is kept here, so a caller may wait again and the destructor still ends the process.
    return std::nullopt;
  }
  // Reads the file anew at each call, so it can be polled while the service writes. A file that
  // does not exist yet gives an empty text.
  std::string log() {
    std::ifstream in(dir / "state" / "service.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// A window greets, starts a hold run and goes; the run stays.
bool started_hold(const std::string& socket) {
  // The client is local, so the window leaves when the function returns. Waiting for Started first
  // makes sure that the run exists by then.
  RawClient w(socket);
  w.hello();
  if (!w.read_until<records::Message::Hello>()) return false;
  w.send_request(records::Request{records::Request::Hold{}});
  return w.read_until<records::Message::Started>().has_value();
}

TEST(StopSignals, SigtermAndSigintStopTheServiceCleanly) {
  // Each signal gets a process and folder of its own, and both must lead to the same clean stop.
  for (int sig : {SIGTERM, SIGINT}) {
    Child c(sig == SIGTERM ? "sigterm" : "sigint");
    ASSERT_TRUE(c.ready());
    ASSERT_TRUE(started_hold(c.socket));
    ::kill(c.pid, sig);
    auto code = c.wait_exit(10s);
    ASSERT_TRUE(code) << "still running";
    EXPECT_EQ(*code, 0);
    auto log = c.log();
    EXPECT_NE(log.find("asked to stop"), std::string::npos);
    EXPECT_NE(log.find("the service is stopping"), std::string::npos);
    // The hold run is the first of this process and so has number 1. Its end in the log shows that
    // the stop waited for the run and did not just drop it.
    EXPECT_NE(log.find("ended run=1"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(c.socket));
  }
}

TEST(StopSignals, ASecondSignalEndsAStopThatHangs) {
  // The option makes runs ignore their stop token, so the first signal starts a stop that cannot
  // finish by itself.
  Child c("second", {"--stuck"});
  ASSERT_TRUE(c.ready());
  ASSERT_TRUE(started_hold(c.socket));
  ::kill(c.pid, SIGTERM);
  // The second signal may go out only after the stop has begun. Sent earlier, it could arrive
  // before the first was handled, and the test would not show a stop that hangs.
  ASSERT_TRUE(eventually([&] { return c.log().find("the service is stopping") != std::string::npos; }));
  EXPECT_FALSE(c.wait_exit(1s));  // the run does not end: the stop waits
  ::kill(c.pid, SIGINT);
  auto code = c.wait_exit(5s);
  ASSERT_TRUE(code);
  // The code is 1, not 130 as wait_exit would give for a death by SIGINT: the service handled the
  // second signal and chose to end.
  EXPECT_EQ(*code, 1);
  EXPECT_NE(c.log().find("asked to stop again; ending now"), std::string::npos);
}

// Whatever still holds the service after its task ended (here the host
// object never finishes going), the process ends within the bound.
TEST(StopSignals, AWindDownThatHangsStillEndsTheProcess) {
  // Here the run does stop, but the deleter of the host object pauses for ever, so returning
  // normally from the service is not possible.
  Child c("wind-down", {"--stuck-end"});
  ASSERT_TRUE(c.ready());
  ASSERT_TRUE(started_hold(c.socket));
  RawClient window(c.socket);  // stays attached through the stop
  window.hello();
  ASSERT_TRUE(window.read_until<records::Message::Hello>());
  ::kill(c.pid, SIGTERM);
  auto code = c.wait_exit(10s);
  ASSERT_TRUE(code) << "still running";
  EXPECT_EQ(*code, 0);  // the stop itself went well
  auto log = c.log();
  EXPECT_NE(log.find("ended run=1"), std::string::npos);
}

// The second process must fail with its own code and leave the first one's socket alone, which the
// greeting afterwards shows.
TEST(ServiceEntry, ASecondServiceOnTheSameSocketExitsWithTheReason) {
  Child first("first");
  ASSERT_TRUE(first.ready());
  auto state = fresh_dir("second-state");
  std::string cmd = std::string(QEL_SERVICE_PROGRAM) + " --listen " + first.socket + " --state-dir " + state.native() +
                    " >/dev/null 2>&1";
  // std::system returns a wait status, not the exit code, so the code has to be taken out of it.
  EXPECT_EQ(WEXITSTATUS(std::system(cmd.c_str())), 1);
  RawClient w(first.socket);
  w.hello();
  EXPECT_TRUE(w.read_until<records::Message::Hello>());
  std::filesystem::remove_all(state);
}

// Both variables are removed for the command, so the result does not depend on whether the tests
// themselves run under systemd. STATE_DIRECTORY stays set, which is how the log file gets its
// place although the start fails.
TEST(ServiceEntry, WithoutOptionsOutsideSystemdTheReasonIsGiven) {
  auto dir = fresh_dir("unmanaged");
  std::string cmd = "env -u INVOCATION_ID -u NOTIFY_SOCKET STATE_DIRECTORY=" + dir.native() + " " +
                    QEL_SERVICE_PROGRAM + " 2>" + (dir / "err").native();
  EXPECT_EQ(WEXITSTATUS(std::system(cmd.c_str())), 1);
  std::ifstream in(dir / "err");
  std::stringstream err;
  err << in.rdbuf();
  EXPECT_NE(err.str().find(service::kNotManagedText), std::string::npos) << err.str();
  EXPECT_TRUE(std::filesystem::exists(dir / "service.log"));
  std::filesystem::remove_all(dir);
}

TEST(ServiceEntry, OfTwoServicesStartedTogetherExactlyOneServes) {
  // Which process wins is a matter of timing, so the race is run five times, each in a fresh
  // folder.
  for (int round = 0; round < 5; ++round) {
    auto dir = fresh_dir("two-at-once");
    auto socket = (dir / "s.sock").native();
    {
      // The listener goes with this scope but its socket file stays. Both services thus find a
      // path that exists with nobody behind it, and both may try to take it over.
      boost::asio::io_context io;
      ASSERT_TRUE(ipc::listen_first_instance(io.get_executor(), socket));  // left stale
    }
    std::vector<std::unique_ptr<RunningProgram>> services;
    for (int i = 0; i < 2; ++i) {
      ProgramOptions o;
      services.push_back(RunningProgram::start(
          {QEL_SERVICE_PROGRAM, "--listen", socket, "--state-dir", (dir / ("state" + std::to_string(i))).native()}, o));
      ASSERT_TRUE(services.back());
    }
    // One gives up with the start-up error; the other answers at the path.
    std::optional<std::size_t> loser;
    // Either process may lose, so both error outputs are searched until one holds the start-up
    // error. The index found also names the winner: with two services it is 1 minus the loser's.
    ASSERT_TRUE(eventually([&] {
      for (std::size_t i = 0; i < services.size(); ++i)
        if (services[i]->err().find("is a service running already?") != std::string::npos) loser = i;
      return loser.has_value();
    })) << services[0]->err() << services[1]->err();
    auto lost = services[*loser]->finish(10s);
    EXPECT_EQ(lost.code, 1) << lost.err;
    auto& winner = services[1 - *loser];
    // The greeting is tried only after the loser has exited, so it also shows that the loser did
    // not take the winner's socket file away with it.
    RawClient w(socket);
    w.hello();
    EXPECT_TRUE(w.read_until<records::Message::Hello>()) << "round " << round << ": " << winner->err();
    w.close();
    winner->signal(SIGTERM);
    auto won = winner->finish(10s);
    EXPECT_EQ(won.code, 0) << won.err;
    std::filesystem::remove_all(dir);
  }
}

// The real program, run by hand in a namespace of its own: nobody (no
// login session, not an administrator) is closed before the greeting, root
// is served.
TEST(WindowAccess, TheServiceRefusesNobodyAndServesRoot) {
  QEL_REQUIRE_NETNS();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  auto ns = NetNs::create();
  ASSERT_TRUE(ns) << ns.error().display();
  auto dir = fresh_dir("access-real");
  auto socket = (dir / "s.sock").native();
  // The program runs inside the namespace, but the socket is a path in the file system, so the
  // test can connect from outside.
  auto service = RunningProgram::start({"/usr/sbin/ip", "netns", "exec", (*ns)->name(), client_program(), "service",
                                        "--listen", socket, "--state-dir", (dir / "state").native()});
  ASSERT_TRUE(service);
  // These probes connect as root and leave without a hello. They must not add to the count of
  // greeted windows at the end.
  ASSERT_TRUE(eventually([&] { return RawClient(socket).connected(); })) << service->err();
  EXPECT_EQ(greet_as(65534, 65534, socket), Greeting::refused);
  RawClient root(socket);
  root.hello();
  EXPECT_TRUE(root.read_until<records::Message::Hello>());
  // The refusal is awaited in the error output because the closed connection tells the client no
  // reason; only the service's log names the uid and the cause.
  EXPECT_TRUE(service->wait_for_err("refused a window of uid 65534: not an administrator", 10s)) << service->err();
  root.close();
  service->signal(SIGTERM);
  auto ended = service->finish(20s);
  EXPECT_EQ(ended.code, 0) << "signal " << ended.signal << "\n" << ended.err;
  // Only root's window got as far as its greeting.
  std::size_t greeted = 0;
  // Counts the matches by searching again from one character past the last. The whole output is
  // there, since the process has ended.
  for (auto at = ended.err.find("a window connected"); at != std::string::npos;
       at = ended.err.find("a window connected", at + 1))
    ++greeted;
  EXPECT_EQ(greeted, 1u) << ended.err;
  std::filesystem::remove_all(dir);
}

// The real program's three log outputs: the console names each line's
// target and is coloured on a terminal unless NO_COLOR holds a text;
// "service.log" and a window's lines carry neither.
TEST(ServiceLog, TheConsoleNamesTargetsInColourTheFileAndWindowsDoNot) {
  QEL_REQUIRE_NETNS();
  auto ns = NetNs::create();
  ASSERT_TRUE(ns) << ns.error().display();
  struct Case {
    const char* name;
    bool terminal;
    std::optional<std::string> no_color;
    bool coloured;
  };
  // The second case sets NO_COLOR to an empty text, which counts as not set, so colour stays. The
  // pipe has no colour even without the variable.
  const std::vector<Case> cases{
      {"terminal", true, std::nullopt, true},
      {"terminal, NO_COLOR empty", true, "", true},
      {"terminal, NO_COLOR set", true, "1", false},
      {"pipe", false, std::nullopt, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto dir = fresh_dir("log-outputs");
    auto socket = (dir / "s.sock").native();
    ProgramOptions o;
    o.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    if (k.no_color) o.env.push_back("NO_COLOR=" + *k.no_color);
    o.err_terminal = k.terminal;
    auto service = RunningProgram::start({"/usr/sbin/ip", "netns", "exec", (*ns)->name(), client_program(), "service",
                                          "--listen", socket, "--state-dir", (dir / "state").native()},
                                         o);
    ASSERT_TRUE(service);
    ASSERT_TRUE(eventually([&] { return RawClient(socket).connected(); })) << service->err();
    RawClient w(socket);
    w.hello();
    ASSERT_TRUE(w.read_until<records::Message::Hello>());
    // Asks for the kept lines over the socket, so the window's form of the log can be compared
    // with the console and the file of the same process.
    w.send_request(records::Request{records::Request::Logs{}});
    auto logs = w.read_until<records::Message::Logs>();
    ASSERT_TRUE(logs);
    w.close();
    service->signal(SIGTERM);
    auto ended = service->finish(20s);
    EXPECT_EQ(ended.code, 0) << ended.err;

    EXPECT_THAT(ended.err, HasSubstr("qel_client::service"));
    // The escape character followed by a bracket opens a colour sequence. Comparing its presence
    // with the flag checks both directions: colour where it is due and none elsewhere.
    EXPECT_EQ(ended.err.find("\x1b[") != std::string::npos, k.coloured) << ended.err;
    const auto file = file_text(dir / "state" / "service.log");
    EXPECT_THAT(file, HasSubstr("a window connected"));
    EXPECT_THAT(file, Not(HasSubstr("qel_client::")));
    EXPECT_THAT(file, Not(HasSubstr("\x1b")));
    // Without this check an empty reply would pass the loop below without testing a single line.
    ASSERT_FALSE(logs->lines.empty());
    for (const auto& line : logs->lines) {
      EXPECT_THAT(line, Not(HasSubstr("qel_client::")));
      EXPECT_THAT(line, Not(HasSubstr("\x1b")));
    }
    EXPECT_THAT(logs->lines, Contains(HasSubstr(" INFO a window connected")));
    std::filesystem::remove_all(dir);
  }
}

// A service that cannot get a thread to watch its stop signals (here a
// cgroup that allows the process no second task) does not start: it says
// why and exits 1 instead of aborting or serving with no way to stop it.
TEST(ServiceEntry, WithoutAThreadForTheStopSignalsTheServiceDoesNotStart) {
  QEL_REQUIRE_NETNS();
  // The test's pid is part of the name, so two test runs at the same time do not share a limit.
  const std::filesystem::path cgroup = "/sys/fs/cgroup/pids/qel-test-" + std::to_string(::getpid()) + "-signals";
  std::error_code ec;
  // create_directory also gives false when the folder exists already, so a leftover group leads to
  // a skip and not to a test under an unknown state.
  if (!std::filesystem::create_directory(cgroup, ec) || ec) GTEST_SKIP() << "no pids cgroup to limit threads in";
  // The temporary stream is closed at the end of the statement, so the limit is written before the
  // program is started in the group.
  std::ofstream(cgroup / "pids.max") << "1";
  auto ns = NetNs::create();
  ASSERT_TRUE(ns) << ns.error().display();
  auto dir = fresh_dir("no-thread");
  auto socket = (dir / "s.sock").native();
  ProgramOptions o;
  o.cgroup = cgroup;
  auto service = RunningProgram::start({"/usr/sbin/ip", "netns", "exec", (*ns)->name(), client_program(), "service",
                                        "--listen", socket, "--state-dir", (dir / "state").native()},
                                       o);
  ASSERT_TRUE(service);
  // The group can be removed only when no process is left in it, so the program must have ended
  // first.
  auto ended = service->finish(20s);
  ::rmdir(cgroup.c_str());
  EXPECT_EQ(ended.code, 1) << "signal " << ended.signal << "\n" << ended.err;
  // Error 11 is EAGAIN, which the system gives when the limit forbids another thread. With exit
  // code 1 and no signal it shows that the failure was reported and not thrown through to an
  // abort.
  EXPECT_THAT(ended.err, HasSubstr("Error: Resource temporarily unavailable (os error 11)"));
  EXPECT_FALSE(std::filesystem::exists(socket));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qel::test

// The programs on a system that refuses threads: under a task limit of
// their own (a pids cgroup), from one task up to what a normal start
// needs, `service`, `run`, `connect`, `account` and `hold-kill-switch`
// end with the system's error and exit 1, never with a signal, and leave
// no device, route or firewall table behind.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "file_text.hpp"
#include "netns.hpp"
#include "program_runner.hpp"
#include "task_limit.hpp"
#include "qel-core/identity.hpp"

namespace qel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kRefused = "Error: Resource temporarily unavailable (os error 11)\n";
// Far above what any of the programs needs to start.
constexpr int kMostTasks = 160;

struct Command {
  std::string name;
  std::vector<std::string> args;
  // Whether a start got past its threads: the service listens; the others
  // are still at work (or ended by themselves) a moment later.
  std::optional<std::string> listens;
};

// What the namespace holds beyond its loopback: devices, routes, tables.
std::string leftovers(const NetNs& ns) {
  std::string out;
  if (auto links = ns.ip({"-o", "link", "show"})) {
    std::istringstream lines(*links);
    for (std::string line; std::getline(lines, line);)
      if (line.find(": lo:") == std::string::npos) out += "device: " + line + "\n";
  }
  for (const char* family : {"-4", "-6"})
    if (auto routes = ns.ip({family, "route", "show", "table", "all"})) {
      std::istringstream lines(*routes);
      for (std::string line; std::getline(lines, line);)
        if (line.find("dev lo") == std::string::npos && !line.empty()) out += "route: " + line + "\n";
    }
  if (auto tables = ns.exec("nft", {"list", "tables"}); tables && !tables->empty()) out += "nft: " + *tables;
  return out;
}

TEST(ThreadLimit, EveryStartWithoutItsThreadsEndsWithTheSystemsErrorAndLeavesNothing) {
  QEL_REQUIRE_TUN();
  TaskLimit limit;
  if (!limit.usable()) GTEST_SKIP() << "no pids cgroup can be made here to limit the programs' tasks";
  const auto dir = fs::temp_directory_path() / fmt::format("qel-thr-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir / "state");
  auto identity = core::Identity::generate();
  ASSERT_TRUE(identity);
  const auto config = dir / "client.toml";
  std::ofstream(config) << fmt::format(
      "[interface]\nname = \"thrrun0\"\naddress = \"10.99.0.2/32\"\nprivate_key = \"{}\"\n"
      "[peer]\nserver_name = \"qel-test-node\"\nendpoint = \"127.0.0.1:9\"\nserver_public_key = \"{}\"\n"
      "allowed_ips = [\"198.51.100.0/24\"]\n",
      identity->to_base64(), std::string(43, 'A') + "=");
  const auto socket = (dir / "s.sock").native();
  const auto state = (dir / "state").native();
  const std::vector<Command> commands{
      {"service", {"service", "--listen", socket, "--state-dir", state}, socket},
      {"run", {"run", "-c", config.native(), "--kill-switch"}, std::nullopt},
      {"connect",
       {"connect", "qel://127.0.0.1:9?pin=" + std::string(43, 'A') + "&token=t", "--kill-switch", "--state-dir",
        state},
       std::nullopt},
      {"account", {"account", "--control", "https://127.0.0.1:9", "--state-dir", state}, std::nullopt},
      {"hold-kill-switch", {"hold-kill-switch", "--host", "192.0.2.1"}, std::nullopt},
  };
  for (const auto& command : commands) {
    auto ns = NetNs::create();
    ASSERT_TRUE(ns) << ns.error().display();
    bool started = false;
    for (int tasks = 1; tasks <= kMostTasks && !started; ++tasks) {
      SCOPED_TRACE(fmt::format("{} with {} tasks", command.name, tasks));
      limit.set(tasks);
      ProgramOptions o;
      o.cgroup = limit.path();
      // Every state the programs keep goes to the test's folder.
      o.env.push_back("STATE_DIRECTORY=" + state);
      // A sanitized build's leak check runs in a thread of its own at exit,
      // which the limit refuses as well.
      o.env.push_back("ASAN_OPTIONS=detect_leaks=0");
      std::vector<std::string> argv{"/usr/sbin/ip", "netns", "exec", (*ns)->name(), client_program()};
      argv.insert(argv.end(), command.args.begin(), command.args.end());
      auto program = RunningProgram::start(argv, o);
      ASSERT_TRUE(program);
      const bool ended = program->exits_within(3s);
      if (!ended || (command.listens && fs::exists(*command.listens))) {
        // Past its threads: a start that runs (or is at work); the lowest
        // such limit ends the rows.
        started = true;
        program->signal(SIGKILL);
        (void)program->finish(20s);
        continue;
      }
      const auto r = program->finish(1s);
      EXPECT_EQ(r.signal, 0) << r.err;
      EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
      if (r.err == kRefused) {
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(leftovers(**ns), "");
      } else {
        // Past the start's threads, refused later (a lookup, a tool):
        // still an error of its own, not a crash.
        EXPECT_EQ(r.code, 1) << r.err;
        started = true;
      }
      if (tasks == 1) {
        EXPECT_EQ(r.err, kRefused);
      }
    }
    EXPECT_TRUE(started) << command.name << " never started within " << kMostTasks << " tasks";
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qel::test

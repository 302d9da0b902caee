#include "qel-platform/coro_warnings.hpp"

#include <signal.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qel-platform/linux/process_runner.hpp"
#include "qel-platform/system_tool.hpp"
#include "support/run_sync.hpp"

namespace qel::platform {
namespace {

using test::run_sync;
using ::testing::HasSubstr;

ProcessRunner runner_with(std::chrono::milliseconds limit) {
  return ProcessRunner(ProcessRunnerOptions{limit, {}, 1 << 20});
}

TEST(ProcessRunner, CapturesBothStreamsAndExitCode) {
  auto runner = runner_with(std::chrono::seconds(10));
  // printf, not a shell: the argument vector reaches the tool as written.
  auto out = run_sync(run_command(runner, "printf", {"%s|%s\n", "a b", "$(id)"}));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(*out, "a b|$(id)\n");

  CommandRequest cat{"cat", {}, std::string("fed\non stdin")};
  auto echoed = run_sync(runner.execute(cat));
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->out, "fed\non stdin");
  EXPECT_EQ(echoed->exit_code, 0);

  auto failed = run_sync(run_command(runner, "ls", {"/nonexistent-qel-path"}));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().display(), HasSubstr("ls /nonexistent-qel-path failed: "));
  EXPECT_THAT(failed.error().display(), HasSubstr("No such file or directory"));
  ASSERT_TRUE(failed.error().root_as<CommandFailed>());
  EXPECT_EQ(failed.error().root_as<CommandFailed>()->exit_code, 2);

  // Without input, standard input is empty rather than inherited.
  CommandRequest no_input{"cat", {}, std::nullopt};
  EXPECT_EQ(run_sync(runner.execute(no_input)).value().out, "");
}

TEST(ProcessRunner, ChildThatIgnoresItsInput) {
  auto runner = runner_with(std::chrono::seconds(10));
  // More than a pipe holds: the write fails once true has exited, and that
  // must not end this process.
  CommandRequest req{"true", {}, std::string(4 << 20, 'x')};
  auto r = run_sync(runner.execute(req));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->exit_code, 0);
}

TEST(ProcessRunner, StandardErrorOfASuccessIsDropped) {
  auto runner = runner_with(std::chrono::seconds(10));
  CommandRequest req{"dd", {"if=/dev/null", "of=/dev/null"}, std::nullopt};  // statistics go to stderr
  auto raw = run_sync(runner.execute(req));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->exit_code, 0);
  EXPECT_FALSE(raw->err.empty());
  EXPECT_EQ(run_sync(run_command(runner, "dd", {"if=/dev/null", "of=/dev/null"})).value(), "");
}

TEST(ProcessRunner, HungChildIsKilledAtTheLimit) {
  auto runner = runner_with(std::chrono::milliseconds(150));
  auto start = std::chrono::steady_clock::now();
  auto r = run_sync(run_command(runner, "sleep", {"30"}));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "sleep timed out");
  EXPECT_LT(took, std::chrono::seconds(10));
}

// The process state letter from /proc, or none once the process is gone.
std::optional<char> process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  return line[close + 2];
}

bool ends_within(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto state = process_state(pid);
    if (!state || *state == 'Z') return true;  // a killed orphan may wait for its new parent to reap it
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

struct TempFolder {
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("qel-runner-" + std::to_string(::getpid()) + "-" +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
  TempFolder() { std::filesystem::create_directories(path); }
  ~TempFolder() { std::filesystem::remove_all(path); }
};

TEST(ProcessRunner, TimeLimitKillsTheWholeProcessGroup) {
  TempFolder dir;
  const auto pid_file = dir.path / "grandchild";
  auto runner = runner_with(std::chrono::milliseconds(300));
  // The shell waits on a background child that would outlive it.
  auto r = run_sync(run_command(runner, "sh", {"-c", "sleep 300 & echo $! > " + pid_file.string() + "; wait"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "sh timed out");
  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  ASSERT_TRUE(in >> grandchild);
  EXPECT_TRUE(ends_within(grandchild, std::chrono::seconds(10))) << "the grandchild survived the time limit";
  if (process_state(grandchild)) ::kill(grandchild, SIGKILL);
}

TEST(ProcessRunner, ToolIsDoneWhenItExitsEvenIfAChildHoldsItsOutput) {
  auto runner = runner_with(std::chrono::seconds(60));
  auto start = std::chrono::steady_clock::now();
  // The background sleep keeps both output pipes open for 30 s.
  auto r = run_sync(runner.execute({"sh", {"-c", "sleep 30 & echo $!; echo to-err >&2"}, std::nullopt}));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->err, "to-err\n");
  const pid_t grandchild = std::stoi(r->out);
  EXPECT_GT(grandchild, 0);
  ::kill(grandchild, SIGKILL);

  // Plenty of output written just before the exit is all there.
  auto big = run_sync(runner.execute({"sh", {"-c", "sleep 30 & head -c 200000 /dev/zero; kill $!"}, std::nullopt}));
  ASSERT_TRUE(big) << big.error().display();
  EXPECT_EQ(big->out.size(), 200000u);
  EXPECT_FALSE(big->out_cut);
}

TEST(ProcessRunner, SignalEndingTheToolIsReportedAsSuch) {
  auto runner = runner_with(std::chrono::seconds(10));
  struct Case {
    std::string script;
    std::optional<int> signal;
    int exit_code;
  } cases[] = {
      {"kill -TERM $$", SIGTERM, -1},
      {"kill -KILL $$", SIGKILL, -1},
      {"exit 15", std::nullopt, 15},  // an exit code equal to a signal number is still an exit code
      {"exit 0", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto r = run_sync(runner.execute({"sh", {"-c", c.script}, std::nullopt}));
    ASSERT_TRUE(r) << c.script << ": " << r.error().display();
    EXPECT_EQ(r->signal, c.signal) << c.script;
    EXPECT_EQ(r->exit_code, c.exit_code) << c.script;
    EXPECT_EQ(r->succeeded(), !c.signal && c.exit_code == 0) << c.script;
  }

  auto failed = run_sync(run_command(runner, "sh", {"-c", "echo partial; kill -TERM $$"}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "sh -c echo partial; kill -TERM $$ failed: killed by signal 15 (SIGTERM): partial ");
  ASSERT_TRUE(failed.error().root_as<CommandFailed>());
  EXPECT_EQ(failed.error().root_as<CommandFailed>()->signal, SIGTERM);
}

TEST(ProcessRunner, OutputPastTheLimitIsMarkedCut) {
  ProcessRunner runner(ProcessRunnerOptions{std::chrono::seconds(10), {}, 1000});
  struct Case {
    std::string script;
    std::size_t out_size;
    bool out_cut;
    bool err_cut;
  } cases[] = {
      {"head -c 5000 /dev/zero", 1000, true, false},
      {"head -c 1000 /dev/zero", 1000, false, false},  // exactly the limit is whole
      {"head -c 999 /dev/zero; head -c 70000 /dev/zero >&2", 999, false, true},
  };
  for (const auto& c : cases) {
    auto r = run_sync(runner.execute({"sh", {"-c", c.script}, std::nullopt}));
    ASSERT_TRUE(r) << c.script << ": " << r.error().display();
    EXPECT_EQ(r->out.size(), c.out_size) << c.script;
    EXPECT_EQ(r->out_cut, c.out_cut) << c.script;
    EXPECT_EQ(r->err_cut, c.err_cut) << c.script;
    EXPECT_LE(r->err.size(), 1000u) << c.script;
    EXPECT_EQ(r->exit_code, 0) << c.script;
  }
  // A part of the output must not pass for all of it.
  auto cut = run_sync(run_command(runner, "head", {"-c", "5000", "/dev/zero"}));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().display(), "head -c 5000 /dev/zero failed: output cut at the size limit");
  EXPECT_TRUE(run_sync(run_command(runner, "head", {"-c", "1000", "/dev/zero"})));
}

TEST(ProcessRunner, StartFailures) {
  auto runner = runner_with(std::chrono::seconds(10));
  auto missing = run_sync(run_command(runner, "qel-no-such-tool", {}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "qel-no-such-tool: not found");
  EXPECT_FALSE(run_sync(run_command(runner, "../bin/ls", {})));  // no relative paths
  EXPECT_FALSE(run_sync(run_command(runner, "/nonexistent-qel-dir/tool", {})));
}

TEST(ProcessRunner, WrapperRunsTheToolThroughIt) {
  // env runs its argument: the wrapper word is resolved like a tool and the
  // tool's absolute path follows it.
  ProcessRunner runner(ProcessRunnerOptions{std::chrono::seconds(10), {"env", "QEL_WRAPPED=1"}, 1 << 20});
  auto out = run_sync(run_command(runner, "printenv", {"QEL_WRAPPED"}));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(*out, "1\n");
}

// The tool starts clean whatever this process holds: no descriptor beyond
// its standard three (a CLOEXEC-less one included), no blocked signal and no
// ignored one (the runner itself ignores SIGPIPE once it feeds input).
TEST(ProcessRunner, ToolInheritsNoDescriptorsAndNoSignalState) {
  auto runner = runner_with(std::chrono::seconds(10));
  (void)run_sync(runner.execute({"true", {}, std::string("x")}));  // the runner now ignores SIGPIPE
  const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(leaked, 0);
  sigset_t usr2, before;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &usr2, &before);

  auto fds = run_sync(run_command(runner, "ls", {"/proc/self/fd"}));
  auto status = run_sync(run_command(runner, "grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}));
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(leaked);

  ASSERT_TRUE(fds) << fds.error().display();
  // ls's own directory descriptor is the fourth.
  EXPECT_EQ(*fds, "0\n1\n2\n3\n");
  ASSERT_TRUE(status) << status.error().display();
  unsigned long long blocked = ~0ull, ignored = ~0ull;
  ASSERT_EQ(std::sscanf(status->c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2) << *status;
  EXPECT_EQ(blocked, 0u) << *status;
  // Signals 1 to 31; the C library keeps its own (32 and 33) ignored.
  EXPECT_EQ(ignored & 0x7fffffffu, 0u) << *status;
}

// Tools started at once from several threads while others allocate: a child
// must not wait on a lock (the allocator's, under a sanitizer) that another
// thread of this process held when it was made.
TEST(ProcessRunner, ManyThreadsStartToolsAtOnce) {
  std::atomic<bool> done{false};
  std::vector<std::thread> churn;
  for (int i = 0; i < 2; ++i)
    churn.emplace_back([&] {
      while (!done) auto block = std::make_unique<std::vector<char>>(4096);
    });
  std::atomic<int> succeeded{0};
  std::vector<std::thread> starters;
  for (int i = 0; i < 4; ++i)
    starters.emplace_back([&] {
      auto runner = runner_with(std::chrono::seconds(20));
      for (int k = 0; k < 25; ++k)
        if (run_sync(run_command(runner, "true", {}))) ++succeeded;
    });
  for (auto& t : starters) t.join();
  done = true;
  for (auto& t : churn) t.join();
  EXPECT_EQ(succeeded, 100);
}

TEST(SystemToolCommand, FixedFoldersOnly) {
  auto ip = system_tool_command("sleep");
  ASSERT_TRUE(ip);
  EXPECT_TRUE(ip->starts_with("/usr/") || ip->starts_with("/bin") || ip->starts_with("/sbin")) << *ip;
  EXPECT_EQ(system_tool_command("/opt/x").value(), "/opt/x");
  EXPECT_FALSE(system_tool_command("a/b"));
  EXPECT_FALSE(system_tool_command(""));
}

}  // namespace
}  // namespace qel::platform

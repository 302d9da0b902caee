#include "qel-platform/coro_warnings.hpp"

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

// Host test of the namespace harness itself.

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qel-platform/linux/process_runner.hpp"
#include "support/netns.hpp"

namespace qel::test {
namespace {

TEST(NetNsHarness, LeftoverOfAnEarlierRunWithThisPidIsNoObstacle) {
  QEL_REQUIRE_NETNS();
  // A run that died without cleaning up, under the pid this process has now,
  // left namespaces named as that run would have named them. Its pid being
  // in use keeps the sweep from removing them.
  platform::ProcessRunner host(platform::ProcessRunnerOptions{std::chrono::seconds(10), {}, 1 << 20});
  std::vector<std::string> leftovers;
  for (int n = 0; n < 16; ++n) {
    const std::string name = "qelt" + std::to_string(::getpid()) + "x" + std::to_string(n);
    if (platform::run_command_blocking(host, "ip", {"netns", "add", name})) leftovers.push_back(name);
  }
  ASSERT_FALSE(leftovers.empty());

  auto a = NetNs::create();
  auto b = NetNs::create();
  for (const auto& name : leftovers) (void)platform::run_command_blocking(host, "ip", {"netns", "del", name});
  ASSERT_TRUE(a) << a.error().display();
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_NE((*a)->name(), (*b)->name());
  EXPECT_TRUE((*a)->name().starts_with("qelt" + std::to_string(::getpid()) + "x"));
}

}  // namespace
}  // namespace qel::test

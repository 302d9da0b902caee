// Host test: the resolv.conf backend on a namespace's own resolv.conf,
// which "ip netns exec" shows as /etc/resolv.conf inside the namespace.
#include "qel-platform/coro_warnings.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "qel-platform/linux/name_servers.hpp"
#include "support/netns.hpp"
#include "support/run_sync.hpp"

namespace qel::platform {
namespace {

using test::NetNs;
using test::run_sync;

TEST(HostDns, AppliedAndRestoredInsideANamespace) {
  QEL_REQUIRE_NETNS();
  auto ns = NetNs::create();
  ASSERT_TRUE(ns) << ns.error().display();
  std::filesystem::path dir = "/etc/netns/" + (*ns)->name();  // removed with the namespace
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "resolv.conf") << "nameserver 192.0.2.53\n";
  auto runner = (*ns)->runner();
  NameServerSettings settings{dir / "resolv.conf", false};

  std::vector<IpAddr> servers{*IpAddr::parse("198.51.100.53"), *IpAddr::parse("2001:db8::53")};
  ASSERT_TRUE(run_sync(apply_name_servers(runner, settings, "qeltun0", servers)));
  auto inside = (*ns)->exec("cat", {"/etc/resolv.conf"});
  ASSERT_TRUE(inside) << inside.error().display();
  EXPECT_EQ(*inside, "# QEL tunnel\nnameserver 198.51.100.53\nnameserver 2001:db8::53\n");

  // A later start finds our file and gives the host's back.
  ASSERT_TRUE(run_sync(restore_name_servers(runner, settings, "")));
  EXPECT_EQ((*ns)->exec("cat", {"/etc/resolv.conf"}).value(), "nameserver 192.0.2.53\n");
}

}  // namespace
}  // namespace qel::platform

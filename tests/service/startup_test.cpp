// The start-up steps: name servers an earlier run left in resolv.conf are
// put back (or the failure is logged and the start goes on), and the
// control plane's resolver answers from fresh lookups, remembered
// addresses or not at all, inside a namespace where no lookup leaves.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fake_runner.hpp"
#include "live_service.hpp"
#include "netns.hpp"
#include "qel-control/name_resolver.hpp"
#include "qel-client/firewall/state_store.hpp"
#include "qel-client/service/startup.hpp"
#include "qel-client/system/endpoint_memory.hpp"
#include "file_text.hpp"
#include "started_pool.hpp"

namespace qel::test {
namespace {

namespace fs = std::filesystem;
using namespace qel::client;
using namespace qel::client::service;

using qel::test::file_text;

std::size_t logged(std::string_view message, observe::Level level) {
  std::size_t n = 0;
  for (const auto& e : service_log().events())
    if (e.message == message && e.level == level && e.target == "qel_client::system") ++n;
  return n;
}

TEST(StartupNameServers, WhatAnEarlierRunLeftIsPutBack) {
  const std::string host_file = "nameserver 192.0.2.53\n";
  const std::string ours = "# QEL tunnel\nnameserver 198.51.100.53\n";
  struct Case {
    const char* name;
    std::optional<std::string> current;  // resolv.conf before
    std::optional<std::string> saved;    // the saved copy before; "/" makes it a folder that cannot be moved
    std::string after;
    bool fails;
  };
  const std::vector<Case> cases{
      {"left by a run", ours, host_file, host_file, false},
      {"nothing left", host_file, std::nullopt, host_file, false},
      {"rewritten by someone else since", "nameserver 203.0.113.9\n", host_file, "nameserver 203.0.113.9\n", false},
      {"saved copy cannot be moved back", ours, "/", ours, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = fresh_dir("startup-dns");
    const auto resolv = dir / "resolv.conf";
    const auto saved = platform::resolv_conf_saved_path(resolv);
    if (c.current) std::ofstream(resolv) << *c.current;
    if (c.saved == "/") {
      fs::create_directories(saved / "inside");
    } else if (c.saved) {
      std::ofstream(saved) << *c.saved;
    }
    service_log().clear();
    auto runner = std::make_shared<FakeRunner>();
    run_sync(clear_leftover_name_servers(runner, platform::NameServerSettings{resolv, false}));
    EXPECT_EQ(file_text(resolv), c.after);
    EXPECT_EQ(logged("name servers left by an earlier run could not be put back", observe::Level::Warn),
              c.fails ? 1u : 0u);
    EXPECT_EQ(logged("no name servers left over from an earlier run, or put back", observe::Level::Debug),
              c.fails ? 0u : 1u);
    if (!c.fails) {
      EXPECT_FALSE(fs::exists(saved));
    }
    EXPECT_TRUE(runner->command_lines().empty());
    fs::remove_all(dir);
  }
}

TEST(StartupResolver, FreshRememberedOrNoneAndSetOnce) {
  QEL_REQUIRE_NETNS();
  auto ns = NetNs::create();
  ASSERT_TRUE(ns);
  auto dir = fresh_dir("startup-resolver");
  auto store = firewall::StateStore::in_folder(dir);
  store.keep_name_addresses("control.invalid", {*IpAddr::parse("192.0.2.7"), *IpAddr::parse("2001:db8::7")});
  (*ns)->run_inside([&] {
    // Made in the namespace: the lookups run on the pool's threads.
    ResolveContext context{qel::test::started_pool(1), std::make_shared<SystemResolver>(),
                           std::make_shared<StoredNameMemory>(store), &core::system_clock()};
    run_sync(run_startup_steps(StartupHost{std::make_shared<FakeRunner>(),
                                           platform::NameServerSettings{dir / "resolv.conf", false}, context}));
    // A second start in the process keeps the first resolver.
    auto other = dir / "other";
    fs::create_directories(other);
    run_sync(run_startup_steps(
        StartupHost{std::make_shared<FakeRunner>(), platform::NameServerSettings{other / "resolv.conf", false},
                    ResolveContext{context.pool, context.resolver,
                                   std::make_shared<StoredNameMemory>(firewall::StateStore::in_folder(other)),
                                   &core::system_clock()}}));
    auto resolve = control::control_resolver();
    ASSERT_TRUE(resolve);

    struct Case {
      std::string host;
      std::vector<std::string> addresses;  // empty: no answer
    };
    const std::vector<Case> cases{
        {"control.invalid", {"192.0.2.7", "2001:db8::7"}},  // remembered: the lookup cannot leave
        {"192.0.2.9", {"192.0.2.9"}},                       // a literal is its own answer
        {"nowhere.invalid", {}},
    };
    for (const auto& c : cases) {
      auto r = run_sync(resolve(c.host));
      if (c.addresses.empty()) {
        ASSERT_FALSE(r) << c.host;
        EXPECT_EQ(r.error().display(), c.host + " does not resolve");
        continue;
      }
      ASSERT_TRUE(r) << c.host << ": " << r.error().display();
      std::vector<std::string> got;
      for (const auto& a : *r) got.push_back(a.to_string());
      EXPECT_EQ(got, c.addresses) << c.host;
    }
    // A fresh answer is remembered for the next time the lookup fails.
    auto local = run_sync(resolve("localhost"));
    ASSERT_TRUE(local) << local.error().display();
    auto kept = store.kept_addresses("localhost");
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept->empty());
    context.pool->stop();
  });
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qel::test

// The account tasks end to end against the test control plane: a guest
// sign-in, the account load, the cache written, the nodes probed and one
// chosen.

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "account_support.hpp"
#include "control_plane/test_control_plane.hpp"
#include "qel-control/control_plane.hpp"
#include "qel-core/base64.hpp"
#include "qel-gui/account/cache.hpp"
#include "qel-gui/account/node_choice.hpp"
#include "qel-gui/account/probe.hpp"
#include "qel-gui/account/tasks.hpp"
#include "run_sync.hpp"
#include "started_pool.hpp"

namespace qel::gui {
namespace {

// Drives the account tasks against a local test server, passing each result on to the next step.
// Every task runs to its end through run_sync and leaves its outcome as an event in a shared
// queue, which is drained before the next task starts. Sign-in comes first so that the load has a
// session; the loaded nodes are then cached, probed and handed to the automatic choice. A second
// test times the cache write and the probe for 300 nodes without setting a limit.
TEST(AccountFlow, GuestSignInLoadCacheProbeAndChoice) {
  const auto folder = std::filesystem::temp_directory_path() / ("qel-account-flow-" + std::to_string(::getpid()));
  // Clears what an earlier process with the same id may have left, so the run starts without a
  // stored session or cache.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder / "program");
  test::Listener node;
  auto server = testcp::TestControlPlane::start();
  ASSERT_TRUE(server);
  testcp::Account account;
  // The server will list a node whose port is the local listener's, so the later probe has
  // something to connect to.
  account.node_port = node.port();
  account.node_pin = base64url_encode(std::array<std::uint8_t, 32>{});
  (*server)->set_account(account);

  auto id = core::Identity::generate();
  control::ControlOptions o;
  o.program_dir = folder / "program";
  auto cp = control::ControlPlane::open((*server)->address(), std::move(*id), folder, o);
  ASSERT_TRUE(cp);
  AccountEvents events;
  AccountTaskContext ctx{*cp, events.sender(), {}};
  // Takes the one event a task must have sent. With an empty queue it returns a SignedOut
  // placeholder, so the caller's std::get throws instead of front() being called on an empty
  // container.
  auto one = [&]() {
    auto got = events.drain();
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? AccountEvent{event::SignedOut{}} : std::move(got.front());
  };

  qel::test::run_sync(guest_sign_in_task(ctx));
  ASSERT_TRUE(std::get<event::GuestSignedIn>(one()).result);
  ASSERT_TRUE((*cp)->has_session());

  qel::test::run_sync(load_account_task(ctx));
  auto loaded = std::get<event::AccountLoaded>(one()).result;
  ASSERT_TRUE(loaded) << loaded.error().display();
  ASSERT_TRUE(write_account_cache(folder, (*loaded)->me, (*loaded)->nodes));
  auto cached = read_account_cache(folder);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->nodes, (*loaded)->nodes);

  // The probe context gets a plain pointer, so the owner has to stay alive until the task has run.
  std::unique_ptr<core::WorkerPool> pool_owner = qel::test::started_pool(2);
  core::WorkerPool& pool = *pool_owner;
  qel::test::run_sync(probe_nodes_task(ctx, ProbeContext{&pool}, (*loaded)->nodes));
  const auto latencies = std::get<event::LatenciesMeasured>(one()).latencies;
  ASSERT_EQ(latencies.size(), 1u);
  ASSERT_TRUE(latencies[0].latency_ms);

  NodeChoice choice;
  choice.nodes = (*loaded)->nodes;
  // Latencies are keyed by node id; the assertion above guarantees that there is a value to read.
  choice.latencies[latencies[0].node_id] = *latencies[0].latency_ms;
  choice.state_folder = folder;
  const auto* picked = pick_node(choice);
  ASSERT_NE(picked, nullptr);
  EXPECT_EQ(picked->id, account.node_id);
  std::filesystem::remove_all(folder);
}

// Not a check of speed: prints what a realistic list costs, for the record.
TEST(AccountFlow, CacheWriteAndProbeTimesForALargeList) {
  const auto folder = std::filesystem::temp_directory_path() / ("qel-account-time-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  test::Listener listener;
  // All 300 nodes share one listener and differ in id and name.
  std::vector<records::Node> nodes(300);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    auto& n = nodes[i];
    n.id = "n-" + std::to_string(i);
    n.name = "Tokyo " + std::to_string(i);
    n.region = "jp-tokyo";
    n.host = "127.0.0.1";
    n.port = listener.port();
    n.pin = base64url_encode(std::array<std::uint8_t, 32>{});
    n.tcp = true;
    n.load = records::Load{10, 20, 30, 40, 50, 60};
  }
  records::Me me;
  me.user = records::User{"u", "guest", {}, {}, {}};
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(write_account_cache(folder, me, nodes));
  // Taken before the pool starts, so the probe figure includes starting its four workers.
  const auto t1 = std::chrono::steady_clock::now();
  AccountEvents events;
  std::unique_ptr<core::WorkerPool> pool_owner = qel::test::started_pool(4);
  core::WorkerPool& pool = *pool_owner;
  // The probe is given no control plane, since it talks to the nodes directly.
  qel::test::run_sync(probe_nodes_task(AccountTaskContext{nullptr, events.sender(), {}}, ProbeContext{&pool}, nodes));
  const auto t2 = std::chrono::steady_clock::now();
  ASSERT_EQ(std::get<event::LatenciesMeasured>(events.drain().at(0)).latencies.size(), nodes.size());
  using ms = std::chrono::duration<double, std::milli>;
  RecordProperty("cache_write_ms", std::to_string(ms(t1 - t0).count()));
  RecordProperty("probe_ms", std::to_string(ms(t2 - t1).count()));
  std::printf("300 nodes: cache write %.2f ms, probe %.2f ms\n", ms(t1 - t0).count(), ms(t2 - t1).count());
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace qel::gui

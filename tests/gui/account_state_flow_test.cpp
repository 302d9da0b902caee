// The account model end to end against the test control plane: started as
// the window starts it, it signs in as a guest, loads, writes the cache,
// probes the node and chooses it, all through the starters and the frames'
// poll_account_events on this thread while the tasks run on a runtime.

#include <chrono>
#include <cstdio>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "account_state_support.hpp"
#include "account_support.hpp"
#include "control_plane/test_control_plane.hpp"
#include "qel-core/base64.hpp"
#include "qel-gui/account/cache.hpp"
#include "started_pool.hpp"

namespace qel::gui::account::test {
namespace {

class ThreadRuntime final : public AccountRuntime {
 public:
  ThreadRuntime() : thread_([this] { io_.run(); }) {}
  ~ThreadRuntime() override {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  void spawn(std::string_view task, boost::asio::awaitable<void> body) override {
    spawned.emplace_back(task);
    inner_->spawn(task, std::move(body));
  }
  core::WorkerPool& blocking() override { return pool_; }
  std::vector<std::string> spawned;  // UI thread only

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
  std::unique_ptr<core::WorkerPool> pool_owner_ = qel::test::started_pool(2);
  core::WorkerPool& pool_ = *pool_owner_;
  std::shared_ptr<AccountRuntime> inner_ = executor_runtime(io_.get_executor(), pool_);
  std::thread thread_;
};

TEST(AccountStateFlow, GuestSignInLoadCacheProbeAndChoice) {
  gui::test::Listener node_port;
  auto server = testcp::TestControlPlane::start();
  ASSERT_TRUE(server);
  testcp::Account remote;
  remote.node_port = node_port.port();
  remote.node_pin = base64url_encode(std::array<std::uint8_t, 32>{});
  (*server)->set_account(remote);

  const auto folder = std::filesystem::temp_directory_path() / ("qel-account-state-flow-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder / "program");
  control::ControlOptions o;
  o.program_dir = folder / "program";
  auto cp = control::ControlPlane::open((*server)->address(), std::move(*core::Identity::generate()), folder, o);
  ASSERT_TRUE(cp);
  {
    std::atomic<int> repaints{0};  // outlives the runtime's tasks
    auto runtime = std::make_shared<ThreadRuntime>();
    AccountState a;
    open_account(a, AccountSetup{.state_folder = folder,
                                 .runtime = runtime,
                                 .control_plane = *cp,
                                 .ui_context = [&](std::chrono::milliseconds) { ++repaints; },
                                 .telemetry = nullptr,
                                 .open_url = {},
                                 .clock = &core::system_clock()});
    start_account(a);
    // Frames until the probe has answered (the window would draw meanwhile).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline && (a.signing_in || !a.me || a.latencies.empty())) {
      poll_account_events(a, false);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(a.me) << (a.last_error ? control::control_error_text(*a.last_error) : "no answer");
    EXPECT_FALSE(a.stale);
    EXPECT_FALSE(a.last_error);
    EXPECT_TRUE((*cp)->has_session());
    ASSERT_EQ(a.nodes.size(), 1u);
    EXPECT_EQ(a.latencies.count(remote.node_id), 1u);
    EXPECT_GT(repaints.load(), 0) << "every task asks for a frame";
    auto cached = read_account_cache(folder);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->me, *a.me);
    EXPECT_EQ(cached->nodes, a.nodes);
    const auto* chosen = current_node(a).node;
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->id, remote.node_id);
    // In this order, with the first frame's release check somewhere between.
    auto at = runtime->spawned.begin();
    for (std::string_view task : {"site", "pay_methods", "guest_sign_in", "account_load", "address_probe"}) {
      at = std::find(at, runtime->spawned.end(), task);
      ASSERT_NE(at, runtime->spawned.end()) << task;
    }
    EXPECT_NE(std::find(runtime->spawned.begin(), runtime->spawned.end(), "release_check"), runtime->spawned.end());
  }
  std::filesystem::remove_all(folder);
}

// Not a check of speed: what one frame's poll costs when a load of a
// realistic node list arrives (the cache write is most of it), printed.
TEST(AccountStateFlow, FrameCostOfALoadedAccount) {
  Model m;
  auto& a = m.open();
  m.sign_in_session();
  std::vector<records::Node> nodes;
  for (int i = 0; i < 300; ++i) nodes.push_back(node("n-" + std::to_string(i)));
  m.send(loaded(me_with_device(), nodes));
  const auto t0 = std::chrono::steady_clock::now();
  (void)m.poll();
  const auto t1 = std::chrono::steady_clock::now();
  (void)m.poll();
  const auto t2 = std::chrono::steady_clock::now();
  ASSERT_EQ(a.nodes.size(), 300u);
  using ms = std::chrono::duration<double, std::milli>;
  RecordProperty("poll_with_load_ms", std::to_string(ms(t1 - t0).count()));
  std::printf("300 nodes: poll with the load %.2f ms, idle poll %.3f ms\n", ms(t1 - t0).count(),
              ms(t2 - t1).count());
  EXPECT_LT(ms(t2 - t1).count(), 50.0) << "an idle poll does next to nothing";
}

}  // namespace
}  // namespace qel::gui::account::test

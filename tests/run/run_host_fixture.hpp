#pragma once
// Host fixtures of the run tests, as root: a node namespace holding a test
// node on 192.0.2.1, a client namespace across a veth pair with its default
// route through the node, and a run host whose tools, TUN devices and kill
// switch all live in the client namespace. The host's state is snapshotted
// so a test can check that a run left the namespace exactly as it was.

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "manager/manager_harness.hpp"
#include "qel-client/firewall/nft_backend.hpp"
#include "qel-client/run/run_host.hpp"
#include "qel-client/system/service_system.hpp"
#include "qel-client/system/endpoint_memory.hpp"
#include "qel-platform/linux/process_runner.hpp"
#include "support/netns.hpp"
#include "system/killswitch_fakes.hpp"
#include "started_pool.hpp"

namespace qel::client::test {

inline constexpr const char* kNodeOuter = "192.0.2.1";
inline constexpr const char* kClientOuter = "192.0.2.2";

// Routes, addresses, the nft ruleset and the name-server file of the
// client namespace, as text.
struct HostState {
  std::string addresses, routes4, routes6, ruleset, resolv_conf;
  friend bool operator==(const HostState&, const HostState&) = default;
};

inline std::string text_or_error(const Result<std::string>& r) { return r ? *r : "error: " + r.error().display(); }

class RunHostFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    QEL_REQUIRE_TUN();
    auto a = qel::test::NetNs::create();
    auto b = qel::test::NetNs::create();
    ASSERT_TRUE(a && b);
    node_ns_ = std::move(*a);
    client_ns_ = std::move(*b);
    ASSERT_TRUE(node_ns_->add_veth("qeln0", "qelc0", client_ns_.get()));
    ASSERT_TRUE(node_ns_->ip({"addr", "add", fmt::format("{}/24", kNodeOuter), "dev", "qeln0"}));
    ASSERT_TRUE(client_ns_->ip({"addr", "add", fmt::format("{}/24", kClientOuter), "dev", "qelc0"}));
    ASSERT_TRUE(client_ns_->ip({"route", "add", "default", "via", kNodeOuter}));
    // The link-local address settles first, so snapshots do not see it come.
    ASSERT_TRUE(eventually([&] {
      auto tentative = client_ns_->ip({"-6", "addr", "show", "tentative"});
      return tentative && tentative->empty();
    }));
    ASSERT_TRUE(eventually([&] {
      auto local = client_ns_->ip({"-6", "route", "show", "table", "local"});
      return local && local->find("fe80::") != std::string::npos;
    }));
    resolv_conf_ = dir_.path() / "resolv.conf";
    std::ofstream(resolv_conf_) << "nameserver 192.0.2.53\n";
  }

  // The test node in its namespace, on 192.0.2.1.
  void start_node(std::vector<testnode::ConnectionScript> scripts = {}) {
    node_ = node_ns_->run_inside([&] {
      testnode::Config config;
      config.listen_address = kNodeOuter;
      config.tls.certificates = std::make_shared<testnode::TestCertificates>(node_certificates());
      config.scripts = std::move(scripts);
      auto node = testnode::TestNode::start(std::move(config));
      if (!node) throw std::runtime_error(node.error().display());
      return std::move(*node);
    });
  }

  SocketAddr node_address() const { return SocketAddr{*IpAddr::parse(kNodeOuter), node_->port(), 0}; }

  // A run host for the client namespace: to be made on a thread inside it.
  RunHost make_host(const boost::asio::any_io_executor& ex) {
    RunHost host;
    host.pool = qel::test::started_pool(2);
    host.runner = std::make_shared<platform::ProcessRunner>();
    host.name_servers = platform::NameServerSettings{resolv_conf_, false};
    host.adapters = std::make_shared<TunAdapterFactory>(ex);
    firewall_runner_ = std::make_shared<platform::ProcessRunner>();
    auto store = firewall::StateStore::in_folder(dir_.path());
    kill_switch_ = std::make_shared<firewall::FirewallKillSwitch>(
        std::make_shared<firewall::NftBackend>(*firewall_runner_), store);
    host.steps = std::make_shared<KillSwitchSteps>(*host.pool, kill_switch_);
    host.resolve = ResolveContext{host.pool, std::make_shared<SystemResolver>(), std::make_shared<StoredNameMemory>(store),
                                  &core::system_clock()};
    return host;
  }

  HostState host_state() const {
    HostState s;
    s.addresses = text_or_error(client_ns_->ip({"-br", "addr"}));
    s.routes4 = text_or_error(client_ns_->ip({"route", "show", "table", "all"}));
    s.routes6 = text_or_error(client_ns_->ip({"-6", "route", "show", "table", "all"}));
    s.ruleset = text_or_error(client_ns_->exec("nft", {"list", "ruleset"}));
    std::ifstream in(resolv_conf_);
    s.resolv_conf.assign(std::istreambuf_iterator<char>(in), {});
    return s;
  }

  std::unique_ptr<qel::test::NetNs> node_ns_, client_ns_;
  std::unique_ptr<testnode::TestNode> node_;
  testing::TempDir dir_;
  std::filesystem::path resolv_conf_;
  std::shared_ptr<platform::ProcessRunner> firewall_runner_;
  std::shared_ptr<firewall::FirewallKillSwitch> kill_switch_;
};

// The real tools, with every command line kept.
class RecordingRunner final : public platform::CommandRunner {
 public:
  explicit RecordingRunner(std::shared_ptr<platform::CommandRunner> inner) : inner_(std::move(inner)) {}
  // A line is recorded once its command has finished, so a test that sees
  // it may look at what the command did.
  boost::asio::awaitable<Result<platform::CommandOutput>> execute(platform::CommandRequest request) override {
    std::string line = request.tool + " " + platform::join_args(request.args);
    auto running = inner_->execute(std::move(request));
    auto result = co_await std::move(running);
    {
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(line));
    }
    co_return result;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::shared_ptr<platform::CommandRunner> inner_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A run started on the loop as the service starts it; the future gets its
// result.
inline std::future<Result<void>> start_run(LoopThread& loop, ServiceSystem& system, RunTarget target, bool kill_switch,
                                           bool held, records::StatusTx status, core::CancelToken stop) {
  auto ended = std::make_shared<std::promise<Result<void>>>();
  auto future = ended->get_future();
  boost::asio::co_spawn(
      loop.io(),
      system.start_connect_run(std::move(target), records::Options{}, kill_switch, held, status, SteerChannels{}, stop),
      [ended](std::exception_ptr e, Result<void> r) {
        if (e) r = fail("the run threw");
        ended->set_value(std::move(r));
      });
  return future;
}

inline std::ostream& operator<<(std::ostream& os, const HostState& s) {
  return os << "addresses:\n"
            << s.addresses << "routes:\n"
            << s.routes4 << "routes6:\n"
            << s.routes6 << "ruleset:\n"
            << s.ruleset << "resolv.conf:\n"
            << s.resolv_conf;
}

}  // namespace qel::client::test

// Account runs through the ServiceSystem on a real host (namespaces, as
// root): the test control plane (HTTPS under its test CA) and the test node
// share the node namespace. A run admitted through a held kill switch,
// enrolled with the account marker, carrying traffic, admitted again by the
// node after it forgot the device, and giving its admission back at the
// end; and the runs the account or the node ends. Every run leaves the
// client namespace exactly as it was.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "control_plane/test_control_plane.hpp"
#include "qel-control/control_plane.hpp"
#include "qel-client/run/host_service_system.hpp"
#include "qel-core/base64.hpp"
#include "run_host_fixture.hpp"
#include "test_node/device_registry.hpp"

namespace qel::client::test {
namespace {

using testcp::LoggedRequest;
using testcp::Reply;
using testcp::TestControlPlane;

std::size_t count(const std::vector<LoggedRequest>& log, std::string_view method, std::string_view target) {
  return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [&](const LoggedRequest& r) {
    return r.method == method && r.target == target;
  }));
}

class AccountRun : public RunHostFixture {
 protected:
  void SetUp() override {
    RunHostFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    testnode::ConnectionScript script;
    script.session.devices = devices_;
    // What a node expects of an account connection.
    script.session.enroll_tokens = std::vector<std::string>{"control"};
    script.session.enroll_ok.addresses = {net("198.51.100.2/32")};
    script.session.enroll_ok.routes = {net("0.0.0.0/0")};
    node_ = node_ns_->run_inside([&] {
      testnode::Config config;
      config.listen_address = kNodeOuter;
      config.tls.certificates = std::make_shared<testnode::TestCertificates>(node_certificates());
      config.scripts = {script};
      config.on_datagram = [this](testnode::ConnectionHandle, Bytes) { ++datagrams_; };
      auto node = testnode::TestNode::start(std::move(config));
      if (!node) throw std::runtime_error(node.error().display());
      return std::move(*node);
    });
    // Port 443: the kill switch lets hosts past on 80 and 443 only.
    control_ = node_ns_->run_inside([&] {
      auto cp = TestControlPlane::start(TestControlPlane::Options{
          .tls = true, .host = kNodeOuter, .port = 443, .dns_names = {}, .ip_addresses = {kNodeOuter}});
      if (!cp) throw std::runtime_error(cp.error().display());
      return std::move(*cp);
    });
    account_.node_host = kNodeOuter;
    account_.node_port = node_->port();
    account_.node_pin = qel::base64url_encode(node_certificates().leaf_spki_sha256());
    control_->set_account(account_);
  }

  RunTarget account_target() {
    std::filesystem::create_directories(dir_.path() / "account");
    auto cp = control::ControlPlane::open(control_->address(), device(), dir_.path() / "account",
                                          control::ControlOptions{.ca_file = control_->ca_file()});
    EXPECT_TRUE(cp) << cp.error().display();
    control_client_ = *cp;
    control_client_->adopt_session("session-1");
    records::Node node;
    node.id = account_.node_id;
    node.name = "test node";
    node.host = kNodeOuter;
    node.port = node_->port();
    node.pin = account_.node_pin;
    node.sni = "localhost";
    return RunTarget{RunTarget::Account{control_client_, node, std::make_shared<const core::Identity>(device())}};
  }

  bool connected() const { return std::holds_alternative<records::phase::Connected>(status_.current().phase); }

  // The node restarted without its enrollments: every live path is cut.
  void node_forgets() {
    devices_->forget_all();
    const auto n = node_->recorder().connection_count();
    for (std::size_t i = 0; i < n; ++i) node_->connection(i).abort();
  }

  std::shared_ptr<testnode::DeviceRegistry> devices_ = std::make_shared<testnode::DeviceRegistry>();
  std::atomic<std::size_t> datagrams_{0};
  std::unique_ptr<TestControlPlane> control_;
  testcp::Account account_;
  std::shared_ptr<control::ControlPlane> control_client_;
  records::StatusTx status_;
  core::CancelToken stop_;
};

TEST_F(AccountRun, AdmittedPastTheKillSwitchReadmittedAndGivenBackLeavesTheHostAsItWas) {
  // The admission rotates the session token.
  control_->script("POST", "/v1/connect",
                   Reply::json(200, testcp::admission_body(account_)).with_header("x-session-token", "session-2"));
  client_ns_->run_inside([&] {
    LoopThread loop;
    RunHost host = make_host(loop.io().get_executor());
    auto pool = host.pool;
    // Held by the firewall with nothing let through: the control plane is
    // reached only through the holes the run opens.
    ASSERT_TRUE(kill_switch_->engage(records::Allow{}));
    const HostState before = host_state();
    auto system = make_service_system(dir_.path(), std::move(host));
    auto future = start_run(loop, *system, account_target(), true, true, status_, stop_);

    ASSERT_TRUE(eventually([&] { return connected(); }, 30s)) << "phase never connected";
    auto log = control_->requests();
    ASSERT_EQ(count(log, "POST", "/v1/connect"), 1u);
    EXPECT_EQ(log.front().body, R"({"node_id":"n-1"})");
    EXPECT_EQ(log.front().header("authorization"), "Bearer session-1");
    EXPECT_EQ(control_client_->session(), "session-2");
    EXPECT_EQ(devices_->size(), 1u);  // enrolled with the account marker
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "enrollment.toml"));
    EXPECT_TRUE(system->kill_switch_state().engaged);

    (void)client_ns_->exec("ping", {"-c", "3", "-i", "0.2", "-W", "1", "198.51.100.1"});
    EXPECT_TRUE(eventually([&] { return datagrams_.load() > 0; }, 5s)) << "no packet reached the node";

    // The node forgets the device: the session enrolls again by itself,
    // without a new admission.
    const auto connections = node_->recorder().connection_count();
    node_forgets();
    EXPECT_TRUE(eventually([&] { return devices_->size() == 1 && node_->recorder().connection_count() > connections + 1 && connected(); }, 30s))
        << "not admitted again";
    EXPECT_EQ(count(control_->requests(), "POST", "/v1/connect"), 1u);

    stop_.cancel();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    auto result = future.get();
    EXPECT_TRUE(result) << result.error().display();
    log = control_->requests();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().method, "POST");
    EXPECT_EQ(log.back().target, "/v1/disconnect");
    EXPECT_EQ(log.back().header("authorization"), "Bearer session-2");
    EXPECT_EQ(count(log, "POST", "/v1/disconnect"), 1u);
    EXPECT_EQ(host_state(), before);
    system.reset();
    pool->stop();
  });
}

// The node forgets the device and turns its enrollments away until the
// next admission: each time the session ends rejected, the account is read
// and the run either asks to be admitted again or ends.
struct Refusal {
  std::string name;
  testcp::Account account;
  std::string error;         // what the run ends with (its first text)
  std::size_t admissions;    // POST "/connect" requests until then
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class AccountRunEnds : public AccountRun, public ::testing::WithParamInterface<Refusal> {};

TEST_P(AccountRunEnds, WhenTheAccountOrTheNodeSaysSo) {
  const Refusal& c = GetParam();
  testcp::Account account = c.account;
  account.node_host = account_.node_host;
  account.node_port = account_.node_port;
  account.node_pin = account_.node_pin;
  control_->set_account(account);
  control_->on_request([devices = devices_](const LoggedRequest& r) {
    if (r.method == "POST" && r.target == "/v1/connect") devices->refuse_enrollments(false);
  });
  client_ns_->run_inside([&] {
    LoopThread loop;
    RunHost host = make_host(loop.io().get_executor());
    auto pool = host.pool;
    const HostState before = host_state();
    auto system = make_service_system(dir_.path(), std::move(host));
    auto future = start_run(loop, *system, account_target(), false, false, status_, stop_);

    std::size_t turned_away = 0;
    for (;;) {
      const auto admitted_or_ended = [&] {
        return future.wait_for(0s) == std::future_status::ready ||
               (connected() && count(control_->requests(), "POST", "/v1/connect") == turned_away + 1);
      };
      ASSERT_TRUE(eventually(admitted_or_ended, 30s)) << "neither connected nor ended";
      if (future.wait_for(0s) == std::future_status::ready) break;
      ASSERT_LT(turned_away, 5u) << "the run never ends";
      ++turned_away;
      devices_->refuse_enrollments(true);
      node_forgets();
    }
    auto result = future.get();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().display().starts_with(c.error)) << result.error().display();
    const auto log = control_->requests();
    EXPECT_EQ(count(log, "POST", "/v1/connect"), c.admissions);
    EXPECT_EQ(count(log, "GET", "/v1/me"), c.admissions);
    EXPECT_EQ(log.back().target, "/v1/disconnect");
    EXPECT_EQ(host_state(), before);
    system.reset();
    pool->stop();
  });
}

testcp::Account with(void (*change)(testcp::Account&)) {
  testcp::Account a;
  change(a);
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, AccountRunEnds,
    ::testing::Values(Refusal{"PlanEnded", with([](testcp::Account& a) { a.entitled = false; }), "the plan has ended", 1},
                      Refusal{"DeviceReplaced", with([](testcp::Account& a) { a.device_online = false; }),
                              "the connection was taken over by another device of this account", 1},
                      Refusal{"TurnedAwayTooOften", testcp::Account{}, "the node keeps turning this device away", 3}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

}  // namespace
}  // namespace qel::client::test

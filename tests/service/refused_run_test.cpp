// An account run that the control plane refuses with a message as long as
// its answer may be: the service on a temporary socket, the real run and
// control-plane client against the test control plane, the host parts
// faked (nothing on the host is touched before the admission). The window
// learns how the run ended and stays connected.
#include "qel-platform/coro_warnings.hpp"

#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "control_plane/test_control_plane.hpp"
#include "live_service.hpp"
#include "qel-client/firewall/kill_switch.hpp"
#include "qel-ipc/frame.hpp"
#include "qel-client/run/host_service_system.hpp"
#include "support/fake_runner.hpp"
#include "system/killswitch_fakes.hpp"
#include "started_pool.hpp"

namespace qel::test {
namespace {

namespace asio = boost::asio;
using namespace qel::client;

// A service whose runs are the real ones over faked host parts.
class HostedService {
 public:
  // Builds the host parts, starts serving on two threads and returns once the socket listens, so a
  // test can connect straight away.
  explicit HostedService(const std::string& name) : dir(fresh_dir(name)) {
    service_log();
    path = (dir / "service.sock").native();
    RunHost host;
    host.pool = qel::test::started_pool(2);
    host.runner = std::make_shared<FakeRunner>();
    host.adapters = nullptr;  // never reached: the run ends at its admission
    // The kill switch acts on a fake firewall and keeps its state under the temporary folder, so
    // the host's own rules stay as they are.
    auto kill_switch = std::make_shared<firewall::FirewallKillSwitch>(
        std::make_shared<client::testing::FakeFirewall>(), firewall::StateStore::in_folder(dir / "state"));
    host.steps = std::make_shared<KillSwitchSteps>(*host.pool, kill_switch);
    host.resolve = ResolveContext{host.pool, std::make_shared<SystemResolver>(), nullptr, &core::system_clock()};
    // The host is moved into the system below, so the pool is kept here for the destructor to
    // stop.
    pool_ = host.pool;
    auto system = make_service_system(dir / "state", std::move(host));
    service::ListenerOptions options;
    // Called on a service thread while the constructor waits on the test's thread, hence the
    // atomic flag.
    options.on_listening = [this] { listening_ = true; };
    options.pool = io_.get_executor();
    service::ServiceArgs args{path, dir / "state", false};
    // Two threads run the context, so the strand is what keeps the steps of this task from running
    // at the same time.
    asio::co_spawn(asio::make_strand(io_),
                   service::serve_pipe(args, system, stop_, core::system_clock(), service::default_target_seam(), hub_,
                                       options),
                   [this](std::exception_ptr, Result<void>) { done_ = true; });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    // Either flag ends the wait: a service that fails to start sets done_ without having listened,
    // and the constructor must not sit out the whole bound for it.
    eventually([this] { return listening_.load() || done_.load(); });
  }
  // The order matters. The task is cancelled and gets time to wind down while the threads still
  // drive it; then the context is stopped and the threads joined, because they use the members and
  // a joinable thread must not be destroyed. The pool and the folder go last, when no service
  // thread can use them.
  ~HostedService() {
    stop_.cancel();
    eventually([this] { return done_.load(); });
    io_.stop();
    for (auto& t : threads_) t.join();
    pool_->stop();
    std::filesystem::remove_all(dir);
  }

  std::filesystem::path dir;
  std::string path;

 private:
  asio::io_context io_;
  service::LogHub hub_;
  core::CancelToken stop_;
  std::shared_ptr<core::WorkerPool> pool_;
  std::vector<std::thread> threads_;
  std::atomic<bool> listening_{false};
  std::atomic<bool> done_{false};
};

TEST(RefusedRun, AMegabyteRefusalReachesTheWindowCutAndTheWindowStays) {
  auto cp = testcp::TestControlPlane::start();
  ASSERT_TRUE(cp) << cp.error().display();
  // 1 << 20 is 1,048,576 bytes, far more than the part of the message that is to reach the window.
  const std::string huge(1 << 20, 'm');
  (*cp)->script("POST", "/v1/connect",
                testcp::Reply::json(403, R"({"error":"not_in_plan","message":")" + huge + R"("})"));

  HostedService service("refused");
  RawClient w(service.path);
  ASSERT_TRUE(w.connected());
  w.hello();
  ASSERT_TRUE(w.read_until<records::Message::Hello>());

  records::Connect connect = account_connect((*cp)->address());
  auto& account = std::get<records::Target::Account>(connect.target.body);
  account.node.host = "127.0.0.1";
  w.send_request(records::Request{std::move(connect)});
  // The run is started before the control plane has answered, so the refusal comes as the end of
  // this run and not as a refused request.
  auto started = w.read_until<records::Message::Started>();
  ASSERT_TRUE(started);

  auto ended = w.read_until<records::Message::Ended>();
  ASSERT_TRUE(ended) << "the window got no end of the run";
  EXPECT_EQ(ended->run, started->run);
  ASSERT_TRUE(ended->error);
  // The first 2000 characters stay and an ellipsis marks the cut. As UTF-8 it takes three bytes,
  // so the text is 2003 bytes long.
  const std::string cut = huge.substr(0, 2000) + "\u2026";
  // The same cut text must stand in the chain and in the root: one uncut copy would be enough to
  // bring the megabyte back into the message.
  EXPECT_EQ(ended->error->chain, std::vector<std::string>{cut});
  EXPECT_EQ(ended->error->root,
            (records::ErrorRoot{records::ErrorRoot::Refused{403, "not_in_plan", cut, std::nullopt}}));
  // The whole record is measured as it is serialized, not just the message text, since the limit
  // applies to all of it.
  EXPECT_LT(records::Message{*ended}.serialize().size(), ipc::kMessageLimit);

  // Still connected: a request is answered.
  w.send_request(records::Request{records::Request::Status{}});
  auto status = w.read_until<records::Message::Status>();
  ASSERT_TRUE(status);
  // The ended run is already gone from the service's list by the time the window has read its end
  // and asks.
  EXPECT_TRUE(status->runs.empty());
}

// The status is an error but the body is HTML, so there is no code or message to pass on. The run
// then ends as unreachable, not refused, and the number 503 is all that is kept of the answer.
TEST(RefusedRun, AnErrorAnswerWithoutAnErrorRecordNamesItsStatusNumber) {
  auto cp = testcp::TestControlPlane::start();
  ASSERT_TRUE(cp) << cp.error().display();
  (*cp)->script("POST", "/v1/connect",
                testcp::Reply{.status = 503, .headers = {{"content-type", "text/html"}}, .body = "<html>down</html>"});

  HostedService service("unrecorded");
  RawClient w(service.path);
  ASSERT_TRUE(w.connected());
  w.hello();
  ASSERT_TRUE(w.read_until<records::Message::Hello>());

  records::Connect connect = account_connect((*cp)->address());
  std::get<records::Target::Account>(connect.target.body).node.host = "127.0.0.1";
  w.send_request(records::Request{std::move(connect)});
  ASSERT_TRUE(w.read_until<records::Message::Started>());
  auto ended = w.read_until<records::Message::Ended>();
  ASSERT_TRUE(ended && ended->error);
  // The chain has one entry, which holds the root's text "HTTP 503" behind a fixed beginning.
  EXPECT_EQ(ended->error->chain, std::vector<std::string>{"the service cannot be reached: HTTP 503"});
  EXPECT_EQ(ended->error->root, (records::ErrorRoot{records::ErrorRoot::Unreachable{"HTTP 503"}}));
}

}  // namespace
}  // namespace qel::test

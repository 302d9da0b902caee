// `qel-client service` end to end, as root, over the real host parts: the
// test node in one network namespace, the service in another, joined by a
// veth pair; a raw window on the service's socket connects with a link,
// watches the phases, steers the run onto its other transport, sends
// traffic through the tunnel and ends the run. A window dropped mid-run
// leaves the run going; SIGTERM ends it. Either way the client namespace
// is left as it was.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "live_service.hpp"
#include "node_pair.hpp"
#include "qel-core/control.hpp"
#include "qel-core/identity.hpp"

namespace qel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace qel::client;
using ::testing::HasSubstr;

constexpr const char* kNodeInner = NodePair::kNodeInner;

// What a run may change in the client namespace.
struct HostState {
  std::string addresses, routes4, routes6, ruleset;
  friend bool operator==(const HostState&, const HostState&) = default;
  friend std::ostream& operator<<(std::ostream& os, const HostState& s) {
    return os << "addresses:\n"
              << s.addresses << "routes:\n"
              << s.routes4 << "routes6:\n"
              << s.routes6 << "ruleset:\n"
              << s.ruleset;
  }
};

std::string text_or_error(const Result<std::string>& r) { return r ? *r : "error: " + r.error().display(); }

bool is_phase(const records::Message& m, std::uint64_t run, records::PhaseState state,
              std::optional<records::TransportKind> transport = {}) {
  const auto* p = std::get_if<records::Message::Phase>(&m.body);
  return p && p->run == run && p->phase.state == state && (!transport || p->phase.transport == transport);
}

class ServiceProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    QEL_REQUIRE_TUN();
    auto pair = NodePair::start(node_args());
    ASSERT_TRUE(pair) << pair.error().display();
    pair_ = std::move(*pair);
    // The link-local address settles first, so snapshots do not see it come.
    ASSERT_TRUE(eventually([&] {
      auto tentative = pair_->client_ns().ip({"-6", "addr", "show", "tentative"});
      return tentative && tentative->empty();
    }));

    dir_ = fresh_dir("e2e");
    socket_ = (dir_ / "s.sock").native();
    before_ = host_state();
    service_ = RunningProgram::start({"/usr/sbin/ip", "netns", "exec", pair_->client_ns().name(), client_program(),
                                      "service", "--listen", socket_, "--state-dir", (dir_ / "state").native()});
    ASSERT_TRUE(service_);
    ASSERT_TRUE(eventually([&] { return RawClient(socket_).connected(); })) << service_->err();
  }

  void TearDown() override {
    if (service_) {
      service_->signal(SIGTERM);
      service_->finish(20s);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  virtual std::vector<std::string> node_args() const { return {}; }

  HostState host_state() const {
    return HostState{text_or_error(pair_->client_ns().ip({"-br", "addr"})),
                     text_or_error(pair_->client_ns().ip({"route", "show", "table", "all"})),
                     text_or_error(pair_->client_ns().ip({"-6", "route", "show", "table", "all"})),
                     text_or_error(pair_->client_ns().exec("nft", {"list", "ruleset"}))};
  }

  records::Connect link_request() const {
    records::Connect c;
    c.target.body = records::Target::Link{pair_->link(), core::Identity::generate()->to_base64()};
    return c;
  }

  // A greeted window.
  std::unique_ptr<RawClient> window() {
    auto w = std::make_unique<RawClient>(socket_);
    w->hello();
    hello_ = w->read_until<records::Message::Hello>();
    return w;
  }

  // Reads (skipping what does not match) until a message matches, for at
  // most 30 s: traffic counters arrive every second, so a count of
  // messages would not bound the wait.
  bool read_until(RawClient& w, const std::function<bool(const records::Message&)>& match) {
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < limit) {
      auto r = w.read();
      auto* m = std::get_if<records::Message>(&r);
      if (!m) {
        ADD_FAILURE() << "no message: " << (std::holds_alternative<Closed>(r) ? "closed" : std::get<std::string>(r));
        return false;
      }
      if (match(*m)) return true;
    }
    return false;
  }

  std::uint64_t connect(RawClient& w, records::Options options = {}) {
    records::Connect request = link_request();
    request.options = std::move(options);
    w.send_request(records::Request{std::move(request)});
    auto started = w.read_until<records::Message::Started>();
    if (!started) {
      ADD_FAILURE() << "not started: " << service_->err();
      return 0;
    }
    return started->run;
  }

  bool ping_through() const {
    for (int i = 0; i < 20; ++i) {
      auto r = run_program({"/usr/sbin/ip", "netns", "exec", pair_->client_ns().name(), "/usr/bin/ping", "-c", "1", "-W",
                            "1", kNodeInner});
      if (r.code == 0) return true;
    }
    return false;
  }

  std::unique_ptr<NodePair> pair_;
  std::unique_ptr<RunningProgram> service_;
  fs::path dir_;
  std::string socket_;
  HostState before_;
  std::optional<records::Message::Hello> hello_;
};

TEST_F(ServiceProcess, AWindowConnectsSteersSendsTrafficAndDisconnects) {
  auto w = window();
  ASSERT_TRUE(hello_);
  EXPECT_EQ(hello_->protocol, 1u);
  EXPECT_TRUE(hello_->status.runs.empty());

  const auto run = connect(*w);
  ASSERT_NE(run, 0u);
  ASSERT_TRUE(read_until(*w, [&](const records::Message& m) {
    return is_phase(m, run, records::PhaseState::Connected, records::TransportKind::Quic);
  })) << service_->err();
  w->send_request(records::Request{records::Request::Status{}});
  auto status = w->read_until<records::Message::Status>();
  ASSERT_TRUE(status);
  ASSERT_EQ(status->runs.size(), 1u);
  EXPECT_EQ(status->runs[0].id, run);
  EXPECT_EQ(status->runs[0].phase.state, records::PhaseState::Connected);
  EXPECT_FALSE(status->runs[0].ending);
  EXPECT_TRUE(ping_through()) << service_->err();

  // The steer reaches the running session: it leaves QUIC for its other
  // transport and says why.
  // The run goes on its own thread: its phases may come before the reply.
  w->send_request(records::Request{records::Request::Steer{run, records::SteerAction::OtherTransport}});
  bool done = false, why = false, over_tls = false;
  ASSERT_TRUE(read_until(
      *w,
      [&](const records::Message& m) {
        done = done || std::holds_alternative<records::Message::Done>(m.body);
        const auto* p = std::get_if<records::Message::Phase>(&m.body);
        why = why || (p && p->run == run && p->phase.reason == records::DisconnectReason::TransportChangeRequested);
        over_tls =
            over_tls || (why && is_phase(m, run, records::PhaseState::Connected, records::TransportKind::TlsTcp));
        return done && over_tls;
      }))
      << service_->err() << " reply " << done << " reason " << why;
  EXPECT_THAT(service_->err(), HasSubstr("changing transport as asked"));
  EXPECT_TRUE(ping_through()) << service_->err();

  w->send_request(records::Request{records::Request::Disconnect{run, false}});
  ASSERT_TRUE(read_until(*w, [&](const records::Message& m) {
    const auto* e = std::get_if<records::Message::Ended>(&m.body);
    return e && e->run == run && !e->error;
  })) << service_->err();
  ASSERT_TRUE(read_until(*w, [&](const records::Message& m) {
    const auto* s = std::get_if<records::Message::Snapshot>(&m.body);
    return s && s->runs.empty();
  }));
  EXPECT_EQ(host_state(), before_);
}

TEST_F(ServiceProcess, ARunOutlivesItsWindowAndEndsWithTheService) {
  const auto run = [&] {
    auto w = window();
    auto id = connect(*w);
    EXPECT_TRUE(read_until(*w, [&](const records::Message& m) {
      return is_phase(m, id, records::PhaseState::Connected);
    })) << service_->err();
    return id;
  }();  // the window goes here
  ASSERT_NE(run, 0u);

  auto later = window();
  ASSERT_TRUE(hello_);
  ASSERT_EQ(hello_->status.runs.size(), 1u);
  EXPECT_EQ(hello_->status.runs[0].id, run);
  EXPECT_EQ(hello_->status.runs[0].phase.state, records::PhaseState::Connected);
  EXPECT_TRUE(ping_through()) << service_->err();

  service_->signal(SIGTERM);
  auto ended = service_->finish(25s);
  service_.reset();
  EXPECT_EQ(ended.code, 0) << "signal " << ended.signal << "\n" << ended.err;
  EXPECT_THAT(ended.err, HasSubstr("the service is stopping"));
  EXPECT_THAT(ended.err, HasSubstr(fmt::format("ended run={}", run)));
  EXPECT_FALSE(fs::exists(socket_));
  EXPECT_EQ(host_state(), before_);
}

// A node whose HELLO offers the two preference bits (0x20, 0x40): each
// session then tells it the run's preferences in PREFS.
class ServicePreferences : public ServiceProcess {
 protected:
  std::vector<std::string> node_args() const override {
    return {"--features", std::to_string(core::kFeaturesBase | core::kFeatureFastAuth | core::kFeaturePrefsMask)};
  }
};

TEST_F(ServicePreferences, AdblockAndPortForwardOfAConnectRequestReachTheNodeInPrefs) {
  struct Case {
    bool adblock, port_forward;
    std::string prefs;  // the value the node receives
  } cases[] = {{false, false, "0"}, {true, false, "1"}, {false, true, "2"}, {true, true, "3"}};
  const std::string prefix = "received PREFS ";
  auto w = window();
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("adblock {} port_forward {}", c.adblock, c.port_forward));
    const auto seen = pair_->node().out_lines_after(prefix).size();
    records::Options options;
    options.adblock = c.adblock;
    options.port_forward = c.port_forward;
    const auto run = connect(*w, options);
    ASSERT_NE(run, 0u);
    ASSERT_TRUE(read_until(*w, [&](const records::Message& m) {
      return is_phase(m, run, records::PhaseState::Connected);
    })) << service_->err();
    EXPECT_TRUE(pair_->node().wait_for_out_lines(prefix, seen + 1, 20s)) << service_->err();
    w->send_request(records::Request{records::Request::Disconnect{run, false}});
    ASSERT_TRUE(read_until(*w, [&](const records::Message& m) {
      const auto* e = std::get_if<records::Message::Ended>(&m.body);
      return e && e->run == run;
    })) << service_->err();
    const auto lines = pair_->node().out_lines_after(prefix);
    for (std::size_t i = seen; i < lines.size(); ++i) EXPECT_EQ(lines[i], c.prefs);
  }
}

}  // namespace
}  // namespace qel::test

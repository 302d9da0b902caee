// The per-frame logic against the fake service: a connection whose checks
// fail is moved to another node with the kill switch kept, and a run the
// service restored after a restart is made again under the hold, handed
// over, and ends with route_sync for the new run.

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "frame_support.hpp"
#include "qel-gui/app/handover.hpp"
#include "qel-gui/connection/follow.hpp"

namespace qel::gui::testing {
namespace {

using namespace std::chrono_literals;
using records::Message;
using records::Request;

// A service that starts every connect as a new run, connected at once, ends
// a run when asked, and lists its runs in every status.
class RunningService {
 public:
  explicit RunningService(std::vector<records::RunInfo> at_start = {}) : runs_(std::move(at_start)) {}

  qel::test::FakeService::Script script() {
    return [this](qel::test::FakeConnection& c) {
      if (!c.greet("0.1.84", 1, status())) return;
      c.serve([&](const Request& r) -> std::optional<Message> {
        if (auto* connect = std::get_if<Request::Connect>(&r.body)) {
          const auto id = add_run(*connect);
          c.send(Message{Message::Started{id}});
          return Message{Message::Phase{id, connected()}};
        }
        if (auto* d = std::get_if<Request::Disconnect>(&r.body)) {
          if (d->run) remove_run(*d->run);
          c.send(Message{Message::Done{}});
          return Message{Message::Ended{d->run.value_or(0), std::nullopt}};
        }
        if (std::holds_alternative<Request::Status>(r.body)) return Message{Message::Status{status()}};
        return Message{Message::Done{}};
      });
    };
  }

  static records::WirePhase connected() {
    return records::WirePhase{records::PhaseState::Connected, records::TransportKind::Quic, std::nullopt, std::nullopt};
  }

 private:
  records::Status status() {
    std::lock_guard l(mu_);
    return records::Status{"0.1.84", runs_, true, true};
  }
  std::uint64_t add_run(const records::Connect& c) {
    std::lock_guard l(mu_);
    records::RunInfo r;
    r.id = next_++;
    if (auto* account = std::get_if<records::Target::Account>(&c.target.body)) r.node_id = account->node.id;
    r.phase = connected();
    runs_.push_back(r);
    return r.id;
  }
  void remove_run(std::uint64_t id) {
    std::lock_guard l(mu_);
    std::erase_if(runs_, [&](const records::RunInfo& r) { return r.id == id; });
  }

  std::mutex mu_;
  std::vector<records::RunInfo> runs_;
  std::uint64_t next_ = 10;
};

// Frames with real I/O in between, the clock a second on per frame once
// `tick` says so, until done or the limit of frames.
bool frames_until(FrameBench& b, const std::function<bool()>& done, const std::function<bool()>& tick = [] { return false; },
                  int limit = 400) {
  for (int i = 0; i < limit; ++i) {
    b.frame();
    if (done()) return true;
    b.host.io.run_for(10ms);
    b.host.io.restart();
    if (tick()) b.advance(1s);
  }
  return false;
}

std::vector<Request::Connect> connects(const qel::test::FakeService& s) {
  std::vector<Request::Connect> out;
  for (const auto& r : s.requests())
    if (auto* c = std::get_if<Request::Connect>(&r.body)) out.push_back(*c);
  return out;
}

bool asked(const qel::test::FakeService& s, const Request& want) {
  for (const auto& r : s.requests())
    if (r == want) return true;
  return false;
}

std::string node_of(const Request::Connect& c) { return std::get<records::Target::Account>(c.target.body).node.id; }

TEST(FrameService, FailingChecksMoveTheConnectionToAnotherNodeUnderTheKillSwitch) {
  RunningService service;
  FrameBench b(service.script());
  b.host.use_accounts("session");
  b.host.node_list = {node("a"), node("b")};
  b.host.latency_map = {{"a", 10}, {"b", 20}};
  b.host.link_settings.kill_switch = true;
  b.host.link_settings.transport = records::Transport::Tcp;
  b.host.check_results = {{false, true}, {false, true}};
  b.host.connect_request = true;

  auto up = [&] { return app::connected_now(b.app.connection.connection); };
  ASSERT_TRUE(frames_until(b, up));
  EXPECT_EQ(b.app.connection.connection->node_id, "a");
  // The checks run on the clock; the second failure exhausts the node.
  ASSERT_TRUE(frames_until(b, [&] { return connects(b.host.service).size() == 2 && up(); }, [] { return true; }));
  const auto sent = connects(b.host.service);
  EXPECT_EQ(node_of(sent[0]), "a");
  EXPECT_EQ(node_of(sent[1]), "b");
  EXPECT_TRUE(sent[1].kill_switch);
  EXPECT_TRUE(asked(b.host.service, Request{Request::Disconnect{10, false}})) << "the first run ends, network held";
  EXPECT_FALSE(asked(b.host.service, Request{Request::Disconnect{10, true}}));
  EXPECT_EQ(b.app.node_moves, 1);
  EXPECT_TRUE(b.host.aside.contains("a"));
  EXPECT_EQ(b.app.connection.connection->node_id, "b");
}

TEST(FrameService, ARestoredHoldIsConnectedAgainAndHandedOverWithRouteSync) {
  records::RunInfo hold;
  hold.id = 3;
  hold.kind = records::RunKind::Hold;
  hold.phase = records::WirePhase{records::PhaseState::Idle, std::nullopt, std::nullopt, std::nullopt};
  hold.hold = records::HoldCause{records::HoldCause::Restored{}};
  RunningService service({hold});
  FrameBench b(service.script());
  b.host.use_accounts("session");
  b.host.node_list = {node("a")};
  b.host.link_settings.kill_switch = true;
  // What the window does at start with the runs the service check found.
  follow_running_connection(b.app.connection, b.host, {hold});
  ASSERT_TRUE(b.app.connection.hold_notice);
  ASSERT_TRUE(b.app.connection.reconnect_since);

  auto handed_over = [&] {
    return asked(b.host.service, Request{Request::Steer{10, records::SteerAction::RouteSync}});
  };
  ASSERT_TRUE(frames_until(b, handed_over));
  const auto sent = connects(b.host.service);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].exempt) << "made beside the held run";
  EXPECT_TRUE(asked(b.host.service, Request{Request::Disconnect{3, false}})) << "the hold ends, network kept held";
  EXPECT_FALSE(b.app.connection.parked_hold);
  EXPECT_FALSE(b.app.connection.hold_notice);
  ASSERT_TRUE(b.app.connection.connection);
  EXPECT_EQ(b.app.connection.connection->node_id, "a");
  // The steer follows the end of the hold.
  std::size_t disconnect_at = 0, steer_at = 0, i = 0;
  for (const auto& r : b.host.service.requests()) {
    if (r == Request{Request::Disconnect{3, false}}) disconnect_at = i;
    if (r == Request{Request::Steer{10, records::SteerAction::RouteSync}}) steer_at = i;
    ++i;
  }
  EXPECT_LT(disconnect_at, steer_at);
}

}  // namespace
}  // namespace qel::gui::testing

/*
 * Each case scripts the service side of a LinkBench, runs a supervisor or follower coroutine to
 * its end, and compares its result with the requests the service saw and, mostly, the phase left
 * on the card. Where time or a user action matters, run_with calls a step function whenever the io
 * context has nothing ready, and that step moves the clock or acts on the card and the stop
 * handle. Time stands still otherwise, so a coroutine waiting on a deadline that no step reaches
 * ends in the deadlock guard. The supervisor sends the connect itself and follows the run it gets;
 * follow_connection_task is given the id of a run that already exists and asks for the status
 * first.
 */
#include "qel-platform/coro_warnings.hpp"
// The connection tasks and the run follower against a fake service, on a
// manual clock: clearing a busy service, following to the end, the user's
// disconnect, steering, the session hand-over and a dropped link.

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <atomic>

#include "link_support.hpp"
#include "qel-core/async/random.hpp"
#include "qel-gui/link/connection_tasks.hpp"
#include "qel-gui/link/errors.hpp"

namespace qel::gui {
namespace {

using records::Message;
using records::Request;
using testing::LinkBench;

// Holds the token for both directions of the hand-over: the service pushes one through
// adopt_session, and the test puts in a newer one through set. Every access takes the mutex, so
// the holder can be read from one thread while another changes it.
class FakeSession final : public SessionHolder {
 public:
  explicit FakeSession(std::string t) : token_(std::move(t)) {}
  std::optional<std::string> session() const override {
    std::lock_guard l(mu_);
    return token_;
  }
  void adopt_session(const std::string& t) override {
    std::lock_guard l(mu_);
    // An empty push must not wipe a working token, and an equal one changes nothing.
    if (!t.empty() && t != token_) token_ = t;
  }
  // Plays the window's own renewal of the session, so it replaces the token without the checks
  // above.
  void set(std::string t) {
    std::lock_guard l(mu_);
    token_ = std::move(t);
  }

 private:
  mutable std::mutex mu_;
  std::string token_;
};

records::Connect link_connect() {
  return records::Connect{records::Target{records::Target::Link{"qel://x", "ID"}}, records::Options{}, true, false};
}

// The kind is left at its default; the busy case relies on that to set this run apart from the
// Hold it lists beside it.
records::RunInfo tunnel(std::uint64_t id, bool ending = false) {
  records::RunInfo r;
  r.id = id;
  r.node_id = "old-node";
  r.ending = ending;
  return r;
}

Message status_of(std::vector<records::RunInfo> runs) {
  return Message{Message::Status{records::Status{"0.1.84", std::move(runs), true, false}}};
}

// The words are for people; the root holds the code, which is what find_service_error digs out
// again when the refusal becomes the final result.
Message refused_busy() {
  return Message{Message::Refused{records::WireError{
      {"another connection is running"}, records::ErrorRoot{records::ErrorRoot::Service{ServiceCode::Busy}}, {}}}};
}

// Runs task, calling step() whenever this thread is idle, until it ends.
template <class T>
T run_with(LinkBench& bench, boost::asio::awaitable<T> task, const std::function<void()>& step) {
  // Null means not finished yet, which also spares T a default constructor.
  std::unique_ptr<T> out;
  // The wrapper takes the task and the slot as parameters, not captures: parameters live in the
  // coroutine frame, whereas the lambda object is gone once this statement ends. Should the task
  // throw, detached drops the exception, the slot stays null and the failure surfaces as the guard
  // running out.
  boost::asio::co_spawn(
      bench.io,
      [](boost::asio::awaitable<T> t, std::unique_ptr<T>& o) -> boost::asio::awaitable<void> {
        o = std::make_unique<T>(co_await std::move(t));
      }(std::move(task), out),
      boost::asio::detached);
  bool done = qel::test::run_until(bench.io, [&] {
    // poll returns the number of handlers it ran, so 0 means the task is waiting for the service,
    // the clock or the user. Stepping only then keeps a step from moving time while work is still
    // ready; once the result is there, no further step is taken.
    if (!out && bench.io.poll() == 0) step();
    return out != nullptr;
  });
  // Turns a hang into a failed test, and keeps the dereference below from meeting a null pointer.
  if (!done) throw std::runtime_error("deadlock guard ran out");
  return std::move(*out);
}

// Relies on the names standing in the same order as the alternatives of the body variant, since
// the index of one picks from the other.
std::vector<std::string> kinds(const std::vector<Request>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.emplace_back(records::json::Union<Request::Body>::names[r.body.index()]);
  return out;
}

// The first connect is refused as busy, the status names hold 9 and tunnel 4, and only the tunnel
// is told to disconnect. A second status shows nothing left, so the connect is sent again and run
// 5 is followed.
TEST(ConnectionTask, BusyServiceIsClearedThenTheNewRunFollowed) {
  std::atomic<int> connects{0};
  std::atomic<int> statuses{0};
  LinkBench bench([&](auto& c) {
    c.greet();
    c.serve([&](const Request& r) -> std::optional<Message> {
      if (std::holds_alternative<records::Connect>(r.body)) {
        // The count is compared before it grows: 0 refuses the first connect, 1 lets the second
        // through, and the step below then sees 2.
        if (connects++ == 0) return refused_busy();
        c.send(Message{Message::Started{5}});
        return Message{Message::Ended{5, std::nullopt}};
      }
      if (std::holds_alternative<Request::Status>(r.body))
        return statuses++ == 0 ? status_of({records::RunInfo{9, records::RunKind::Hold, "", {}, {}, false}, tunnel(4)})
                               : status_of({});
      c.send(Message{Message::Ended{4, std::nullopt}});  // ends before the window looks: it waits out the deadline
      return Message{Message::Done{}};
    });
  });
  testing::link_log().clear();
  CardStatus card;
  // Read before the task starts. The clock does not move by itself, so a deadline set by the task
  // falls exactly at start + kClearDeadline and can be told from other sleeps by equality.
  const auto start = bench.clock.now();
  auto result = run_with(bench, connection_supervisor(TaskContext{bench.link, card, StopHandle{}, nullptr}, link_connect()),
                         [&] {
                           if (bench.clock.next_deadline() == start + kClearDeadline)
                             bench.clock.advance_to(start + kClearDeadline);
                           // The new run ended unasked with the link open: its grace passes.
                           else if (connects == 2 && bench.clock.sleepers() > 0)
                             bench.clock.advance_to(*bench.clock.next_deadline());
                         });
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(kinds(bench.service.requests()),
            (std::vector<std::string>{"hello", "connect", "status", "disconnect", "status", "connect"}));
  // Index 3 because hello, connect and status come first. The id is 4, so the hold was left alone,
  // and the flag is false because nobody set release on the stop handle.
  EXPECT_TRUE(bench.service.requests()[3] == (Request{Request::Disconnect{4, false}}));
  EXPECT_TRUE(testing::link_log().contains("another connection runs; it ends for the new one"));
  EXPECT_EQ(card.status.current().phase, records::Phase{records::phase::Idle{}});
}

// Run 4 is still listed after the deadline, so the refusal itself comes back as the result and no
// second connect is sent.
TEST(ConnectionTask, BusyPastTheDeadlineIsTheResult) {
  LinkBench bench([&](auto& c) {
    c.greet();
    c.serve([&](const Request& r) -> std::optional<Message> {
      if (std::holds_alternative<records::Connect>(r.body)) return refused_busy();
      return status_of({tunnel(4, true)});  // already ending: no disconnect is sent
    });
  });
  CardStatus card;
  const auto start = bench.clock.now();
  auto result = run_with(bench, connection_supervisor(TaskContext{bench.link, card, StopHandle{}, nullptr}, link_connect()),
                         [&] {
                           if (bench.clock.next_deadline() == start + kClearDeadline)
                             bench.clock.advance_to(start + kClearDeadline);
                         });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(find_service_error(result.error())->code, ServiceCode::Busy);
  EXPECT_EQ(kinds(bench.service.requests()), (std::vector<std::string>{"hello", "connect", "status", "status"}));
  // The card is left at Enrolling, unlike in the cases that reach Idle. A caller cannot take Idle
  // for granted after a connect that never got a run.
  EXPECT_EQ(card.status.current().phase, records::Phase{records::phase::Enrolling{}});
}

TEST(ConnectionTask, StoppedBeforeConnectingSendsNothing) {
  LinkBench bench([](auto& c) {
    c.greet();
    c.serve([](const Request&) { return Message{Message::Done{}}; });
  });
  CardStatus card;
  StopHandle stop;
  // Cancelled before the task first runs, so it must notice a stop that is already in force, not
  // just one that arrives while it waits.
  stop.token.cancel();
  auto result = bench.run(connection_supervisor(TaskContext{bench.link, card, stop, nullptr}, link_connect()));
  // A stop by the user counts as success; an error here would be shown as a failed connection.
  EXPECT_TRUE(result.has_value());
  // The hello belongs to opening the link, so it is there even though the task sent nothing.
  EXPECT_EQ(kinds(bench.service.requests()), std::vector<std::string>{"hello"});
  EXPECT_EQ(card.status.current().phase, records::Phase{records::phase::Idle{}});
}

TEST(Follow, OutcomesOfAFollowedRun) {
  struct Case {
    std::string what;
    std::function<std::optional<Message>(qel::test::FakeConnection&, const Request&)> answer;
    std::string result;  // empty: success
    std::vector<std::string> requests;
  };
  const std::vector<Case> cases = {
      {"ends with its error",
       [](auto& c, const Request&) {
         // The parts of the error are joined with a colon when displayed: "connecting" and "node
         // unreachable" give "connecting: node unreachable".
         c.send(Message{Message::Started{5}});
         return Message{Message::Ended{5, records::WireError{{"connecting", "node unreachable"}, {}, {}}}};
       },
       "connecting: node unreachable", {"hello", "connect"}},
      {"link drops",
       [](auto& c, const Request&) -> std::optional<Message> {
         // The run has started but no Ended follows, so the follower has to make up the error
         // itself from the closed link.
         c.send(Message{Message::Started{5}});
         c.close();
         return std::nullopt;
       },
       "the service stopped", {"hello", "connect"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LinkBench bench([&](auto& conn) {
      conn.greet();
      conn.serve([&](const Request& r) { return c.answer(conn, r); });
    });
    CardStatus card;
    auto result = bench.run(connection_supervisor(TaskContext{bench.link, card, StopHandle{}, nullptr}, link_connect()));
    // Success maps to an empty string, which lets one comparison cover both outcomes.
    EXPECT_EQ(result ? std::string() : result.error().display(), c.result);
    EXPECT_EQ(kinds(bench.service.requests()), c.requests);
    EXPECT_EQ(card.status.current().phase, records::Phase{records::phase::Idle{}});
  }
}

// A run that ends without error and unasked: another window or command
// ended it, and the link stays; or the service is stopping, and its socket
// closes right after.
TEST(Follow, ARunEndedUnaskedIsTheServiceStoppingWhenTheLinkEndsToo) {
  struct Case {
    std::string what;
    bool link_ends;
    std::string result;  // empty: success
  };
  for (const auto& c : {Case{"another window ended it", false, ""},
                        Case{"the service is stopping", true, "the service stopped"}}) {
    SCOPED_TRACE(c.what);
    LinkBench bench([&](auto& conn) {
      conn.greet();
      conn.serve([&](const Request&) -> std::optional<Message> {
        conn.send(Message{Message::Started{5}});
        // Both cases send this same message without an error. Only the close that may follow tells
        // them apart, so the follower cannot decide on the message alone.
        conn.send(Message{Message::Ended{5, std::nullopt}});
        if (c.link_ends) conn.close();
        return std::nullopt;
      });
    });
    CardStatus card;
    const auto start = bench.clock.now();
    // With the closing link the clock never moves, so a follower that slept through the grace
    // there would never finish and the guard would throw.
    auto result = run_with(bench, connection_supervisor(TaskContext{bench.link, card, StopHandle{}, nullptr}, link_connect()),
                           [&] {
                             // Only the open link waits out the grace; the closing one must not need it.
                             if (!c.link_ends && bench.clock.sleepers() > 0)
                               bench.clock.advance_to(*bench.clock.next_deadline());
                           });
    EXPECT_EQ(result ? std::string() : result.error().display(), c.result);
    if (!c.link_ends) {
      // The clock moves only when the step finds a sleeper, so a follower that returned without
      // waiting would leave the difference at zero.
      EXPECT_GE(bench.clock.now() - start, kStoppingGrace) << "not before the grace";
    }
    EXPECT_EQ(card.status.current().phase, records::Phase{records::phase::Idle{}});
  }
}

// The step walks through stages, each waiting for the effect of the one before: connected, then
// two raises; the pushed token adopted, then a fresh one set; the fresh one sent, then the stop.
// The stage number is needed because the step runs many times and each action must happen once.
TEST(Follow, DisconnectSteerAndSession) {
  std::atomic<bool> steered{false};
  LinkBench bench([&](auto& c) {
    c.greet("0.1.84", 1, records::Status{"0.1.84", {tunnel(5)}, true, false});
    c.serve([&](const Request& r) -> std::optional<Message> {
      if (std::holds_alternative<Request::Status>(r.body)) {
        // Sent ahead of the status answer; it is what turns the card to Connected and so lets
        // stage 0 act.
        c.send(Message{Message::Phase{5, records::WirePhase{records::PhaseState::Connected, {}, {}, {}}}});
        return status_of({tunnel(5)});
      }
      if (std::holds_alternative<Request::Steer>(r.body)) {
        c.send(Message{Message::Session{"pushed"}});
        // Set once the token is sent, which does not mean it has arrived. The step therefore also
        // waits until the holder returns "pushed".
        steered = true;
      }
      if (std::holds_alternative<Request::Disconnect>(r.body)) {
        c.send(Message{Message::Done{}});
        return Message{Message::Ended{5, std::nullopt}};
      }
      return Message{Message::Done{}};
    });
  });
  CardStatus card;
  StopHandle stop;
  auto holder = std::make_shared<FakeSession>("old");
  // A fixed seed makes whatever the task draws from it the same on each run.
  core::SeededRandom random(7);
  int stage = 0;
  auto result = run_with(bench, follow_connection_task(TaskContext{bench.link, card, stop, holder, &random}, 5), [&] {
    auto requests = bench.service.requests();
    bool connected = std::holds_alternative<records::phase::Connected>(card.status.current().phase);
    if (stage == 0 && connected) {
      card.raise(records::SteerAction::RouteSync);
      card.raise(records::SteerAction::RouteSync);  // two raises before it looks: one request
      stage = 1;
    } else if (stage == 1 && steered && holder->session() == "pushed") {
      holder->set("fresh");
      // The follower compares the holder's token with the one the service knows when this tick is
      // due. Without the advance, the fresh token would never be sent.
      bench.clock.advance(kSessionTick);
      stage = 2;
    } else if (stage == 2 && kinds(requests).back() == "session") {
      stop.release->store(true);  // read when the stop fires
      stop.token.cancel();
      // A second press on disconnect: the expected list below still holds a single disconnect.
      stop.token.cancel();
      stage = 3;
    }
  });
  ASSERT_TRUE(result.has_value()) << result.error().display();
  auto requests = bench.service.requests();
  EXPECT_EQ(kinds(requests), (std::vector<std::string>{"hello", "status", "steer", "session", "disconnect"}));
  EXPECT_TRUE(requests[2] == (Request{Request::Steer{5, records::SteerAction::RouteSync}}));
  EXPECT_TRUE(requests[3] == (Request{Request::Session{"fresh"}}));  // the pushed token was not sent back
  // The flag is true because release was stored before the cancel; reversed, the request could go
  // out with the old value.
  EXPECT_TRUE(requests[4] == (Request{Request::Disconnect{5, true}}));
  EXPECT_EQ(card.status.current().phase, records::Phase{records::phase::Idle{}});
}

// Run 5 is not in the status, so no Ended for it can be expected. The follower returns success at
// once where it would otherwise wait for ever.
TEST(Follow, ARunGoneBeforeTheStatusIsNotFollowed) {
  LinkBench bench([](auto& c) {
    c.greet();
    c.serve([](const Request&) { return status_of({}); });
  });
  CardStatus card;
  auto result = bench.run(follow_connection_task(TaskContext{bench.link, card, StopHandle{}, nullptr}, 5));
  EXPECT_TRUE(result.has_value());
}

// A newer service may name transports and reasons this window does not know:
// the run is still followed over the same link, shown with the general ones.
TEST(Follow, UnknownTransportAndReasonNamesShowAsTheGeneralOnes) {
  LinkBench bench([&](auto& c) {
    c.greet("0.1.84", 1, records::Status{"0.1.84", {tunnel(5)}, true, false});
    c.serve([&](const Request& r) -> std::optional<Message> {
      if (std::holds_alternative<Request::Status>(r.body)) {
        // Sent as raw text because the typed Message has no value for a transport it does not
        // know.
        c.send_raw(qel::test::frame_of(R"({"type":"phase","run":5,"phase":{"state":"connected","transport":"warp_drive",)"
                                  R"("text":null,"reason":null}})"));
        return status_of({tunnel(5)});
      }
      if (std::holds_alternative<Request::Steer>(r.body))
        c.send_raw(qel::test::frame_of(R"({"type":"phase","run":5,"phase":{"state":"reconnecting","transport":null,)"
                                  R"("text":"lost","reason":"solar_flare"}})"));
      if (std::holds_alternative<Request::Disconnect>(r.body)) {
        c.send(Message{Message::Done{}});
        return Message{Message::Ended{5, std::nullopt}};
      }
      return Message{Message::Done{}};
    });
  });
  CardStatus card;
  StopHandle stop;
  int stage = 0;
  // Copies of the card taken as each phase shows, since the next phase replaces it and the end of
  // the run does too.
  std::vector<records::StatusSnapshot> seen;
  auto result = run_with(bench, follow_connection_task(TaskContext{bench.link, card, stop, nullptr}, 5), [&] {
    const auto now = card.status.current();
    if (stage == 0 && std::holds_alternative<records::phase::Connected>(now.phase)) {
      seen.push_back(now);
      card.raise(records::SteerAction::Reconnect);  // the service answers with the second phase
      stage = 1;
    } else if (stage == 1 && std::holds_alternative<records::phase::Reconnecting>(now.phase)) {
      seen.push_back(now);
      stop.token.cancel();
      stage = 2;
    }
  });
  ASSERT_TRUE(result.has_value()) << result.error().display();
  ASSERT_EQ(seen.size(), 2u);
  // The unknown "warp_drive" is read as Quic, and below "solar_flare" becomes Other while the text
  // "lost" is kept.
  EXPECT_EQ(seen[0].phase, records::Phase{records::phase::Connected{records::TransportKind::Quic}});
  EXPECT_EQ(seen[1].phase, records::Phase{records::phase::Reconnecting{"lost"}});
  EXPECT_EQ(seen[1].reason, records::DisconnectReason::Other);
  EXPECT_EQ(kinds(bench.service.requests()), (std::vector<std::string>{"hello", "status", "steer", "disconnect"}));
  // A name that failed to parse could have cost the link; a single connection shows it was neither
  // dropped nor reopened.
  EXPECT_EQ(bench.service.connections(), 1u);
}

}  // namespace
}  // namespace qel::gui

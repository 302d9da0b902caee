// The runs' watch and the periodic task: phases once per change, the end
// in its order, the kill switch released by the last run when asked, and
// the session token only to its owner's windows.

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "qel-client/service/periodic.hpp"
#include "qel-client/service/run_watch.hpp"
#include "qel-client/service/window_session.hpp"
#include "qel-core/async/task.hpp"
#include "service_fixture.hpp"

namespace qel::test {
namespace {

using namespace qel::client;
using namespace qel::client::service;

// Names each event by the position of its alternative in the message variant. The table must keep
// the variant's order and length: a new alternative in the middle would shift the names after it,
// and one past the twelfth would read beyond the table.
std::vector<std::string> kinds(const std::vector<ServiceEvent>& events) {
  static const char* names[] = {"hello", "done", "started", "refused", "logs", "status",
                                "snapshot", "phase", "ended", "traffic", "session", "log"};
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(names[e.message.body.index()]);
  return out;
}

TEST(RunWatch, OnePhaseMessagePerChangeThenEndedAndSnapshot) {
  SharedFixture f("phases");
  auto id = handle_connect(f.shared, link_connect());
  ASSERT_TRUE(id);
  // The events of the start are taken out and dropped here, so that seen begins with the first
  // phase the test publishes.
  ASSERT_TRUE(f.until([&] { return f.drain().size() >= 2; }));  // snapshot, idle phase
  auto status = f.system->status_of(0);
  std::vector<ServiceEvent> seen;
  // Sets a phase and waits until something new has arrived. Without the wait, two changes in a row
  // could be seen by the watch as one.
  auto publish = [&](records::Phase p) {
    auto before = seen.size();
    status.set_detail(p);
    f.until([&] {
      for (auto& e : f.drain()) seen.push_back(e);
      return seen.size() > before;
    });
  };
  publish(records::phase::Connecting{});
  // Set directly and not through publish, which would wait for an event that must not come.
  status.set_detail(records::phase::Connecting{});  // the same value again: nothing new
  publish(records::phase::Connected{records::TransportKind::Quic});
  // The last phase and the end follow each other without a wait. The phase must still be sent, and
  // before the end.
  status.set_phase(records::DisconnectReason::HeavyLoss, "");
  f.system->finish(0, fail("the node went away"));
  ASSERT_TRUE(f.until([&] {
    for (auto& e : f.drain()) seen.push_back(e);
    return !seen.empty() && holds<records::Message::Snapshot>(seen.back().message);
  }));
  // Four phases were set but three are reported, as the repeated one is no change. The snapshot
  // comes after the end and no longer lists the run.
  EXPECT_EQ(kinds(seen), (std::vector<std::string>{"phase", "phase", "phase", "ended", "snapshot"}));
  EXPECT_EQ(std::get<records::Message::Phase>(seen[1].message.body).phase.transport, records::TransportKind::Quic);
  EXPECT_EQ(std::get<records::Message::Phase>(seen[2].message.body).phase.reason, records::DisconnectReason::HeavyLoss);
  auto& ended = std::get<records::Message::Ended>(seen[3].message.body);
  EXPECT_EQ(ended.run, *id);
  ASSERT_TRUE(ended.error);
  EXPECT_EQ(ended.error->chain, std::vector<std::string>{"the node went away"});
  EXPECT_TRUE(std::get<records::Message::Snapshot>(seen[4].message.body).runs.empty());
}

// The run itself goes to the loop its TUN devices are bound to; its watch
// stays with the windows' tasks.
TEST(RunWatch, TheRunRunsOnTheRunExecutorAndItsWatchOnTheService) {
  SharedFixture f("data-path");
  // A second context that only this test drives, so work that lands on it can be told from work on
  // the fixture's own loop.
  boost::asio::io_context data;
  f.shared->run_executor = data.get_executor();
  const void* ran_on = nullptr;
  // The variable comes in as a parameter because the coroutine keeps its parameters, while a
  // capture would live in the lambda object and be reached through it.
  auto run = [](const void*& ran_on) -> boost::asio::awaitable<Result<void>> {
    auto ex = co_await boost::asio::this_coro::executor;
    ran_on = &boost::asio::query(ex, boost::asio::execution::context);
    co_return Result<void>{};
  };
  spawn_run(f.shared, 7, records::StatusTx{}, run(ran_on));
  bool ended = false;
  ASSERT_TRUE(f.until([&] {
    // The run makes progress only when this context is driven, so it is driven in each attempt,
    // next to the fixture's loop.
    run_ready(data);
    for (auto& e : f.drain()) ended = ended || holds<records::Message::Ended>(e.message);
    return ended;
  }));
  // The address of the context behind the executor identifies the loop the run was on.
  EXPECT_EQ(ran_on, static_cast<const void*>(&data));
}

TEST(RunWatch, OnlyTheLastRunToLeaveReleasesAndAccountTokensAreForgotten) {
  SharedFixture f("last");
  ASSERT_TRUE(handle_connect(f.shared, account_connect()));
  handle_hold(f.shared, records::HoldCause{records::HoldCause::Failed{}});
  // From here the runs do not end when they are asked to. The disconnect reaches both, and the
  // test then finishes them one by one to see the moment between.
  f.system->ignore_stop = true;
  handle_disconnect(*f.shared, records::Request::Disconnect{std::nullopt, true});
  f.system->finish(0, Result<void>{});
  // The account run leaves first, and its token is forgotten at once, without waiting for the
  // other run.
  ASSERT_TRUE(f.until([&] { return f.seam.accounts[0]->forgotten() == 1; }));
  // The hold run is still there, so a release now would take its protection away.
  EXPECT_EQ(f.system->releases(), 0);
  f.system->finish(1, Result<void>{});
  ASSERT_TRUE(f.until([&] { return f.system->releases() == 1; }));
  // The request is used up by the release; left standing, it would also release after some later
  // run.
  EXPECT_FALSE(f.shared->release_when_idle);
}

TEST(RunWatch, TheRunOutlivesEveryWindow) {
  SharedFixture f("outlive");
  ASSERT_TRUE(handle_connect(f.shared, link_connect()));
  f.events = f.shared->events.subscribe();  // the only subscriber goes and comes back
  f.settle();
  // The list of runs is shared with the service's tasks and is read under its mutex.
  std::lock_guard lock(f.shared->mu);
  EXPECT_EQ(f.shared->runs.size(), 1u);
}

// Four ticks cover the rule: nothing without a run or a change, one message when the sent bytes go
// from 0 to 5, nothing when they stay at 5, and one again with a run although they are still 5.
TEST(PeriodicTick, TrafficWhileARunExistsOrWhenItChanged) {
  SharedFixture f("traffic");
  PeriodicState st;
  periodic_tick(*f.shared, st);
  EXPECT_TRUE(f.drain().empty());
  f.system->tx = 5;
  periodic_tick(*f.shared, st);
  EXPECT_EQ(kinds(f.drain()), std::vector<std::string>{"traffic"});
  periodic_tick(*f.shared, st);
  EXPECT_TRUE(f.drain().empty());
  handle_hold(f.shared, records::HoldCause{records::HoldCause::Failed{}});
  // Takes out what the start of the hold run has sent, ahead of the tick under test.
  f.drain();
  periodic_tick(*f.shared, st);
  auto after = f.drain();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(kinds(after).back(), "traffic");
}

TEST(PeriodicTick, ARotatedTokenGoesOnceAndOnlyToTheOwner) {
  SharedFixture f("token");
  ASSERT_TRUE(handle_connect(f.shared, account_connect(), 1000));
  PeriodicState st;
  // The first tick only takes note of the token, which the window that connected supplied itself.
  // The state in st carries it to the next tick, so the same object must be used throughout.
  periodic_tick(*f.shared, st);  // first sight: nothing
  f.drain();
  auto& account = *f.seam.accounts[0];
  account.rotate("tok-2");
  periodic_tick(*f.shared, st);
  std::vector<ServiceEvent> sessions;
  for (auto& e : f.drain())
    if (holds<records::Message::Session>(e.message)) sessions.push_back(e);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(std::get<records::Message::Session>(sessions[0].message.body).token, "tok-2");
  // The run was started for uid 1000, and the event carries that uid so that forwarding can hold
  // it back from other users.
  EXPECT_EQ(sessions[0].only_uid, 1000u);
  // The token is the same as at the last tick, so it is not sent again.
  periodic_tick(*f.shared, st);
  for (auto& e : f.drain()) EXPECT_FALSE(holds<records::Message::Session>(e.message));
  account.forget_session();  // absent: not sent
  periodic_tick(*f.shared, st);
  for (auto& e : f.drain()) EXPECT_FALSE(holds<records::Message::Session>(e.message));
}

TEST(ForwardEvents, AUserOnlyMessageReachesThatUsersWindowsOnly) {
  // The same two messages are sent with the owner's window and with another user's: uid 1000 gets
  // both, 1001 only the second.
  for (uid_t window_uid : {1000u, 1001u}) {
    SharedFixture f("forward");
    auto q = core::make_queue<records::Message>(8);
    auto& tx = q.first;
    auto& rx = q.second;
    core::CancelToken token;
    auto lines = f.hub.subscribe();
    auto task = core::spawn(f.io, forward_events(f.shared->events.subscribe(), std::move(lines), token, f.shared, tx,
                                                 window_uid));
    f.settle();
    f.shared->broadcast(records::Message{records::Message::Session{"tok-9"}}, 1000);
    // This message is for everybody and goes out after the token, so its arrival shows that a
    // token for this window would have arrived by now. That makes the count of 1 meaningful.
    f.shared->broadcast(records::Message{records::Message::Done{}});
    std::vector<records::Message> got;
    ASSERT_TRUE(f.until([&] {
      while (auto m = rx.try_recv()) got.push_back(*m);
      return !got.empty() && holds<records::Message::Done>(got.back());
    }));
    EXPECT_EQ(got.size(), window_uid == 1000u ? 2u : 1u);
    // The forwarder runs until its token is cancelled, and it has to finish before the queue and
    // the fixture go.
    token.cancel();
    f.until([&] { return task.is_finished(); });
  }
}

TEST(ForwardEvents, AFullQueueEndsTheWindow) {
  SharedFixture f("full");
  // Nothing reads the receiving end, so 512 messages fill the queue and the 513th finds no room.
  auto q = core::make_queue<records::Message>(512);
  auto& tx = q.first;
  core::CancelToken token;
  auto task = core::spawn(f.io, forward_events(f.shared->events.subscribe(), f.hub.subscribe(), token, f.shared, tx,
                                               std::nullopt));
  f.settle();
  for (int i = 0; i < 513; ++i) {
    f.shared->broadcast(records::Message{records::Message::Done{}});
    // Lets the forwarder catch up at 0, 200 and 400, so that the messages pile up in the window's
    // queue and not in the subscription before it.
    if (i % 200 == 0) f.settle();
  }
  ASSERT_TRUE(f.until([&] { return task.is_finished(); }));
  // The test itself does not cancel this token: the forwarder does, which is how the window's
  // other tasks can learn that it is over.
  EXPECT_TRUE(token.is_cancelled());
}

}  // namespace
}  // namespace qel::test

/*
 * Hands the connection logic a task that has already ended in a chosen way and checks what one
 * poll makes of it. In the table test a small coroutine returns, fails or throws, its finished
 * task goes into host.fields.connection, the manual clock moves on 3 s, and poll_connection_task
 * runs. The results are read from the shared fields, the requests the fake service recorded, and
 * the host's counters and telemetry queue. The requests are read after a later status has been
 * answered. Smaller tests cover link mode, a task still running, and a hold parked by a
 * reconnection.
 */
#include "qel-platform/coro_warnings.hpp"
// What the window does when its connection task ends, as a table of
// scenarios on a manual clock: the message, the hold under the kill
// switch, the release, the service state, the reconnection mark, the
// purchase offer and the usage event. Also connecting again under a hold.

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>

#include "connection_bench.hpp"
#include "qel-control/request.hpp"
#include "qel-records/run_errors.hpp"
#include "qel-gui/connection/outcome.hpp"
#include "qel-gui/connection/start.hpp"
#include "qel-core/async/sleep.hpp"
#include "qel-gui/link/requests.hpp"
#include "qel-gui/connection/telemetry.hpp"

namespace qel::gui {
namespace {

using namespace std::chrono_literals;
using records::Message;
using records::Request;
using records::ServiceCode;
using testing::FakeHost;

void answering(qel::test::FakeConnection& c) {
  c.greet();
  c.serve([](const Request& r) -> std::optional<Message> {
    // A hold is answered with a run id, unlike the release, which gets a plain Done. No test here
    // checks the 9.
    if (std::holds_alternative<Request::Hold>(r.body)) return Message{Message::Started{9}};
    if (std::holds_alternative<Request::Status>(r.body))
      return Message{Message::Status{records::Status{"0.1.84", {}, true, false}}};
    return Message{Message::Done{}};
  });
}

enum class End { Clean, Failed, Threw };

// The error is taken by value because the coroutine body runs after the call has returned, so its
// frame must own the copy. The co_return statements make the throw happen inside the task, not in
// the caller that spawns it.
boost::asio::awaitable<Result<void>> ending(End end, Error e) {
  if (end == End::Threw) throw std::runtime_error("boom");
  if (end == End::Failed) co_return std::unexpected(std::move(e));
  co_return Result<void>{};
}

// The message stays empty, so the expected texts can come from the status and code alone: 500 with
// "oops" reads "(code oops)", and 426 with an empty code is recognised by its status.
Error refused(std::uint16_t status, std::string code) {
  return control::control_error(records::ControlError{records::ControlError::Refused{status, std::move(code), "", {}}});
}

// The card's words for a failure, as the user reads them.
const std::string kFailed = "The connection failed. Try again, or choose another node; details are in the log.";
// English, then simplified, then traditional Chinese; the order counts because the whole array is
// compared with the notice's forms.
const std::array<std::string, 3> kFailedForms = {kFailed, "连接失败,请重试或换一个节点;详细原因见日志。",
                                                 "連線失敗,請重試或換一個節點;詳細原因見記錄。"};
const std::string kServiceGone = "The background service stopped unexpectedly; it restarts by itself. Connect again.";
const std::string kServiceMissing =
    "The background service of Lumivex is not installed or not running; connecting needs it.";

// The defaults describe a connection that was up, was not stopped by the user and ran without the
// kill switch, with nothing expected of the poll. The table uses designated initializers, which
// must follow declaration order, so a field moved here has to move in the cases too.
struct Case {
  std::string name;
  End end;
  Error error;
  std::string text;  // the notice under Connect, in English (empty: none)
  bool connected = true;
  bool stopped = false;
  bool kill_switch = false;
  bool parked = false;
  bool automatic = false;  // an automatic reconnection's attempt, armed 40 s before it ended
  // Expected:
  bool hold = false;
  // Expected only in cases with the kill switch setting off, and there in all but the busy one,
  // where another connection is still ending.
  bool release = false;
  // Becomes 0 in the cases that end with Unavailable; Lost and the other ends leave 255.
  std::uint8_t service_state = 255;
  // Two ways lead to true: a connection that was up is lost with the service, or an automatic
  // attempt ends with Unavailable or Lost. The user's stop rules out both.
  bool reconnect = false;
  bool offer = false;
  int version_refusals = 0;
};

// Several cases change a single input of "broke under the kill switch", the one case that ends in
// a hold: not yet connected, stopped by the user, already parked, or thrown instead of returned.
// The name of a failing case therefore points to the condition that broke.
TEST(ConnectionOutcome, TheEndOfATaskDecidesMessageHoldAndRelease) {
  // The clean and throwing cases carry this error too, but their task does not return it.
  const Error tunnel("the tunnel failed");
  const std::vector<Case> cases = {
      {.name = "user disconnect", .end = End::Clean, .error = tunnel, .text = "", .kill_switch = true},
      {.name = "broke under the kill switch",
       .end = End::Failed,
       .error = tunnel,
       .text = kFailed,
       .kill_switch = true,
       .hold = true},
      {.name = "broke without the kill switch", .end = End::Failed, .error = tunnel, .text = kFailed, .release = true},
      {.name = "refused before it came up",
       .end = End::Failed,
       .error = tunnel,
       .text = kFailed,
       .connected = false,
       .kill_switch = true},
      {.name = "user cancelled as it broke",
       .end = End::Failed,
       .error = tunnel,
       .text = kFailed,
       .stopped = true,
       .kill_switch = true},
      {.name = "control plane refusal never holds",
       .end = End::Failed,
       .error = refused(500, "oops"),
       .text = "The service could not do this (code oops). Try again later.",
       .kill_switch = true},
      {.name = "no plan offers a purchase",
       .end = End::Failed,
       .error = refused(402, "no_plan"),
       .text = "This account has no plan in use. Buy a plan or redeem a code first.",
       .release = true,
       .offer = true},
      {.name = "plan ended offers a purchase",
       .end = End::Failed,
       .error = records::session_end_error(records::SessionEnd::PlanEnded),
       .text = "Disconnected: the plan has ended or its traffic is used up.",
       .kill_switch = true,
       .offer = true},
      {.name = "replaced offers nothing",
       .end = End::Failed,
       .error = records::session_end_error(records::SessionEnd::Replaced),
       .text = "Disconnected: another device of this account connected, or this device was removed.",
       .kill_switch = true},
      {.name = "upgrade required",
       .end = End::Failed,
       .error = refused(426, ""),
       .text = "This version is no longer supported. Update to keep using the service.",
       .release = true,
       .version_refusals = 1},
      {.name = "busy service: no release",
       .end = End::Failed,
       .error = records::service_error(ServiceCode::Busy, "another connection is running"),
       .text = "The previous connection is still ending. Try again in a moment."},
      {.name = "service missing",
       .end = End::Failed,
       .error = records::service_error(ServiceCode::Unavailable, "the service is not running"),
       .text = "The background service of Lumivex is not installed or not running; connecting needs it.",
       .release = true,
       .service_state = 0},
      // A restart of the service: no banner, the reconnection at once.
      {.name = "service lost arms the reconnection",
       .end = End::Failed,
       .error = records::service_error(ServiceCode::Lost, "the service stopped"),
       .text = kServiceGone,
       .release = true,
       .reconnect = true},
      {.name = "service lost before it came up",
       .end = End::Failed,
       .error = records::service_error(ServiceCode::Lost, "the service stopped"),
       .text = kServiceGone,
       .connected = false,
       .release = true},
      // The user's own disconnect never brings the "service stopped" banner.
      {.name = "service lost after the user's stop",
       .end = End::Failed,
       .error = records::service_error(ServiceCode::Lost, "the service stopped"),
       .text = kServiceGone,
       .stopped = true,
       .release = true},
      {.name = "a parked hold: neither hold nor release",
       .end = End::Failed,
       .error = tunnel,
       .text = kFailed,
       .kill_switch = true,
       .parked = true},
      {.name = "the task threw", .end = End::Threw, .error = tunnel, .text = kFailed, .kill_switch = true},
      // An automatic reconnection that did not reach the service stays
      // armed from its first instant; any other end, or the user's stop,
      // ends it.
      {.name = "automatic attempt finds the service missing",
       .end = End::Failed,
       .error = records::service_error(ServiceCode::Unavailable, "the service is not running"),
       .text = kServiceMissing,
       .connected = false,
       .automatic = true,
       .release = true,
       .service_state = 0,
       .reconnect = true},
      {.name = "automatic attempt meets the service going away",
       .end = End::Failed,
       .error = records::service_error(ServiceCode::Lost, "the service stopped"),
       .text = kServiceGone,
       .connected = false,
       .automatic = true,
       .release = true,
       .reconnect = true},
      {.name = "automatic attempt stopped by the user",
       .end = End::Failed,
       .error = records::service_error(ServiceCode::Unavailable, "the service is not running"),
       .text = kServiceMissing,
       .connected = false,
       .stopped = true,
       .automatic = true,
       .release = true,
       .service_state = 0},
      {.name = "automatic attempt refused by the node",
       .end = End::Failed,
       .error = tunnel,
       .text = kFailed,
       .connected = false,
       .automatic = true,
       .release = true},
  };
  // A fresh host for each case starts the counters, recorded requests and telemetry from nothing.
  // A failed ASSERT ends the whole test, so the cases after it do not run.
  for (const auto& c : cases) {
    FakeHost host(answering);
    // Creates the control plane and the telemetry queue; without this the queue is null and the
    // event checks below would dereference it.
    host.use_accounts("tok");
    host.link_settings.kill_switch = c.kill_switch;
    // Connected before the poll, so that its requests have a service to reach; the client is used
    // again for the closing status.
    auto client = qel::test::run_sync(host.io, host.link.connect_service());
    ASSERT_TRUE(client) << c.name;

    auto task = core::spawn(host.io, ending(c.end, c.error));
    // The task ends before the record is made, so if run_until moves the clock, that falls before
    // started_at and cannot change the 3 s measured below.
    ASSERT_TRUE(host.run_until([&] { return task.is_finished(); }));
    auto record = new_connection_record(host.clock(), "node-a", new_stop_handle(), task, CardStatus{});
    if (c.connected) record.connected_at = record.started_at;
    // The task is already over, so cancelling does not alter its result; it only marks the end as
    // the user's doing.
    if (c.stopped) record.stop.token.cancel();
    // Taken before the 3 s advance, so the mark is 43 s old when the poll runs and cannot be
    // mistaken for one set by the poll.
    const auto armed_at = host.clock().now() - 40s;
    if (c.automatic) record.reconnect_armed = armed_at;
    host.fields.connection = std::move(record);
    // A hold already waits beside the connection, so the failure must neither ask for a second one
    // nor disturb this one.
    if (c.parked) {
      auto parked = core::spawn(host.io, ending(End::Clean, c.error));
      host.fields.parked_hold =
          ParkedHold{new_connection_record(host.clock(), "", new_stop_handle(), parked, CardStatus{}), Worded::same("held"), false};
    }
    // Gives exact figures for the usage event, 3 seconds or 3000 ms, without any real waiting.
    host.manual_clock.advance(3s);

    poll_connection_task(host.fields, host);
    // A status asked after the poll is answered after anything the poll sent.
    ASSERT_TRUE(qel::test::run_sync(host.io, request_status(*client))) << c.name;

    const bool clean = c.end == End::Clean;
    // An absent notice and an empty one both read as "", so a case without text accepts either.
    EXPECT_EQ(host.fields.connection_notice.value_or(Worded{}).in({}), c.text) << c.name;
    // The ended record is always taken out; a connection still present is the hold that replaced
    // it.
    EXPECT_EQ(host.fields.connection.has_value(), c.hold) << c.name;
    EXPECT_EQ(host.asked("hold"), c.hold) << c.name;
    if (c.hold) {
      // In every language, as the failure's own words.
      ASSERT_TRUE(host.fields.hold_notice) << c.name;
      EXPECT_EQ(host.fields.hold_notice->forms, kFailedForms) << c.name;
      // The ended record had "node-a", so an empty id shows that this is a new record for the
      // hold.
      EXPECT_TRUE(host.fields.connection->node_id.empty()) << c.name;
      EXPECT_TRUE(host.fields.connection->stop.release->load()) << c.name;
      for (const auto& r : host.service.requests())
        if (auto* h = std::get_if<Request::Hold>(&r.body)) {
          // The service is told the task's own error. With no hold request this loop would check
          // nothing; the asked("hold") check above covers that.
          EXPECT_EQ(h->cause, records::WireError::from_error(c.error));
        }
    } else if (!c.parked) {
      // For the parked case nothing is asserted about hold_notice.
      EXPECT_FALSE(host.fields.hold_notice) << c.name;
    }
    EXPECT_EQ(host.fields.parked_hold.has_value(), c.parked) << c.name;
    EXPECT_EQ(host.asked("release_kill_switch"), c.release) << c.name;
    EXPECT_EQ(host.fields.service_state, c.service_state) << c.name;
    EXPECT_EQ(host.fields.reconnect_since.has_value(), c.reconnect) << c.name;
    if (c.automatic && c.reconnect) {
      // A mark set anew by the poll would be 43 s later. Keeping the first instant lets the time
      // spent reconnecting add up over several attempts.
      EXPECT_EQ(host.fields.reconnect_since, armed_at) << c.name << ": not the first instant";
    }
    EXPECT_EQ(host.fields.offer_purchase, c.offer) << c.name;
    EXPECT_EQ(host.version_refusals, c.version_refusals) << c.name;
    // One reload follows any end in account mode, the clean one included.
    EXPECT_EQ(host.account_loads, 1) << c.name;

    // The attempt's usage event.
    auto events = host.telemetry_queue->events();
    // Must stop the test on failure, because events[0] is read next.
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(host.uploads, 1) << c.name;
    const auto& props = events[0].props;
    EXPECT_EQ(props["node_id"], "node-a") << c.name;
    // A connection that came up is reported as a "disconnect" with its duration in seconds; one
    // that never did is a failed "connect" with the time tried in milliseconds.
    if (c.connected) {
      EXPECT_EQ(events[0].name, "disconnect") << c.name;
      EXPECT_EQ(props["reason"], clean ? "user" : "error") << c.name;
      EXPECT_EQ(props["seconds"], 3) << c.name;
      // A thrown exception counts as an error here as well, so only the clean end has null.
      EXPECT_EQ(props["error"].is_null(), clean) << c.name;
    } else {
      EXPECT_EQ(events[0].name, "connect") << c.name;
      EXPECT_EQ(props["outcome"], "failed") << c.name;
      EXPECT_EQ(props["ms"], 3000) << c.name;
      EXPECT_EQ(props["error"], c.error.display()) << c.name;
    }
  }
}

// use_accounts is not called, so the host has neither control plane nor telemetry queue, and the
// poll has to manage with both null.
TEST(ConnectionOutcome, LinkModeRecordsNothingAndReloadsNothing) {
  FakeHost host(answering);
  auto task = core::spawn(host.io, ending(End::Failed, Error("the tunnel failed")));
  ASSERT_TRUE(host.run_until([&] { return task.is_finished(); }));
  host.fields.connection = new_connection_record(host.clock(), "", new_stop_handle(), task, CardStatus{});
  poll_connection_task(host.fields, host);
  EXPECT_FALSE(host.fields.connection);
  EXPECT_EQ(host.uploads, 0);
  EXPECT_EQ(host.account_loads, 0);
}

TEST(ConnectionOutcome, AnUnfinishedTaskIsLeftAlone) {
  FakeHost host(answering);
  // The clock is a parameter, not a capture: the frame keeps parameters, while captures would
  // vanish with the temporary lambda before the body runs.
  auto sleeping = core::spawn(host.io, [](core::Clock& clock) -> boost::asio::awaitable<Result<void>> {
    auto s = core::sleep_for(clock, 1h);
    co_await std::move(s);
    co_return Result<void>{};
  }(host.clock()));
  host.fields.connection = new_connection_record(host.clock(), "", new_stop_handle(), sleeping, CardStatus{});
  poll_connection_task(host.fields, host);
  EXPECT_TRUE(host.fields.connection);
  // The hour never passes on the manual clock, so the task is ended by hand before the host is
  // torn down.
  sleeping.abort();
}

TEST(ConnectionOutcome, ReconnectingUnderAHoldParksItAndPutsItBackOnFailure) {
  FakeHost host(answering);
  auto hold_task = core::spawn(host.io, ending(End::Clean, Error("x")));
  host.link_value = testing::kGoodLink;
  host.fields.connection = new_connection_record(host.clock(), "", new_stop_handle(), hold_task, CardStatus{});
  // This notice is what marks the connection as a hold; the last part of the test shows that
  // without one nothing happens.
  host.fields.hold_notice = Worded::same("held");
  // The old record and its notice move together into parked_hold, which frees the connection field
  // for the new attempt; the valid link lets that attempt start.
  reconnect_under_kill_switch(host.fields, host);
  ASSERT_TRUE(host.fields.parked_hold);
  EXPECT_EQ(host.fields.parked_hold->notice, Worded::same("held"));
  ASSERT_TRUE(host.fields.connection);
  EXPECT_FALSE(host.fields.hold_notice);

  // The start stops before spawning (an invalid link): the hold comes back.
  FakeHost again(answering);
  auto other = core::spawn(again.io, ending(End::Clean, Error("x")));
  again.link_value = "not a link";
  again.fields.connection = new_connection_record(again.clock(), "", new_stop_handle(), other, CardStatus{});
  again.fields.hold_notice = Worded::same("held");
  // The hold is back in the connection field with its notice and nothing stays parked, so a failed
  // start does not lose it.
  reconnect_under_kill_switch(again.fields, again);
  EXPECT_FALSE(again.fields.parked_hold);
  EXPECT_TRUE(again.fields.connection);
  EXPECT_EQ(again.fields.hold_notice, Worded::same("held"));

  // Without a notice nothing is started.
  FakeHost none(answering);
  // The link is valid, so the missing notice is what keeps the attempt from starting.
  none.link_value = testing::kGoodLink;
  reconnect_under_kill_switch(none.fields, none);
  EXPECT_FALSE(none.fields.connection);
  EXPECT_FALSE(none.fields.parked_hold);
}

}  // namespace
}  // namespace qel::gui

// The account state machine driven by scripted events on a manual clock:
// what each event changes, which tasks follow, and the timers.

#include <sys/stat.h>

#include <fstream>

#include "account_state_support.hpp"
#include "qel-gui/account/cache.hpp"
#include "qel-gui/connection/telemetry.hpp"
#include "file_text.hpp"

namespace qel::gui::account::test {
namespace {

using std::chrono::seconds;

using qel::test::file_text;

// Feeds the account state machine one event at a time and checks, after the frame that takes it
// in, which fields changed and which tasks were spawned. The test plays the tasks: it stores or
// forgets the session first where the real task would have done so, then sends the task's event.
// Time moves only by advance(), and a due timer acts only in the next poll, so most steps are an
// advance or a send followed by a poll. Comparing Names checks content and order; has() asks for
// one task where others may be due as well.
bool has(const Names& names, std::string_view n) { return std::find(names.begin(), names.end(), n) != names.end(); }

TEST(AccountState, GuestSignInOutcomes) {
  struct Case {
    const char* name;
    Outcome result;
    Names tasks;  // spawned in the frame that takes the event in
    bool error_kept, device_has_account, update_required;
  };
  // Status 426 and the code "upgrade_required" under status 400 lead to the same state: the error
  // stays, an update is required and a release check starts. A device that already has an account
  // gets its own mark and no error.
  Case cases[] = {
      {"signed in", Outcome{}, {"account_load"}, false, false, false},
      {"device has an account", refused(409, "device_has_account"), {}, false, true, false},
      {"version refused", refused(426, "too_old"), {"release_check"}, true, false, true},
      {"upgrade required", refused(400, "upgrade_required"), {"release_check"}, true, false, true},
      {"network", network_down(), {}, true, false, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model m;
    auto& a = m.open();
    start_account(a);
    EXPECT_EQ(m.runtime->take(), (Names{"site", "pay_methods", "guest_sign_in"}));
    EXPECT_TRUE(a.signing_in);
    // Must come before the event: the frame that takes in a good sign-in starts a load, and a load
    // needs a session.
    if (c.result) m.sign_in_session();  // the task stored it
    m.send(event::GuestSignedIn{c.result});
    EXPECT_EQ(m.poll(), c.tasks);
    EXPECT_EQ(a.last_error.has_value(), c.error_kept);
    EXPECT_EQ(a.device_has_account, c.device_has_account);
    EXPECT_EQ(a.update_required, c.update_required);
    // Only a network failure is retried: the next frame sets the timer.
    (void)m.poll();
    // Wrapped in std::string because comparing two char pointers would compare addresses, not
    // text.
    EXPECT_EQ(a.retry_at.has_value(), std::string(c.name) == "network");
    // A signed-in account keeps signing_in until the load answers.
    EXPECT_EQ(a.signing_in, bool(c.result));
  }
}

TEST(AccountState, SignInWithoutAnswerIsGivenUpThenRetriedWithDoublingDelay) {
  Model m;
  auto& a = m.open();
  start_account(a);
  (void)m.runtime->take();
  // A sign-in gets 40 s: after 39 s the frame leaves it alone, and one second later it is given
  // up.
  m.advance(seconds(39));
  EXPECT_TRUE(m.poll().empty());
  EXPECT_TRUE(a.signing_in);
  m.advance(seconds(1));
  (void)m.poll();
  EXPECT_FALSE(a.signing_in);
  ASSERT_TRUE(a.last_error);
  // Giving up records the same kind of error as a failed connection, which is what makes the retry
  // below apply.
  EXPECT_EQ(control::control_error_code(*a.last_error), "network");
  ASSERT_TRUE(a.retry_at);
  EXPECT_EQ(*a.retry_at - m.clock.now(), seconds(5));
  // The delay doubles from 5 s; 40 would become 80 but is held at 60, and stays there. The first
  // round uses the failure of the sign-in given up above, each later one fails the sign-in that
  // the previous round started.
  for (int delay : {5, 10, 20, 40, 60, 60}) {
    SCOPED_TRACE(delay);
    if (delay != 5) {
      m.send(event::GuestSignedIn{network_down()});
      (void)m.poll();
    }
    ASSERT_TRUE(a.retry_at);
    EXPECT_EQ(*a.retry_at - m.clock.now(), seconds(delay));
    // The model asks for a frame exactly when the retry is due, so an idle window still wakes for
    // it.
    EXPECT_EQ(m.repaints.back(), std::chrono::milliseconds(delay * 1000));
    m.advance(seconds(delay - 1));
    // One second short of the delay nothing may start; the next second must start it.
    EXPECT_FALSE(has(m.poll(), "guest_sign_in"));
    m.advance(seconds(1));
    EXPECT_TRUE(has(m.poll(), "guest_sign_in"));
    // Starting the retry clears the error and the timer, so the next failure can set a new one.
    EXPECT_FALSE(a.last_error);
    EXPECT_FALSE(a.retry_at);
  }
  // A successful load brings the delay back to 5 s.
  m.sign_in_session();
  m.send(event::GuestSignedIn{Outcome{}});
  (void)m.poll();
  m.send(loaded(me_with_device(), {node("n1")}));
  (void)m.poll();
  // Without this reset the next failure would wait the 60 s reached above.
  EXPECT_EQ(a.retry_delay, seconds(5));
  EXPECT_FALSE(a.stale);
  // A load that answers while a retry is pending (a focus reload) ends the
  // wait too: the next failure waits its full 5 s.
  m.send(event::AccountLoaded{network_down()});
  (void)m.poll();
  ASSERT_TRUE(a.retry_at);
  m.send(loaded(me_with_device(), {node("n1")}));
  (void)m.poll();
  EXPECT_FALSE(a.retry_at);
  // The cancelled retry was due 5 s after the first failure. Had it been kept, it would now lie 25
  // s in the past and the next failure would not get a wait of its own.
  m.advance(seconds(30));
  m.send(event::AccountLoaded{network_down()});
  (void)m.poll();
  ASSERT_TRUE(a.retry_at);
  EXPECT_EQ(*a.retry_at - m.clock.now(), seconds(5));
}

TEST(AccountState, RefusedSessionSignsInAgainTwiceThenFails) {
  Model m;
  auto& a = m.open();
  m.sign_in_session();
  // An account is already held, so a refusal has something to mark as stale instead of leaving the
  // window empty.
  a.me = me_with_device();
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    // Each refusal makes the model forget its session, so the test stores one again, as the guest
    // sign-in would have.
    m.sign_in_session();
    m.send(event::AccountLoaded{std::unexpected(control::control_error(
        records::ControlError{records::ControlError::Refused{401, "unauthorized", "no", std::nullopt}}))});
    // The site and the payment methods, once: the first fetches still run.
    EXPECT_EQ(m.poll(), (round == 1 ? Names{"site", "pay_methods", "guest_sign_in"} : Names{"guest_sign_in"}));
    EXPECT_FALSE(m.control->has_session());
    EXPECT_TRUE(a.session_refused);
    EXPECT_TRUE(a.stale);
    EXPECT_EQ(a.refused_count, round);
  }
  m.sign_in_session();
  m.send(event::AccountLoaded{std::unexpected(control::control_error(
      records::ControlError{records::ControlError::Refused{401, "unauthorized", "no", std::nullopt}}))});
  // The count has used up its two attempts, so no further sign-in starts and a server that keeps
  // refusing cannot cause an endless loop.
  EXPECT_EQ(m.poll(), Names{});
  EXPECT_TRUE(m.control->has_session()) << "the third refusal is an ordinary failure";
  ASSERT_TRUE(a.last_error);
  EXPECT_FALSE(a.signing_in);
  m.send(loaded(me_with_device(), {}));
  (void)m.poll();
  // A load that succeeds gives back both attempts for a later refusal.
  EXPECT_EQ(a.refused_count, 0);
  EXPECT_FALSE(a.session_refused);
}

TEST(AccountState, LoadWritesTheCacheAndKeepsLatenciesOfListedNodes) {
  Model m;
  auto& a = m.open();
  m.sign_in_session();
  // One latency belongs to a node missing from the coming list, the other to a node that stays.
  a.latencies = {{"gone", 10}, {"n1", 20}};
  auto me = me_with_device();
  const std::vector<records::Node> nodes{node("n1"), node("n2")};
  m.send(loaded(me, nodes));
  // The load brings nodes, hence the probe; the site and the payment methods follow because
  // nothing has fetched them yet.
  EXPECT_EQ(m.poll(), (Names{"address_probe", "site", "pay_methods"}));
  EXPECT_EQ(file_text(m.folder / "account-cache.json"), render_account_cache(me, nodes));
  struct stat st {};
  ASSERT_EQ(::stat((m.folder / "account-cache.json").c_str(), &st), 0);
  // The mask drops the file type bits. The cache holds account data, so only its owner may read or
  // write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // "gone" is dropped with its node, n1 keeps its 20 until a new measurement, and n2 has no entry
  // until it is measured.
  EXPECT_EQ(a.latencies, (Latencies{{"n1", 20}}));
  EXPECT_EQ(a.nodes, nodes);
  EXPECT_TRUE(a.probe_busy);
  // The probe's answer: a latency sets, a missing one removes.
  m.send(event::LatenciesMeasured{{{"n1", std::nullopt}, {"n2", 33}}});
  (void)m.poll();
  EXPECT_EQ(a.latencies, (Latencies{{"n2", 33}}));
  EXPECT_FALSE(a.probe_busy);
  // The window reopens with the cache: shown at once, marked stale.
  Model again;
  // Copied before open(), because opening is when the cache is read.
  std::filesystem::copy_file(m.folder / "account-cache.json", again.folder / "account-cache.json");
  auto& b = again.open();
  ASSERT_TRUE(b.me);
  EXPECT_EQ(*b.me, me);
  EXPECT_EQ(b.nodes, nodes);
  EXPECT_TRUE(b.stale);
}

TEST(AccountState, DeviceRegistrationIsAskedOnceAndDeviceLimitOpensTheAccountDialog) {
  Model m;
  auto& a = m.open();
  m.sign_in_session();
  // An account without a device id is what triggers the registration.
  m.send(loaded(me_with_device(std::nullopt), {}));
  EXPECT_EQ(m.poll(), (Names{"device_registration", "site", "pay_methods"}));
  m.send(loaded(me_with_device(std::nullopt), {}));
  EXPECT_EQ(m.poll(), Names{}) << "asked once";
  // Reaching the device limit opens the account dialog and leaves dialog_error empty; another
  // refusal, as below, sets it.
  m.send(event::DeviceBound{refused(403, "device_limit")});
  (void)m.poll();
  EXPECT_TRUE(std::holds_alternative<AccountDialog>(a.dialog));
  EXPECT_FALSE(a.dialog_error) << "the device list says it";
  m.send(event::DeviceBound{refused(500, "internal")});
  (void)m.poll();
  EXPECT_TRUE(a.dialog_error);
  m.send(event::DeviceBound{Outcome{}});
  EXPECT_EQ(m.poll(), Names{"account_load"});
  EXPECT_TRUE(std::holds_alternative<NoDialog>(a.dialog));
  // Success clears the mark, so a later account without a device can ask again.
  EXPECT_FALSE(a.device_registered_asked);
}

TEST(AccountState, SignOutAndDeletionStartOverAsGuest) {
  for (bool deleted : {false, true}) {
    SCOPED_TRACE(deleted);
    Model m;
    auto& a = m.open();
    // With the site known and the payment methods already being fetched after the load, starting
    // over has only the guest sign-in to spawn.
    a.site.emplace();
    m.sign_in_session();
    m.send(loaded(me_with_device(), {node("n1")}));
    (void)m.poll();
    ASSERT_TRUE(std::filesystem::exists(m.folder / "account-cache.json"));
    // The session has to be gone before the event arrives: with one still stored, starting over
    // would load the old account instead of signing in as a guest.
    m.control->store_session(std::nullopt);  // the sign-out task forgot it
    a.dialog = AccountDialog{};
    a.dialog_busy = true;
    if (deleted) {
      // The refusal comes first to show that the account survives it; the success sent next does
      // the clearing.
      m.send(event::AccountDeleted{refused(403, "wrong_password")});
      (void)m.poll();
      EXPECT_TRUE(a.dialog_error);
      EXPECT_TRUE(a.me) << "a refused deletion keeps the account";
      m.send(event::AccountDeleted{Outcome{}});
    } else {
      m.send(event::SignedOut{});
    }
    EXPECT_EQ(m.poll(), Names{"guest_sign_in"}) << "in the same frame";
    // Left in place, the cache would show the old account again at the next opening.
    EXPECT_FALSE(std::filesystem::exists(m.folder / "account-cache.json"));
    EXPECT_FALSE(a.me);
    EXPECT_TRUE(a.nodes.empty());
    EXPECT_TRUE(std::holds_alternative<NoDialog>(a.dialog));
    EXPECT_FALSE(a.dialog_busy);
  }
}

TEST(AccountState, DialogResults) {
  Model m;
  auto& a = m.open();
  m.sign_in_session();
  // The code request marks the open form.
  a.dialog = SignInForm{};
  a.dialog_busy = true;
  m.send(event::CodeSent{Outcome{}});
  (void)m.poll();
  EXPECT_TRUE(std::get<SignInForm>(a.dialog).code_sent);
  EXPECT_FALSE(a.dialog_busy);
  // code_sent starts as true, so the refusal has to turn it back and not merely leave it unset.
  a.dialog = DeleteAccountForm{.password = {}, .code = {}, .use_code = true, .code_sent = true, .confirmed = false};
  m.send(event::CodeSent{refused(429, "too_many_requests")});
  (void)m.poll();
  EXPECT_FALSE(std::get<DeleteAccountForm>(a.dialog).code_sent);
  EXPECT_TRUE(a.dialog_error);
  // A login closes the dialog and clears the device mark.
  a.device_has_account = true;
  a.dialog = SignInForm{};
  m.send(event::EmailSignedIn{refused(403, "wrong_password")});
  // A refused login starts nothing and keeps the form open for another try.
  EXPECT_EQ(m.poll(), Names{});
  EXPECT_TRUE(std::holds_alternative<SignInForm>(a.dialog));
  m.send(event::EmailSignedIn{Outcome{}});
  EXPECT_EQ(m.poll(), Names{"account_load"});
  EXPECT_TRUE(std::holds_alternative<NoDialog>(a.dialog));
  EXPECT_FALSE(a.device_has_account);
  EXPECT_FALSE(a.dialog_error);
  // A saved profile change is recorded and the entry fields emptied.
  a.dialog = ProfileForm{"nick", "a@b.c", "123", "old", "new", std::nullopt, true};
  m.send(event::ProfileChanged{ProfileField::Password, Outcome{}});
  EXPECT_EQ(m.poll(), Names{"account_load"});
  // Nickname and email stay, the code and both passwords are emptied, the changed field is noted
  // by name, and the last flag falls from true to false.
  EXPECT_EQ(std::get<ProfileForm>(a.dialog), (ProfileForm{"nick", "a@b.c", "", "", "", "password", false}));
  // A removed device reloads even after a failure.
  m.send(event::DeviceRemoved{refused(404, "not_found")});
  EXPECT_EQ(m.poll(), Names{"account_load"});
  EXPECT_TRUE(a.dialog_error);
}

TEST(AccountState, OrderPoll) {
  struct Case {
    const char* order_no;
    const char* status;
    Names tasks;
  };
  // The status decides what follows: pending polls again, closed and failed stop, paid and
  // fulfilled stop polling and reload the account. An answer for another order number must not
  // change the held one, even when it says paid.
  const Case cases[] = {
      {"other", "paid", {"order_poll"}},   // not ours: ignored, the poll goes on
      {"o-1", "pending", {"order_poll"}},  //
      {"o-1", "closed", {}},               //
      {"o-1", "failed", {}},               //
      {"o-1", "paid", {"account_load"}},   //
      {"o-1", "fulfilled", {"account_load"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.order_no) + " " + c.status);
    Model m;
    auto& a = m.open();
    m.sign_in_session();
    a.me = me_with_device();
    a.current_order = PayOrder{.order_no = "o-1", .status = "pending", .amount = "1", .currency = "USD",
                               .paytype = "card", .product_name = "p", .pay_url = {}, .qr_url = {}, .paid_at = {},
                               .expires_at = {}};
    // A copy of the held order, so only the number and the status differ from it.
    auto reply = *a.current_order;
    reply.order_no = c.order_no;
    reply.status = c.status;
    m.send(event::OrderState{reply});
    EXPECT_EQ(m.poll(), c.tasks);
    EXPECT_EQ(a.current_order->status, std::string(c.order_no) == "o-1" ? c.status : "pending");
  }
  // A failed poll goes on while an order is held.
  Model m;
  auto& a = m.open();
  m.send(event::OrderState{network_down()});
  // With no order held there is nothing to ask about, so the failure ends the polling.
  EXPECT_EQ(m.poll(), Names{});
  a.current_order.emplace().order_no = "o-2";
  m.send(event::OrderState{network_down()});
  EXPECT_EQ(m.poll(), Names{"order_poll"});
}

TEST(AccountState, CreatedOrderOpensThePaymentPageAndWatchesThePlan) {
  Model m;
  auto& a = m.open();
  m.sign_in_session();
  a.me = me_with_device();
  a.order_creating = true;
  // A refused order clears the creating flag and is kept in order_failure; no page opens and no
  // poll starts.
  m.send(event::OrderCreated{refused(502, "gateway")});
  (void)m.poll();
  EXPECT_FALSE(a.order_creating);
  ASSERT_TRUE(a.order_failure);
  PayOrder order;
  order.order_no = "o-9";
  order.status = "pending";
  order.pay_url = "https://pay.example/o-9";
  m.send(event::OrderCreated{order});
  // Only the poll starts in this frame; the plan watch makes its first reload 5 s later.
  EXPECT_EQ(m.poll(), Names{"order_poll"});
  EXPECT_EQ(m.opened, (std::vector<std::string>{"https://pay.example/o-9"}));
  ASSERT_TRUE(a.plan_watch);
  EXPECT_EQ(a.current_order, order);
}

TEST(AccountState, PlanWatchReloadsUntilThePlanChangesOrTimeRunsOut) {
  auto plan = [] {
    records::Entitlement e;
    e.plan = "free";
    e.traffic_left = 100;
    return e;
  };
  {
    Model m;
    auto& a = m.open();
    m.sign_in_session();
    a.me = me_with_device();
    a.me->entitlement = plan();
    // Takes the plan held at this moment as the one to compare with, so the entitlement has to be
    // set before.
    watch_plan_change(a);
    m.advance(seconds(4));
    EXPECT_EQ(m.poll(), Names{});
    // The frame asked for is a whole 5000 ms step away, although only one second is left until the
    // reload.
    EXPECT_EQ(m.repaints.back(), std::chrono::milliseconds(5000));
    m.advance(seconds(1));
    EXPECT_EQ(m.poll(), Names{"account_load"});
    // The load answers with one field changed: the watch ends.
    auto me = *a.me;
    // The plan name is the same; 100 becoming 101 is enough to count as a change.
    me.entitlement->traffic_left = 101;
    m.send(loaded(me, {}));
    (void)m.poll();
    EXPECT_FALSE(a.plan_watch);
  }
  {
    Model m;
    auto& a = m.open();
    m.sign_in_session();
    a.me = me_with_device();
    a.me->entitlement = plan();
    watch_plan_change(a);
    // Runs from 5 to 595 s, 119 reloads that each answer with the same plan, so the watch must
    // outlive them all. The advance after the loop reaches 600 s and ends it.
    for (int t = 5; t < 600; t += 5) {
      m.advance(seconds(5));
      ASSERT_TRUE(has(m.poll(), "account_load")) << t;
      m.send(loaded(*a.me, {}));
      (void)m.poll();
      ASSERT_TRUE(a.plan_watch) << t;
    }
    m.advance(seconds(5));
    (void)m.poll();
    EXPECT_FALSE(a.plan_watch) << "600 s after it started";
  }
}

TEST(AccountState, DailyClaimFailureIsNotRetriedWhileTheAccountIsCurrent) {
  Model m;
  auto& a = m.open();
  m.sign_in_session();
  m.send(loaded(me_with_device(), {}));
  (void)m.poll();
  start_claim_daily(a);
  // The second call meets daily_claiming still set and spawns nothing.
  start_claim_daily(a);
  EXPECT_EQ(m.runtime->take(), Names{"claim_daily"});
  m.send(event::DailyClaimed{network_down()});
  (void)m.poll();
  EXPECT_FALSE(a.daily_claiming);
  ASSERT_TRUE(a.last_error);
  // Well past the 5 s retry delay but short of the 60 s reload, so a retry would have shown itself
  // by now.
  m.advance(seconds(30));
  (void)m.poll();
  // last_error is set, but the account is held and not stale, so there is nothing a sign-in or
  // load would need to repair.
  EXPECT_FALSE(a.retry_at);
  m.send(event::DailyClaimed{records::Entitlement{}});
  EXPECT_EQ(m.poll(), Names{"account_load"});
  EXPECT_TRUE(a.daily_claimed_at);
}

TEST(AccountState, PeriodicTimers) {
  Model m;
  auto& a = m.open();
  m.sign_in_session();
  m.send(loaded(me_with_device(), {}));
  (void)m.poll();
  // open() marks the release check as just done; clearing the mark makes it due in the next frame.
  a.last_update_check.reset();
  EXPECT_EQ(m.poll(), Names{"release_check"});
  // An upload needs a queued event, otherwise only its timer would move.
  m.telemetry->record("click", {{"name", "x"}});
  m.advance(seconds(59));
  EXPECT_EQ(m.poll(), Names{});
  m.advance(seconds(1));
  // Reload at 60 s since the load started, upload 60 s after the last one.
  EXPECT_EQ(m.poll(), (Names{"account_load", "event_upload"}));
  m.send(loaded(me_with_device(), {}));
  (void)m.poll();
  // 59 + 1 + 21540 = 21600 s, six hours after the release check above.
  m.advance(seconds(21600 - 60));
  EXPECT_TRUE(has(m.poll(), "release_check"));
  // Without a session the upload does nothing but move its timer.
  m.control->store_session(std::nullopt);
  m.advance(seconds(60));
  EXPECT_FALSE(has(m.poll(), "event_upload"));
  // The timer moves without a session too, so a skipped upload is not tried again in every frame.
  EXPECT_EQ(a.last_upload_at, m.clock.now());
}

TEST(AccountState, RenewalReminderOncePerDay) {
  // The number of whole days since the epoch on the model's wall clock, the value the reminder
  // file holds.
  const auto day = [](const Model& m) {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::days>(m.clock.wall_now().time_since_epoch()).count());
  };
  auto ending = [](Model& m) {
    auto me = me_with_device();
    me.entitlement.emplace().plan = "pro";
    // One hour ahead, well inside the three days in which a reminder is due.
    me.entitlement->expires_at =
        std::chrono::duration_cast<seconds>(m.clock.wall_now().time_since_epoch()).count() + 3600;
    return me;
  };
  {
    Model m;
    auto& a = m.open();
    m.sign_in_session();
    m.send(loaded(ending(m), {}));
    (void)m.poll();
    EXPECT_TRUE(a.renewal_reminder_open);
    EXPECT_EQ(file_text(m.folder / "renewal-reminded.txt"), day(m));
  }
  {
    Model m;
    // Written before open(), with a space and a line break around the number, which the reader has
    // to tolerate.
    std::ofstream(m.folder / "renewal-reminded.txt") << " " << day(m) << "\n";
    auto& a = m.open();
    m.sign_in_session();
    m.send(loaded(ending(m), {}));
    (void)m.poll();
    EXPECT_FALSE(a.renewal_reminder_open) << "already shown today";
    // The check counts as done even when it shows nothing, so it is not repeated in later frames.
    EXPECT_TRUE(a.reminder_checked);
  }
  {
    // The cached account is stale: no check until a load answers.
    Model m;
    auto& a = m.open();
    // Set directly and marked stale, as an account read from the cache would be, though its plan
    // does end within the hour.
    a.me = ending(m);
    a.stale = true;
    (void)m.poll();
    EXPECT_FALSE(a.reminder_checked);
  }
}

TEST(AccountState, VersionRefusedLogsOnceAndChecksForARelease) {
  Model m;
  auto& a = m.open();
  a.update_error = "old";
  on_version_refused(a);
  on_version_refused(a);
  // The second call asks for a release check again, although update_required is already set.
  EXPECT_EQ(m.runtime->take(), (Names{"release_check", "release_check"}));
  EXPECT_TRUE(a.update_required);
  EXPECT_FALSE(a.update_error);
}

// The site and the payment methods a start could not fetch (the control
// plane away) are asked for again by the next account load that succeeds,
// by whichever starter it came: Refresh, an order's end, a reload.
TEST(AccountState, ALoadThatSucceedsFetchesWhatFailedBefore) {
  struct Case {
    char const* name;
    std::optional<AccountEvent> site, methods;  // the answers before the load; none: still running
    Names tasks;                                // spawned with the load's answer
  };
  // An empty method list is an answer when its flag is true and a failure when it is false.
  // Leaving the flag out counts as answered, as the third case shows by fetching only the site.
  Case const cases[] = {
      {"both failed", event::SiteLoaded{std::nullopt}, event::PayMethodsLoaded{{}, false},
       {"address_probe", "site", "pay_methods"}},
      {"the methods failed", event::SiteLoaded{Site{}}, event::PayMethodsLoaded{{}, false},
       {"address_probe", "pay_methods"}},
      {"the site failed", event::SiteLoaded{std::nullopt}, event::PayMethodsLoaded{{PayMethod{"card", "Card", "", ""}}},
       {"address_probe", "site"}},
      {"both answered, no methods", event::SiteLoaded{Site{}}, event::PayMethodsLoaded{{}, true}, {"address_probe"}},
      {"both still running", std::nullopt, std::nullopt, {"address_probe"}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Model m;
    auto& a = m.open();
    m.sign_in_session();
    start_account(a);
    EXPECT_EQ(m.runtime->take(), (Names{"site", "pay_methods", "account_load"}));
    // A case without an answer sends nothing, so the fetch from start_account still counts as
    // running and must not be started twice.
    if (c.site) m.send(*c.site);
    if (c.methods) m.send(*c.methods);
    // The tasks of this failed load are thrown away; what counts is the load that follows.
    m.send(event::AccountLoaded{network_down()});
    (void)m.poll();
    // Refresh: the load that succeeds.
    start_account_load(a);
    EXPECT_EQ(m.runtime->take(), Names{"account_load"});
    m.send(loaded(me_with_device(), {node("n1")}));
    EXPECT_EQ(m.poll(), c.tasks);
    // Asked once: a second load does not ask while the fetch runs.
    start_account_load(a);
    (void)m.runtime->take();
    m.send(loaded(me_with_device(), {node("n1")}));
    // The probe is missing here as well, because the first one has not answered and still counts
    // as busy.
    EXPECT_EQ(m.poll(), Names{});
  }
  // The fetch answers now: the next load leaves it.
  Model m;
  auto& a = m.open();
  m.sign_in_session();
  start_account(a);
  (void)m.runtime->take();
  m.send(event::SiteLoaded{std::nullopt});
  m.send(event::PayMethodsLoaded{{}, false});
  m.send(loaded(me_with_device(), {node("n1")}));
  EXPECT_EQ(m.poll(), (Names{"address_probe", "site", "pay_methods"}));
  m.send(event::SiteLoaded{Site{}});
  m.send(event::PayMethodsLoaded{{PayMethod{"card", "Card", "", ""}}});
  m.send(loaded(me_with_device(), {node("n1")}));
  (void)m.poll();
  EXPECT_EQ(a.pay_methods.size(), 1u);
  EXPECT_TRUE(a.site);
  start_account_load(a);
  (void)m.runtime->take();
  m.send(loaded(me_with_device(), {node("n1")}));
  // Both fetches have answered and the probe is still out, so this load has nothing left to ask
  // for.
  EXPECT_EQ(m.poll(), Names{});
}

TEST(AccountState, SmallSlots) {
  Model m;
  auto& a = m.open();
  m.send(event::PlansLoaded{std::vector<Offer>{Offer{}}});
  m.send(event::SiteLoaded{Site{}});
  m.send(event::PayMethodsLoaded{{PayMethod{"card", "Card", "", ""}}});
  Release r;
  r.version = "9.0";
  m.send(event::ReleaseChecked{r});
  // All the events are queued before a single poll, so one frame has to take in every one of them.
  m.send(event::UpdateDownloaded{std::unexpected(std::string("bad digest"))});
  (void)m.poll();
  EXPECT_EQ(std::get<std::vector<Offer>>(a.plans).size(), 1u);
  EXPECT_TRUE(a.site);
  EXPECT_EQ(a.pay_methods.size(), 1u);
  EXPECT_EQ(a.release_offer, r);
  EXPECT_EQ(a.release_check_failed, false);
  EXPECT_EQ(a.update_error, "bad digest");
  // The second round sends failures over slots that are filled, to show what each gives up: the
  // plans now hold the error in place of the list.
  m.send(event::PlansLoaded{network_down()});
  m.send(event::SiteLoaded{std::nullopt});
  m.send(event::UpdateDownloaded{std::string("/tmp/QEL-update/setup")});
  m.send(event::ReleaseChecked{std::nullopt, true});
  (void)m.poll();
  EXPECT_FALSE(a.release_offer) << "a failed check forgets the release";
  EXPECT_EQ(a.release_check_failed, true);
  EXPECT_TRUE(std::holds_alternative<records::ControlError>(a.plans));
  EXPECT_FALSE(a.site) << "fetched again by the next start";
  // The download arrives as a string and is kept as a path.
  EXPECT_EQ(a.update_file, std::filesystem::path("/tmp/QEL-update/setup"));
}

}  // namespace
}  // namespace qel::gui::account::test

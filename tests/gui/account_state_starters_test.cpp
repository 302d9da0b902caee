// The starters' conditions and marks, the dialog values and the model's
// own lines (renewal reminder, dialog error, side menu labels).

#include "account_state_support.hpp"
#include "qel-gui/account/texts.hpp"
#include "qel-gui/connection/telemetry.hpp"

namespace qel::gui::account::test {
namespace {

using std::chrono::seconds;

// Calls the starters directly on a model whose runtime only records names, then checks which tasks
// were asked for, in what order, and which flags and times were left behind. Since no task body
// runs, a busy flag stays set until a test clears it, which makes the effect of a second call
// visible. State is written straight into AccountState instead of arriving as events. The later
// tests need no tasks: they compare form values, the action slot and the lines built from the
// model for a language index.
TEST(AccountStateStarters, StartAccount) {
  struct Case {
    const char* name;
    bool session, me, site, methods;
    Names tasks;
    // The start time of a sign-in is noted only while no account is held: both cases without me
    // set it, the four with me leave it empty.
    bool since_set;
  };
  const Case cases[] = {
      {"fresh", false, false, false, false, {"site", "pay_methods", "guest_sign_in"}, true},
      {"stored session", true, false, false, false, {"site", "pay_methods", "account_load"}, true},
      {"stored session, account held", true, true, false, false, {"site", "pay_methods", "account_load"}, false},
      {"site and payment methods known", true, true, true, true, {"account_load"}, false},
      {"site known, payment methods not", true, true, true, false, {"pay_methods", "account_load"}, false},
      {"payment methods known, site not", true, true, false, true, {"site", "account_load"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model m;
    auto& a = m.open();
    if (c.session) m.sign_in_session();
    if (c.me) a.me = me_with_device();
    if (c.site) a.site.emplace();
    a.pay_methods_known = c.methods;
    // An error and a due retry from an earlier attempt, so that their absence below is the work of
    // start_account.
    a.last_error = records::ControlError{records::ControlError::Network{"x"}};
    a.retry_at = m.clock.now();
    // Moves time past the opening of the model, so a last_load_at equal to now can only come from
    // this start.
    m.advance(seconds(3));
    start_account(a);
    EXPECT_EQ(m.runtime->take(), c.tasks);
    EXPECT_TRUE(a.signing_in);
    EXPECT_EQ(a.signing_in_since.has_value(), c.since_set);
    EXPECT_FALSE(a.last_error);
    EXPECT_FALSE(a.retry_at);
    // Without a session the start asks for a guest sign-in and no load, so there is no load time
    // to compare.
    if (c.session) {
      EXPECT_EQ(a.last_load_at, m.clock.now());
    }
  }
}

TEST(AccountStateStarters, GuardsAndMarks) {
  Model m;
  auto& a = m.open();
  // No session: no load and no flag.
  start_account_load(a);
  EXPECT_EQ(m.runtime->take(), Names{});
  EXPECT_FALSE(a.signing_in);
  // The probe: not while connecting, not with no nodes, once while busy.
  start_address_probe(a);
  a.nodes = {node("n1")};
  a.connection_busy = true;
  start_address_probe(a);
  EXPECT_FALSE(a.probe_busy);
  a.connection_busy = false;
  start_address_probe(a);
  start_address_probe(a);
  // Covers four calls: no nodes, connecting, idle and already busy. The single name shows that
  // only the third spawned.
  EXPECT_EQ(m.runtime->take(), Names{"address_probe"});
  EXPECT_TRUE(a.probe_busy);
  // Update download: nothing without a release; clears an earlier error.
  a.update_error = "earlier";
  start_update_download(a);
  EXPECT_EQ(m.runtime->take(), Names{});
  // The guard comes before any change, so a call without a release leaves the old error standing.
  EXPECT_EQ(a.update_error, "earlier");
  a.release_offer.emplace().version = "2.0";
  start_update_download(a);
  EXPECT_EQ(m.runtime->take(), Names{"update_download"});
  EXPECT_FALSE(a.update_error);
  EXPECT_TRUE(a.update_downloading);
  // Plans: the slot goes back to Loading whatever it held.
  a.plans = std::vector<Offer>{};
  start_plans_load(a);
  EXPECT_TRUE(std::holds_alternative<PlansLoading>(a.plans));
  // Order poll only with an order.
  start_order_poll(a);
  a.current_order.emplace().order_no = "o";
  start_order_poll(a);
  // Also collects the plans load above. The order poll called before the order existed added
  // nothing.
  EXPECT_EQ(m.runtime->take(), (Names{"plans", "order_poll"}));
  // Upload: the timer moves even with nothing queued.
  m.sign_in_session();
  m.advance(seconds(7));
  start_event_upload(a);
  // With a session but an empty queue the time still moves, so the next attempt is a full period
  // away.
  EXPECT_EQ(a.last_upload_at, m.clock.now());
  EXPECT_EQ(m.runtime->take(), Names{});
  // The same call now has an event to send, and only that makes it spawn.
  m.telemetry->record("click", {{"name", "claim_daily"}});
  start_event_upload(a);
  EXPECT_EQ(m.runtime->take(), Names{"event_upload"});
}

TEST(AccountStateStarters, SupportLink) {
  Model m;
  auto& a = m.open();
  EXPECT_FALSE(support_link(a));
  a.site.emplace().support_label = "Help";
  EXPECT_FALSE(support_link(a)) << "a label without an address";
  a.site->support_url = "https://help.example";
  // The address alone decides whether there is a link; the label is passed on as it is, even when
  // empty.
  EXPECT_EQ(support_link(a), (std::pair<std::string, std::string>{"https://help.example", "Help"}));
  a.site->support_label.clear();
  EXPECT_EQ(support_link(a)->second, "") << "no label of the site's: the menu words it";
}

TEST(AccountDialogValues, NewFormsAndActions) {
  EXPECT_EQ(SignInForm{}, (SignInForm{"", "", "", "", false, false}));
  EXPECT_EQ(RedeemForm{}.code, "");
  auto me = me_with_device();
  // The account's has_password picks the way a deletion is confirmed: a code without a password,
  // otherwise the default form.
  me.has_password = false;
  me.nickname = "nick";
  EXPECT_TRUE(delete_account_form(me).use_code) << "no password: code mode";
  me.has_password = true;
  EXPECT_EQ(delete_account_form(me), DeleteAccountForm{});
  // The account has no email yet, which the form shows as an empty string and not as a missing
  // value.
  EXPECT_EQ(profile_form(me), (ProfileForm{"nick", "", "", "", "", std::nullopt, false}));
  me.user.email = "a@b.c";
  EXPECT_EQ(profile_form(me).email, "a@b.c");

  ActionSlot slot;
  slot.write(action::SendCode{"a@b.c"});
  slot.write(action::Redeem{"CODE"});
  auto taken = slot.take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(std::get<action::Redeem>(*taken).code, "CODE") << "the later write wins";
  // Taking empties the slot, so one write is acted on once.
  EXPECT_FALSE(slot.take());

  // The flag tells whether the dialog is busy while the action runs. Closing, opening a form, the
  // purchase page and the daily claim do not block it; the claim has its own daily_claiming mark.
  const std::pair<DialogAction, bool> busy[] = {
      {action::Close{}, false},
      {action::Open{RedeemForm{}}, false},
      {action::OpenPurchase{"https://x"}, false},
      {action::SendCode{"a"}, true},
      {action::SignIn{"a", PasswordSecret{"p"}}, true},
      {action::Redeem{"c"}, true},
      {action::SaveNickname{"n"}, true},
      {action::BindEmail{"a", "c"}, true},
      {action::SetPassword{"n", std::nullopt}, true},
      {action::RemoveDevice{"d"}, true},
      {action::SignOut{}, true},
      {action::ClaimDaily{}, false},
      {action::DeleteAccount{std::nullopt, "c"}, true},
  };
  for (const auto& [a, b] : busy) EXPECT_EQ(busy_while(a), b) << a.index();
}

TEST(AccountStateTexts, RenewalReminderLine) {
  Model m;
  auto& a = m.open();
  // Nothing advances the clock in this test, so now + 3600 stays exactly one hour ahead.
  const std::int64_t now =
      std::chrono::duration_cast<seconds>(m.clock.wall_now().time_since_epoch()).count();
  struct Case {
    const char* name;
    std::optional<std::int64_t> expires_in, left, total;
    bool throttled;
    std::optional<std::string> line;
  };
  // Both limits are exclusive here: 259200 s is 3 * 86400 and gives no line, nor does 10 left of
  // 100. A plan that has already expired falls through to the traffic rule, where 1023 of 100000
  // is about 1 %. 1572864 / 1048576 gives the 1.5 MB, and a negative rest is shown as 0 B.
  const Case cases[] = {
      {"ends in an hour", 3600, std::nullopt, std::nullopt, false,
       "Your plan ends soon (1 hour left). Renew to stay connected."},
      {"exactly three days", 259200, std::nullopt, std::nullopt, false, std::nullopt},
      {"expired: the traffic rule", -10, 1023, 100000, false, "Only 1023 B of traffic left. Top up to keep full speed."},
      {"megabytes", std::nullopt, 1572864, 100000000, false, "Only 1.5 MB of traffic left. Top up to keep full speed."},
      {"negative left", std::nullopt, -5, 100, false, "Only 0 B of traffic left. Top up to keep full speed."},
      {"ten percent left", std::nullopt, 10, 100, false, std::nullopt},
      {"zero total", std::nullopt, 0, 0, false, std::nullopt},
      {"throttled", std::nullopt, 1, 100, true, std::nullopt},
  };
  EXPECT_FALSE(renewal_reminder_text(a, 0));
  a.me = me_with_device();
  EXPECT_FALSE(renewal_reminder_text(a, 0)) << "no entitlement";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // emplace builds a new entitlement, so an expiry set by one case does not reach the next.
    auto& e = a.me->entitlement.emplace();
    if (c.expires_in) e.expires_at = now + *c.expires_in;
    e.traffic_left = c.left;
    e.traffic_total = c.total;
    e.throttled = c.throttled;
    EXPECT_EQ(renewal_reminder_text(a, 0), c.line);
  }
  // The last case left the account throttled, which suppresses the line, so the values are set
  // anew: 2 of 100 is low enough.
  a.me->entitlement->traffic_left = 2;
  a.me->entitlement->traffic_total = 100;
  a.me->entitlement->throttled = false;
  EXPECT_EQ(renewal_reminder_text(a, 1), "流量仅剩 2 B,请及时续费");
  EXPECT_EQ(renewal_reminder_text(a, 7), "流量僅剩 2 B,請及時續約");
}

TEST(AccountStateTexts, DialogErrorAndMemberLabel) {
  Model m;
  auto& a = m.open();
  EXPECT_FALSE(account_error_text(a, 0, true));
  a.dialog_error = records::ControlError{records::ControlError::Refused{400, "invalid_code", "x", std::nullopt}};
  EXPECT_EQ(account_error_text(a, 0, true), "This code does not exist or was already used.");
  // Without the flag the same error gets the general wording for its code; with it, "invalid_code"
  // is worded for a redeem code.
  EXPECT_EQ(account_error_text(a, 0, false), error_code_text(0, *a.dialog_error));

  EXPECT_EQ(member_label(a, 0), (std::pair<std::string, std::string>{"Not signed in", "No plan"}));
  a.me = me_with_device();
  EXPECT_EQ(member_label(a, 1), (std::pair<std::string, std::string>{"游客", "无套餐"}));
  // An email that is present but empty is still shown as it is; only a missing one gives the guest
  // label.
  a.me->user.email = "";
  a.me->entitlement.emplace().plan = "Pro";
  EXPECT_EQ(member_label(a, 2), (std::pair<std::string, std::string>{"", "Pro"}));
}

}  // namespace
}  // namespace qel::gui::account::test

// The dialog panels in a real ImGui context: which controls each state
// enables, and the payload each action carries.

#include <gtest/gtest.h>

#include "dialog_bench.hpp"
#include "qel-gui/kit/items.hpp"

namespace qel::gui::test {
namespace {

namespace a = account::action;

// No e-mail means that none is bound. The device id "dev-1" matches the first entry of the device
// lists used below, which makes that entry this device.
records::Me account_with(bool password, std::optional<std::string> email, std::string kind = "member") {
  records::Me me;
  me.user.id = "u-42";
  me.user.kind = std::move(kind);
  me.user.email = std::move(email);
  me.nickname = "Ann";
  me.has_password = password;
  me.device_id = "dev-1";
  return me;
}

// Fails by exception both when no task was started and when the latest one is of another type. The
// reference points into b.tasks, so it must be read before a further click can add a task and move
// the vector's storage.
template <class T>
T const& last_task(DialogBench const& b) {
  if (b.tasks.empty()) throw std::runtime_error("no task was started");
  return std::get<T>(b.tasks.back());
}

// The control report (what a test driving the program reads) gives each
// button of the panel the enabled flag its drawing and its click have.
void expect_report_as_drawn(DialogBench const& b, std::string const& name) {
  for (auto const& item : b.items()) {
    if (item.kind != screens::DialogItem::button || item.id.empty()) continue;
    // A switch's halves are reported by their own names.
    auto r = kit::find_item(item.id);
    // For example, "delete-mode/first" is looked up again as "first" when the full id is not
    // reported.
    if (!r && item.id.find('/') != std::string::npos) r = kit::find_item(item.id.substr(item.id.rfind('/') + 1));
    // An ASSERT in a helper leaves only the helper; the calling test goes on with its next line.
    ASSERT_TRUE(r) << name << ": " << item.id << " is not in the report";
    EXPECT_EQ(r->enabled, item.enabled) << name << ": " << item.id;
  }
}

TEST(DialogPanels, SignInEnablesAndSends) {
  struct Case {
    char const* name;
    account::SignInForm form;
    bool busy;
    bool primary, send;
  };
  // The address and the code are trimmed before they are judged, but the password is not: three
  // spaces are a usable password, while two spaces are no code. Sending a code needs only an
  // address, and busy turns off both buttons.
  std::vector<Case> const cases = {
      {"spaces only address", {"   ", "pw", "", "", false, false}, false, false, false},
      {"password", {" ann@example.com ", "pw", "", "", false, false}, false, true, false},
      {"password of spaces", {"ann@example.com", "   ", "", "", false, false}, false, true, false},
      {"empty password", {"ann@example.com", "", "", "", false, false}, false, false, false},
      {"code mode, no code", {"ann@example.com", "", "  ", "", true, false}, false, false, true},
      {"code mode", {"ann@example.com", "", " 1234 ", "", true, false}, false, true, true},
      {"busy", {"ann@example.com", "", "1234", "", true, false}, true, false, false},
  };
  for (auto const& c : cases) {
    DialogBench b({});
    b.dialog = c.form;
    b.busy = c.busy;
    b.frames(2);
    EXPECT_EQ(b.enabled("primary"), c.primary) << c.name;
    // enabled() throws when an item is missing, so the send value is checked only in code mode.
    if (c.form.use_code) {
      EXPECT_EQ(b.enabled("send-code"), c.send) << c.name;
    }
    // Cancel has to stay usable even while an action is running.
    EXPECT_TRUE(b.enabled("cancel")) << c.name;
  }
}

TEST(DialogPanels, SignInPayloads) {
  {
    DialogBench b({});
    // The address loses its outer spaces on the way into the payload, while those around "pw" have
    // to be kept.
    b.dialog = account::SignInForm{" ann@example.com ", "  pw  ", "", "", false, false};
    b.click("primary");
    auto const& s = last_task<a::SignIn>(b);
    EXPECT_EQ(s.email, "ann@example.com");
    EXPECT_EQ(std::get<PasswordSecret>(s.secret).password, "  pw  ") << "the password as typed";
  }
  struct Case {
    std::string new_password;
    // An empty field is sent as no new password at all, but a field of spaces is sent as it
    // stands.
    std::optional<std::string> sent;
  };
  for (auto const& c : {Case{"", std::nullopt}, Case{"   ", "   "}, Case{"long enough", "long enough"}}) {
    DialogBench b({});
    b.dialog = account::SignInForm{"ann@example.com", "kept", " 9876 ", c.new_password, true, false};
    b.click("send-code");
    EXPECT_EQ(last_task<a::SendCode>(b).email, "ann@example.com");
    // Sending the code turned busy on, which would dim the primary button. The bench runs no task
    // that could finish, so the test clears the flag itself.
    b.busy = false;
    b.click("primary");
    auto const& code = std::get<CodeSecret>(last_task<a::SignIn>(b).secret);
    EXPECT_EQ(code.code, "9876");
    EXPECT_EQ(code.new_password, c.sent);
    EXPECT_EQ(std::get<account::SignInForm>(b.dialog).password, "kept") << "switching modes keeps the texts";
  }
}

TEST(DialogPanels, SignInGuestNoteOnlyForGuests) {
  // The kind is compared exactly: "Guest" with a capital does not count as a guest. The first
  // element is spelled as a std::pair so that the type of the list can be deduced.
  for (auto const& [kind, shown] : {std::pair{"guest", true}, {"Guest", false}, {"member", false}}) {
    DialogBench b({});
    b.me = account_with(false, std::nullopt, kind);
    b.dialog = account::SignInForm{};
    b.frames(2);
    EXPECT_EQ(b.find("The plan of this guest moves to the account.") != nullptr, shown) << kind;
  }
}

TEST(DialogPanels, RedeemTrimsItsCode) {
  DialogBench b({});
  b.dialog = account::RedeemForm{"   "};
  b.frames(2);
  EXPECT_FALSE(b.enabled("redeem"));
  expect_report_as_drawn(b, "empty code");
  // The dialog is replaced between frames; the frames that click() runs first draw the new form
  // and enable its button before the press.
  b.dialog = account::RedeemForm{"  GIFT-1 "};
  b.click("redeem");
  EXPECT_EQ(last_task<a::Redeem>(b).code, "GIFT-1");
  EXPECT_TRUE(b.busy);
  // The redeem task is still marked as running here, so this also shows that cancelling works
  // while busy.
  b.click("cancel");
  EXPECT_TRUE(std::holds_alternative<account::NoDialog>(b.dialog));
  EXPECT_FALSE(b.busy) << "Close clears the busy flag";
}

TEST(DialogPanels, DeleteAccountProofs) {
  struct Case {
    char const* name;
    records::Me me;
    account::DeleteAccountForm form;
    bool running;
    // The switch between password and code appears only when the account has both a password and
    // an e-mail, as there is nothing to choose otherwise.
    bool switch_shown, enabled;
    std::optional<std::string> password, code;
  };
  // The fourth member, which says that a code was already sent, stays false in these cases.
  auto f = [](std::string pw, std::string code, bool use_code, bool confirmed) {
    return account::DeleteAccountForm{std::move(pw), std::move(code), use_code, false, confirmed};
  };
  // What the account has decides the proof, not the form alone. A guest needs only the tick. With
  // no password the code is used even when code mode is off, so "pw" is ignored and "1234" sent. A
  // code is trimmed and needs four characters: " 123 " fails and " 1234 " passes. With neither
  // password nor e-mail no proof can be given, and a running connection blocks deletion whatever
  // the proof.
  std::vector<Case> const cases = {
      {"guest", account_with(false, std::nullopt, "guest"), f("", "", true, true), false, false, true, {}, {}},
      {"guest unticked", account_with(false, std::nullopt, "guest"), f("", "", true, false), false, false, false, {}, {}},
      {"password of spaces", account_with(true, "a@b.c"), f("   ", "", false, true), false, true, true, "   ", {}},
      {"password, no e-mail", account_with(true, std::nullopt), f("pw", "", false, true), false, false, true, "pw", {}},
      {"code of three", account_with(false, "a@b.c"), f("", " 123 ", true, true), false, false, false, {}, {}},
      {"code of four", account_with(false, "a@b.c"), f("", " 1234 ", true, true), false, false, true, {}, "1234"},
      {"no password, code mode off", account_with(false, "a@b.c"), f("pw", "1234", false, true), false, false, true,
       {}, "1234"},
      {"neither proof", account_with(false, std::nullopt), f("", "1234", true, true), false, false, false, {}, {}},
      {"connected", account_with(true, "a@b.c"), f("pw", "", false, true), true, true, false, {}, {}},
  };
  for (auto const& c : cases) {
    DialogBench b({});
    b.me = c.me;
    b.dialog = c.form;
    b.connection_running = c.running;
    b.frames(2);
    EXPECT_EQ(b.find("delete-mode/first") != nullptr, c.switch_shown) << c.name;
    EXPECT_EQ(b.enabled("delete"), c.enabled) << c.name;
    EXPECT_EQ(b.find("Disconnect first") != nullptr, c.running) << c.name;
    expect_report_as_drawn(b, c.name);
    if (!c.enabled) {
      // Dimmed, it takes no click.
      b.click("delete");
      EXPECT_TRUE(b.tasks.empty()) << c.name;
      continue;
    }
    b.click("delete");
    auto const& d = last_task<a::DeleteAccount>(b);
    // Only the proof that was used is carried; the other one must be absent, not empty.
    EXPECT_EQ(d.password, c.password) << c.name;
    EXPECT_EQ(d.code, c.code) << c.name;
  }
}

TEST(DialogPanels, DeleteCodeRowSendsToTheAccountsAddress) {
  DialogBench b({});
  b.me = account_with(true, "ann@example.com");
  // Code mode is on although the account has a password, and the code counts as already sent,
  // hence the "Send again" label. The form has no address field, so the address must come from the
  // account.
  b.dialog = account::DeleteAccountForm{"", "", true, true, false};
  b.frames(2);
  EXPECT_NE(b.find("Send again"), nullptr);
  EXPECT_NE(b.find("A code was sent to ann@example.com."), nullptr);
  b.click("send-code");
  EXPECT_EQ(last_task<a::SendCode>(b).email, "ann@example.com");
}

TEST(DialogPanels, ProfileRules) {
  // Nickname: changed only by spaces is unchanged.
  {
    DialogBench b({});
    b.me = account_with(true, "ann@example.com");
    b.dialog = account::ProfileForm{"  Ann  ", "ann@example.com", "", "", "", std::nullopt, false};
    b.frames(2);
    // "  Ann  " trims to "Ann", the name the account already has, so there is nothing to save.
    EXPECT_FALSE(b.enabled("save-nickname"));
    EXPECT_FALSE(b.enabled("send-email-code")) << "the bound address itself";
    // The form is edited in place, as typing would do; the button's state follows when click()
    // draws its first frames.
    std::get<account::ProfileForm>(b.dialog).nickname = " Bea ";
    b.click("save-nickname");
    EXPECT_EQ(last_task<a::SaveNickname>(b).nickname, "Bea");
  }
  // E-mail: "@" needed; Send code marks the form at once and shows the code row.
  {
    DialogBench b({});
    b.me = account_with(false, std::nullopt);
    b.dialog = account::ProfileForm{"Ann", "ann.example.com", "", "", "", std::nullopt, false};
    b.frames(2);
    EXPECT_FALSE(b.enabled("send-email-code"));
    EXPECT_NE(b.find("Bind an e-mail first"), nullptr);
    // Without a bound e-mail the password part shows the hint in place of its fields.
    EXPECT_EQ(b.find("##new-password"), nullptr);
    std::get<account::ProfileForm>(b.dialog).email = " ann@example.com ";
    b.click("send-email-code");
    EXPECT_EQ(last_task<a::SendCode>(b).email, "ann@example.com");
    // The started task never ends in the bench, so busy has to be cleared before the code row can
    // be used.
    b.busy = false;
    b.frames(1);
    EXPECT_TRUE(std::get<account::ProfileForm>(b.dialog).code_sent);
    EXPECT_NE(b.find("Send again"), nullptr);
    // The first code has five characters but only three after trimming, below the four that are
    // needed.
    for (auto const& [code, on] : {std::pair{" 123 ", false}, {"1234", true}}) {
      std::get<account::ProfileForm>(b.dialog).email_code = code;
      b.frames(1);
      EXPECT_EQ(b.enabled("bind-email"), on) << code;
    }
    // Relies on the loop having left "1234" in the form.
    b.click("bind-email");
    auto const& bind = last_task<a::BindEmail>(b);
    EXPECT_EQ(bind.email, "ann@example.com");
    EXPECT_EQ(bind.code, "1234");
  }
  // Password: 10 characters, not bytes; the current one when the account has one.
  struct Case {
    bool has_password;
    std::string current, fresh;
    bool enabled;
  };
  // Nine digits are too few and ten are enough, as are ten Chinese characters. An account with a
  // password also needs the current one. Neither field is trimmed: the space before "1234567890"
  // and those around "old" are sent along.
  for (auto const& c : {Case{false, "", "123456789", false}, Case{false, "", "1234567890", true},
                        Case{false, "", "一二三四五六七八九十", true}, Case{true, "", "1234567890", false},
                        Case{true, " old ", " 1234567890", true}}) {
    DialogBench b({});
    b.me = account_with(c.has_password, "ann@example.com");
    b.dialog = account::ProfileForm{"Ann", "", "", c.current, c.fresh, std::nullopt, false};
    b.frames(2);
    EXPECT_EQ(b.find("##current-password") != nullptr, c.has_password);
    EXPECT_EQ(b.enabled("save-password"), c.enabled) << c.fresh;
    if (!c.enabled) continue;
    b.click("save-password");
    auto const& sp = last_task<a::SetPassword>(b);
    EXPECT_EQ(sp.new_password, c.fresh);
    // For an account without a password the current one is sent as absent, even though the form
    // holds an empty string.
    EXPECT_EQ(sp.current_password, c.has_password ? std::optional<std::string>(c.current) : std::nullopt);
  }
}

TEST(DialogPanels, ProfileConfirmationHidesWhileAnErrorOrActionShows) {
  struct Case {
    bool error, busy, shown;
  };
  for (auto c : {Case{false, false, true}, Case{true, false, false}, Case{false, true, false}}) {
    DialogBench b({});
    b.me = account_with(true, "ann@example.com");
    // The "email" value selects which confirmation is shown, here "E-mail bound".
    b.dialog = account::ProfileForm{"Ann", "", "", "", "", "email", false};
    b.has_error = c.error;
    b.busy = c.busy;
    b.frames(2);
    EXPECT_EQ(b.find("E-mail bound") != nullptr, c.shown);
  }
}

TEST(DialogPanels, AccountViewControls) {
  struct Case {
    char const* name;
    std::string kind;
    bool running, busy;
    bool sign_out, sign_out_on, sign_in, delete_on, remove;
  };
  // While connected or busy, a member still sees the sign-out button, but dimmed, and cannot
  // delete the account. A guest gets sign-in in place of sign-out and may delete.
  for (auto const& c : {Case{"member", "member", false, false, true, true, false, true, true},
                        Case{"connected", "member", true, false, true, false, false, false, true},
                        Case{"busy", "member", false, true, true, false, false, false, true},
                        Case{"guest", "guest", false, false, false, false, true, true, false}}) {
    DialogBench b({});
    auto me = account_with(true, "ann@example.com", c.kind);
    me.devices = {{"dev-1", "This PC", "Windows", true}, {"dev-2", "Phone", "Android", false}};
    b.me = me;
    b.dialog = account::AccountDialog{};
    b.connection_running = c.running;
    b.busy = c.busy;
    b.frames(3);
    EXPECT_EQ(b.find("sign-out") != nullptr, c.sign_out) << c.name;
    // A guest has no sign-out item, and enabled() would throw for it.
    if (c.sign_out) {
      EXPECT_EQ(b.enabled("sign-out"), c.sign_out_on) << c.name;
    }
    EXPECT_EQ(b.find("sign-in") != nullptr, c.sign_in) << c.name;
    EXPECT_EQ(b.enabled("delete-account"), c.delete_on) << c.name;
    EXPECT_TRUE(b.enabled("edit-profile") && b.enabled("close")) << c.name;
    // One Remove: this device has the pill instead.
    auto const removes = std::count_if(b.items().begin(), b.items().end(), [](auto const& i) { return i.id == "remove"; });
    EXPECT_EQ(removes, c.remove ? 1 : 0) << c.name;
  }
}

TEST(DialogPanels, AccountViewActions) {
  // The display and the height given to the dialog are both raised, so that the controls clicked
  // below have room; a click goes to a screen position and would miss a control scrolled out of
  // view.
  DialogBench b({.height = 1100});
  b.inner_height = 1100;
  auto me = account_with(true, "ann@example.com");
  me.devices = {{"dev-1", "This PC", "Windows", true}, {"dev-2", "Phone", "Android", false}};
  me.purchase_url = "https://shop.example/buy";
  me.daily_free = records::DailyFree{30, true, std::nullopt};
  b.me = me;
  b.dialog = account::AccountDialog{};
  b.frames(3);
  EXPECT_NE(b.find("Claim 30 free minutes today, redeem a code, or buy a plan."), nullptr);
  b.click("remove");
  EXPECT_EQ(last_task<a::RemoveDevice>(b).device_id, "dev-2");
  // Removing a device turned busy on, and no task runs here that would turn it off again.
  b.busy = false;
  b.click("buy");
  EXPECT_EQ(b.urls, std::vector<std::string>{"https://shop.example/buy"});
  EXPECT_EQ(b.watches, 1);
  b.click("claim");
  EXPECT_EQ(b.claims, 1);
  b.click("copy-id");
  // The copy goes through the context's set_clipboard callback into the bench, so ImGui's own
  // clipboard plays no part.
  EXPECT_EQ(b.clipboard_copy, "u-42");
  b.frames(1);
  EXPECT_NE(b.find("Copied"), nullptr);
  b.frames(100);  // 1.6 s later at 60 frames a second
  // Texts are matched whole, so "Copied" would not satisfy this.
  EXPECT_NE(b.find("Copy"), nullptr);
  b.click("delete-account");
  ASSERT_TRUE(std::holds_alternative<account::DeleteAccountForm>(b.dialog));
  EXPECT_FALSE(std::get<account::DeleteAccountForm>(b.dialog).use_code) << "an account with a password";
}

TEST(DialogPanels, PlanCardButtons) {
  struct Case {
    char const* name;
    bool plan, url, claimable;
    // In the order in which they are drawn. A purchase page gives "buy" without a plan and "renew"
    // with one; without a page neither appears. Redeem is offered in each case.
    std::vector<std::string> buttons;
  };
  for (auto const& c : std::vector<Case>{{"guest, nothing", false, true, true, {"claim", "buy", "redeem"}},
                                         {"plan and page", true, true, true, {"renew", "redeem"}},
                                         {"plan, no page", true, false, true, {"claim", "redeem"}},
                                         {"no page", false, false, false, {"redeem"}}}) {
    DialogBench b({});
    auto me = account_with(false, std::nullopt);
    if (c.plan) {
      me.entitlement.emplace();
      me.entitlement->plan = "Pro";
    }
    if (c.url) me.purchase_url = "https://shop.example/buy";
    // Zero minutes on purpose: the claimable flag alone decides whether the claim button appears.
    me.daily_free = records::DailyFree{0, c.claimable, std::nullopt};
    b.me = me;
    b.dialog = account::AccountDialog{};
    b.frames(2);
    std::vector<std::string> got;
    // Walking the items and not the ids keeps the drawing order, so the comparison checks order as
    // well as presence.
    for (auto const& i : b.items())
      for (char const* id : {"claim", "buy", "renew", "redeem"})
        if (i.id == id) got.push_back(id);
    EXPECT_EQ(got, c.buttons) << c.name;
  }
}

TEST(DialogPanels, KeyboardTabWalksFieldsAndEnterSubmits) {
  DialogBench b({});
  b.dialog = account::SignInForm{};
  b.frames(2);
  b.focus_field("##email");
  b.type("ann@example.com");
  // No click reaches the password field: Tab alone has to move the focus there, and Enter inside
  // it has to act like the primary button.
  b.press(ImGuiKey_Tab);
  b.type("hunter22");
  b.press(ImGuiKey_Enter);
  auto const& s = last_task<a::SignIn>(b);
  EXPECT_EQ(s.email, "ann@example.com");
  EXPECT_EQ(std::get<PasswordSecret>(s.secret).password, "hunter22");
}

TEST(DialogPanels, TheDeleteConfirmationIsReachedAndTickedByKeyboard) {
  DialogBench b({});
  // A guest needs no password or code, so the delete button depends on the tick alone.
  b.me = account_with(false, std::nullopt, "guest");
  b.dialog = account::DeleteAccountForm{};
  b.frames(2);
  ASSERT_NE(b.find("delete-confirm"), nullptr);
  EXPECT_FALSE(b.enabled("delete"));
  // Tab walks the dialog's focus chain until the box holds the focus.
  bool reached = false;
  for (int i = 0; i < 6 && !reached; ++i) {
    b.press(ImGuiKey_Tab);
    // The item is looked up again after each press because the frames have rebuilt the list.
    reached = b.find("delete-confirm")->focused;
  }
  ASSERT_TRUE(reached);
  b.press(ImGuiKey_Space);
  // One more frame lets the delete button be drawn from the changed form before its flag is read.
  b.frames(1);
  EXPECT_TRUE(std::get<account::DeleteAccountForm>(b.dialog).confirmed);
  EXPECT_TRUE(b.enabled("delete"));
  b.press(ImGuiKey_Space);
  b.frames(1);
  EXPECT_FALSE(std::get<account::DeleteAccountForm>(b.dialog).confirmed);
}

TEST(DialogPanels, PasteWorksAndAPasswordCannotBeCopiedOut) {
  DialogBench b({});
  b.dialog = account::SignInForm{};
  b.frames(2);
  // The clipboard belongs to the ImGui context, so the bench has to exist before this call.
  ImGui::SetClipboardText("pasted@example.com");
  b.focus_field("##email");
  b.press(ImGuiKey_V, true);
  EXPECT_EQ(std::get<account::SignInForm>(b.dialog).email, "pasted@example.com");
  b.focus_field("##password");
  b.type("secret");
  // A marker: if copy or cut let the password out, it would replace this text.
  ImGui::SetClipboardText("before");
  b.press(ImGuiKey_A, true);
  b.press(ImGuiKey_C, true);
  b.press(ImGuiKey_X, true);
  EXPECT_STREQ(ImGui::GetClipboardText(), "before");
  // Cut must not delete the text either, as it would be lost without having reached the clipboard.
  EXPECT_EQ(std::get<account::SignInForm>(b.dialog).password, "secret");
  ImGui::SetClipboardText("more");
  // The selection made by Ctrl+A still stands, so the result is "more" and not "secretmore".
  b.press(ImGuiKey_V, true);
  EXPECT_EQ(std::get<account::SignInForm>(b.dialog).password, "more") << "select-all, then paste replaces";
}

}  // namespace
}  // namespace qel::gui::test

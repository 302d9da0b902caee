// The account dialog host: what each action does to the dialog, the busy
// flag and the error, and the host's frame (dialog moved out and back,
// backdrop and Escape ignored, panels without an account closing).

#include <gtest/gtest.h>

#include "dialog_bench.hpp"

namespace qel::gui::test {
namespace {

namespace a = account::action;

// An account with a password and an e-mail. The nickname "Ann" is what a freshly opened profile
// form is expected to show.
records::Me member() {
  records::Me me;
  me.user.id = "u-1";
  me.user.kind = "member";
  me.user.email = "ann@example.com";
  me.nickname = "Ann";
  me.has_password = true;
  return me;
}

TEST(DialogHost, EachActionOnDialogBusyFlagAndEffects) {
  struct Case {
    char const* name;
    account::DialogAction action;
    bool busy;
    // Position in account::Dialog: 0 is no dialog, 3 the redeem form and 5 the account dialog that
    // each case starts from, so 5 means the action left it in place.
    std::size_t dialog_index;  // after the action
    int tasks, urls, watches, claims;
  };
  std::vector<Case> cases;
  cases.push_back({"close", a::Close{}, false, 0, 0, 0, 0, 0});
  cases.push_back({"open", a::Open{account::RedeemForm{}}, false, 3, 0, 0, 0, 0});
  // One action, two effects: the page is opened and the watch for a plan change begins, without a
  // task and without turning busy on.
  cases.push_back({"purchase", a::OpenPurchase{"https://shop.example/buy"}, false, 5, 0, 1, 1, 0});
  // The claim has an effect of its own, so it counts under claims and not under tasks, and the
  // dialog is not marked busy.
  cases.push_back({"claim", a::ClaimDaily{}, false, 5, 0, 0, 0, 1});
  cases.push_back({"send code", a::SendCode{"a@b"}, true, 5, 1, 0, 0, 0});
  cases.push_back({"sign out", a::SignOut{}, true, 5, 1, 0, 0, 0});
  cases.push_back({"remove", a::RemoveDevice{"dev-2"}, true, 5, 1, 0, 0, 0});
  cases.push_back({"delete", a::DeleteAccount{std::nullopt, "1234"}, true, 5, 1, 0, 0, 0});
  for (auto& c : cases) {
    account::Dialog dialog = account::AccountDialog{};
    // Starts at the opposite of the expected value, so an action that forgets to write the flag
    // fails its case.
    bool busy = !c.busy;
    int clears = 0, urls = 0, watches = 0, claims = 0;
    std::vector<account::DialogAction> tasks;
    // The callbacks are matched by position: open URL, watch, claim, start task. Reordering the
    // members of DialogEffects would shift these silently where the signatures agree, as for watch
    // and claim.
    screens::DialogEffects fx{[&](std::string const&) { ++urls; }, [&] { ++watches; }, [&] { ++claims; },
                              [&](account::DialogAction&& x) { tasks.push_back(std::move(x)); }};
    screens::carry_out(c.action, dialog, busy, [&] { ++clears; }, fx);
    EXPECT_EQ(busy, c.busy) << c.name;
    EXPECT_EQ(dialog.index(), c.dialog_index) << c.name;
    EXPECT_EQ(clears, 1) << c.name << ": every action clears the error";
    EXPECT_EQ(int(tasks.size()), c.tasks) << c.name;
    EXPECT_EQ(urls, c.urls) << c.name;
    EXPECT_EQ(watches, c.watches) << c.name;
    EXPECT_EQ(claims, c.claims) << c.name;
  }
}

// Only start_task is filled in, since a password change needs no other effect. The missing current
// password has to arrive as absent, not as an empty string.
TEST(DialogHost, TaskActionsCarryTheirPayloadOver) {
  account::Dialog dialog = account::SignInForm{};
  bool busy = false;
  std::vector<account::DialogAction> tasks;
  screens::DialogEffects fx;
  fx.start_task = [&](account::DialogAction&& x) { tasks.push_back(std::move(x)); };
  screens::carry_out(a::SetPassword{"0123456789", std::nullopt}, dialog, busy, {}, fx);
  ASSERT_EQ(tasks.size(), 1u);
  auto const& sp = std::get<a::SetPassword>(tasks[0]);
  EXPECT_EQ(sp.new_password, "0123456789");
  EXPECT_FALSE(sp.current_password);
  EXPECT_TRUE(std::holds_alternative<account::SignInForm>(dialog)) << "a task leaves the dialog open";
}

TEST(DialogHost, NoDialogDrawsNothingAndTypedTextStays) {
  DialogBench b({});
  b.frames(2);
  EXPECT_TRUE(b.items().empty());
  EXPECT_TRUE(std::holds_alternative<account::NoDialog>(b.dialog));
  EXPECT_EQ(b.error_clears, 0);

  b.dialog = account::SignInForm{};
  b.frames(2);
  b.focus_field("##email");
  b.type("ann@example.com");
  // Further frames without input show that the typed text survives the host handling the dialog on
  // each frame.
  b.frames(3);
  EXPECT_EQ(std::get<account::SignInForm>(b.dialog).email, "ann@example.com");
  EXPECT_EQ(b.error_clears, 0) << "typing is no action";
}

TEST(DialogHost, EscapeAndBackdropClicksLeaveTheDialogOpen) {
  DialogBench b({});
  b.dialog = account::RedeemForm{"CODE-1"};
  b.frames(2);
  b.press(ImGuiKey_Escape);
  // Both points lie 5 pixels in from opposite corners of the 960 by 680 headless display, away
  // from the dialog in the middle.
  b.click_at({5, 5});
  b.click_at({955, 675});
  ASSERT_TRUE(std::holds_alternative<account::RedeemForm>(b.dialog));
  // Checking the code as well as the type catches a dialog that was closed and opened again empty.
  EXPECT_EQ(std::get<account::RedeemForm>(b.dialog).code, "CODE-1");
  EXPECT_EQ(b.error_clears, 0);
}

TEST(DialogHost, WithoutAnAccountTheAccountViewsCloseThemselves) {
  struct Case {
    account::Dialog dialog;
    bool stays;
  };
  std::vector<Case> cases;
  cases.push_back({account::AccountDialog{}, false});
  cases.push_back({account::ProfileForm{}, false});
  cases.push_back({account::DeleteAccountForm{}, false});
  cases.push_back({account::SignInForm{}, true});
  cases.push_back({account::RedeemForm{}, true});
  for (auto& c : cases) {
    // The bench's me stays unset, so the host sees a null account. A single frame has to be enough
    // to close the view.
    DialogBench b({});
    auto const kind = c.dialog.index();
    b.dialog = std::move(c.dialog);
    b.frames(1);
    // Index 0 is NoDialog; a form that needs no account must keep the index it had.
    EXPECT_EQ(b.dialog.index(), c.stays ? kind : 0u) << kind;
  }
}

TEST(DialogHost, OpenReplacesTheDialogAndDropsItsForm) {
  DialogBench b({});
  b.me = member();
  b.dialog = account::ProfileForm{"Typed", "", "", "", "", std::nullopt, false};
  // The bench counts the clears but does not reset has_error itself, so the flag stays on through
  // the whole test.
  b.has_error = true;
  b.frames(2);
  b.click("back");
  b.frames(1);
  EXPECT_TRUE(std::holds_alternative<account::AccountDialog>(b.dialog));
  EXPECT_EQ(b.error_clears, 1);
  // This second opening is the point of the test: the form that held "Typed" went away with
  // "back", so the nickname has to come from the account again.
  b.click("edit-profile");
  ASSERT_TRUE(std::holds_alternative<account::ProfileForm>(b.dialog));
  EXPECT_EQ(std::get<account::ProfileForm>(b.dialog).nickname, "Ann") << "a new form from the account, not the old one";
}

}  // namespace
}  // namespace qel::gui::test

#include "qel-gui/account/starters.hpp"
#include "qel-gui/screens/dialog_show.hpp"

namespace qel::gui::test {
namespace {

// Records the tasks the host starts without running them.
class NamingRuntime : public account::AccountRuntime {
 public:
  std::vector<std::string> names;
  // The coroutine is dropped unrun: an asio awaitable does not start until something awaits or
  // spawns it. The name is copied because the view may not outlive the call.
  void spawn(std::string_view task, boost::asio::awaitable<void>) override { names.emplace_back(task); }
  // A starter that asks for the pool while it is being started fails the test here.
  core::WorkerPool& blocking() override { throw std::logic_error("no pool"); }
};

TEST(DialogHost, EachTaskActionStartsItsOwnTask) {
  account::AccountState acc;
  // The test keeps its own pointer to read the names after the account state has been given the
  // runtime.
  auto rt = std::make_shared<NamingRuntime>();
  acc.runtime = rt;
  struct Case {
    account::DialogAction action;
    char const* task;
  };
  std::vector<Case> cases;
  cases.push_back({a::SendCode{"a@b"}, "send code"});
  cases.push_back({a::SignIn{"a@b", PasswordSecret{"pw"}}, "sign in"});
  cases.push_back({a::Redeem{"C"}, "redeem"});
  cases.push_back({a::SaveNickname{"N"}, "save nickname"});
  cases.push_back({a::BindEmail{"a@b", "1234"}, "bind e-mail"});
  cases.push_back({a::SetPassword{"0123456789", std::nullopt}, "set password"});
  cases.push_back({a::RemoveDevice{"d"}, "remove device"});
  cases.push_back({a::SignOut{}, "sign out"});
  cases.push_back({a::DeleteAccount{"pw", std::nullopt}, "delete account"});
  for (auto& c : cases) {
    rt->names.clear();
    screens::start_dialog_task(acc, std::move(c.action));
    // Comparing the whole list catches a wrong name, no task and a second task alike.
    EXPECT_EQ(rt->names, std::vector<std::string>{c.task});
  }
  // Actions the host carries out itself start no task.
  rt->names.clear();
  screens::start_dialog_task(acc, a::Close{});
  screens::start_dialog_task(acc, a::ClaimDaily{});
  EXPECT_TRUE(rt->names.empty());
}

}  // namespace
}  // namespace qel::gui::test

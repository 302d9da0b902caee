// Every account dialog in each of its modes, drawn in a real window in the
// three languages and both themes: saved as PNG, the frame's fill probed,
// and every text, button and field checked to fit inside the dialog.

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <imgui_internal.h>
#include <gtest/gtest.h>

#include <string_view>

#include "dialog_bench.hpp"
#include "harness/harness.hpp"
#include "qel-gui/kit/items.hpp"
#include "qel-gui/kit/modal.hpp"
#include "qel-gui/kit/theme.hpp"
#include "qel-gui/kit/widgets.hpp"

namespace qel::gui::test {
namespace {

// Builds the account record that both the bench and the full app draw in these tests. The kind
// decides the nickname, while password and email are separate switches because the delete dialog's
// modes differ in them. Two devices are listed and device_id names the first, dev-1; a test that
// wants a record naming none clears device_id afterwards.
records::Me sample(std::string kind, bool password, bool email) {
  records::Me me;
  me.user.id = "7f3c9a12-0b4e";
  me.user.kind = std::move(kind);
  if (email) me.user.email = "ann@example.com";
  me.user.phone = std::nullopt;
  me.user.created_at = 1'700'000'000;
  // Reads the stored kind, because the parameter was moved from above and its contents are
  // unspecified by now.
  me.nickname = me.user.kind == "guest" ? "" : "Ann";
  me.has_password = password;
  me.device_id = "dev-1";
  me.devices = {{"dev-1", "Desk PC", "Windows", true}, {"dev-2", "Pixel", "Android", false}};
  me.purchase_url = "https://shop.example/buy";
  me.daily_free = records::DailyFree{30, true, std::nullopt};
  return me;
}

struct Mode {
  char const* name;
  std::optional<records::Me> me;
  account::Dialog dialog;
};

// Builds the rows afresh on each call, so what a test does to one row cannot reach the next
// language or theme. A row without a record stands for a dialog opened with no account known. The
// name goes into the picture's tag, so two rows with the same name could not be told apart.
std::vector<Mode> modes() {
  std::vector<Mode> m;
  m.push_back({"sign-in-password", std::nullopt, account::SignInForm{}});
  m.push_back({"sign-in-code", sample("guest", false, false),
               account::SignInForm{"ann@example.com", "", "", "", true, true}});
  m.push_back({"account-guest", sample("guest", false, false), account::AccountDialog{}});
  auto member = sample("member", true, true);
  member.entitlement.emplace();
  member.entitlement->plan = "Pro";
  member.entitlement->max_devices = 5;
  // Twenty days after created_at: 1'700'000'000 + 1'728'000 = 1'701'728'000.
  member.entitlement->expires_at = 1'700'000'000 + 20 * 86'400;
  member.entitlement->traffic_left = 40'000'000'000;
  member.entitlement->traffic_total = 100'000'000'000;
  m.push_back({"account-member", member, account::AccountDialog{}});
  auto full = sample("member", true, true);
  // Both devices stay in the list, but the record no longer says which of them is this one.
  full.device_id.reset();
  m.push_back({"account-no-device-id", full, account::AccountDialog{}});
  m.push_back({"profile", sample("member", true, true),
               account::ProfileForm{"Ann", "new@example.com", "", "", "", std::nullopt, true}});
  m.push_back({"delete-guest", sample("guest", false, false), account::DeleteAccountForm{}});
  m.push_back({"delete-password", sample("member", true, true), account::DeleteAccountForm{"", "", false, false, true}});
  // The e-mail is there as in the row above, but has_password is false, so only the record's
  // missing password and the form's flags set the two apart.
  m.push_back({"delete-code", sample("member", false, true), account::DeleteAccountForm{"", "", true, true, false}});
  m.push_back({"redeem", std::nullopt, account::RedeemForm{}});
  return m;
}

TEST(DialogScreens, EveryDialogInThreeLanguagesAndTwoThemes) {
  NEED_DISPLAY();
  // Indexed by int(lang), so the order must match the enumerators' values 0, 1 and 2; a language
  // put in between would mislabel the pictures.
  static char const* langs[] = {"en", "zh-Hans", "zh-Hant"};
  for (auto lang : {kit::Language::en, kit::Language::zh_hans, kit::Language::zh_hant}) {
    for (bool light : {false, true}) {
      // One bench serves all ten modes of a language and theme, which makes 3 x 2 x 10 = 60
      // pictures in a full run.
      DialogBench b({.language = lang, .light = light, .window = true});
      for (auto& m : modes()) {
        std::string const tag = std::string(m.name) + "-" + langs[int(lang)] + (light ? "-light" : "-dark");
        // Record and dialog are replaced together, since the bench is shared and would otherwise
        // show this row's dialog with the previous row's account.
        b.me = m.me;
        b.dialog = m.dialog;
        b.inner_height = 680;
        b.frames(5);
        b.save("dialog-" + tag);
        // Equal variant indexes mean the same kind of dialog is still open after the five frames.
        // The probes below would measure something else if it had closed, so a mismatch ends the
        // test.
        ASSERT_EQ(b.dialog.index(), m.dialog.index()) << tag << ": the dialog stays open while drawn";
        auto const px = b.pixels();
        ImRect const r = b.modal();
        ASSERT_GT(r.GetWidth(), 300) << tag;
        // The frame's fill just under its top edge, away from the corners.
        auto const fill = light ? window::Pixels::Rgba{255, 255, 255, 255} : window::Pixels::Rgba{20, 20, 27, 255};
        // The fill probe is 80 pixels wide around this middle and ends 12 pixels under the top
        // edge, above the heading, whose probe starts at 22.
        int const cx = int((r.Min.x + r.Max.x) / 2);
        EXPECT_GT(share_near(px, cx - 40, int(r.Min.y) + 4, cx + 40, int(r.Min.y) + 12, fill, 3), 0.95) << tag;
        // Beside the dialog the window is dimmed, not the dialog's fill.
        EXPECT_LT(share_near(px, 2, 2, 40, 40, fill, 3), 0.05) << tag;
        // The heading is drawn in the text colour.
        auto const text = kit::text_color();
        // Letters cover little of their box, so a small share is enough: 178 x 20 is 3,560 pixels,
        // and about 36 in the text colour pass. The wide tolerance of 80 leaves room for blended
        // glyph edges.
        EXPECT_GT(share_near(px, int(r.Min.x) + 22, int(r.Min.y) + 22, int(r.Min.x) + 200, int(r.Min.y) + 42,
                             {text.r, text.g, text.b, 255}, 80),
                  0.01)
            << tag;
        // Everything the panel drew fits inside the dialog's inner width.
        for (auto const& item : b.items()) {
          // Only left and right are judged. In a dialog from x = 300 to 700, an item may reach
          // from 321 to 679.
          EXPECT_GE(item.min.x, r.Min.x + 21) << tag << ": " << item.text;
          EXPECT_LE(item.max.x, r.Max.x - 21) << tag << ": " << item.text;
        }
      }
    }
  }
}

TEST(DialogScreens, TypedAndSubmittedWithTheKeyboardInAWindow) {
  NEED_DISPLAY();
  DialogBench b({.language = kit::Language::zh_hans, .window = true});
  b.dialog = account::RedeemForm{};
  b.frames(4);
  b.focus_field("##redeem-code");
  b.type("  GIFT-2026 ");
  b.press(ImGuiKey_Enter);
  // Ends the test before tasks[0] is read if Enter submitted nothing.
  ASSERT_EQ(b.tasks.size(), 1u);
  // The two spaces in front and the one behind were typed into the field but must not reach the
  // submitted code.
  EXPECT_EQ(std::get<account::action::Redeem>(b.tasks[0]).code, "GIFT-2026");
  // Paste goes through the window's own clipboard.
  b.busy = false;
  ImGui::SetClipboardText("PASTED-1");
  b.focus_field("##redeem-code");
  // Selecting everything first makes the paste replace the code typed earlier instead of joining
  // it.
  b.press(ImGuiKey_A, true);
  b.press(ImGuiKey_V, true);
  b.frames(1);
  EXPECT_EQ(std::get<account::RedeemForm>(b.dialog).code, "PASTED-1");
}

TEST(DialogScreens, TheAppDrawsTheOpenDialogOverItsScreens) {
  NEED_DISPLAY();
  Harness h({});
  auto& app = h.app();
  app.account.emplace();
  app.account->me = sample("guest", false, false);
  app.account->dialog = account::AccountDialog{};
  app.account->dialog = account::RedeemForm{};
  app.account->dialog_error = records::ControlError{records::ControlError::Refused{404, "invalid_code", "", {}}};
  app.account->dialog_busy = true;
  auto px = h.run(4);
  h.save("dialog-in-app-redeem-error");
  {
    // The redeem wording of the error, in the error colour, under the form.
    ImRect const r = kit::last_modal_rect();
    int reddish = 0;
    for (int y = int(r.Min.y); y < int(r.Max.y); ++y)
      for (int x = int(r.Min.x); x < int(r.Max.x); ++x) {
        auto const p = px.at(x, y);
        // The comparison adds 0 or 1. A pixel of 220, 80, 90 counts, as 220 > 130 and 220 > 120;
        // white or grey does not, because its channels are equal.
        reddish += p.r > p.g + 50 && p.r > p.b + 30;
      }
    EXPECT_GT(reddish, 40);
  }
  app.account->dialog = account::AccountDialog{};
  app.account->dialog_busy = false;
  h.run(4);
  h.save("dialog-in-app-account");
  // Asked for again, because the rectangle taken above belongs to the redeem form.
  ImRect const r = kit::last_modal_rect();
  EXPECT_NEAR((r.Min.x + r.Max.x) / 2, 480, 1) << "centred over the window";
  EXPECT_GT(r.GetHeight(), 400) << "the account dialog";
  // Escape and a click beside the dialog leave it open.
  app.account->dialog = account::SignInForm{};
  // The sign-in form has to be on screen before the key and the click arrive, or they would test
  // nothing.
  h.run(3);
  h.key(GLFW_KEY_ESCAPE);
  h.click(5, 600);
  h.run(2);
  EXPECT_TRUE(std::holds_alternative<account::SignInForm>(app.account->dialog));
}

// The account dialog's scroll area as the toolkit keeps it.
ImGuiWindow* account_scroll() {
  // ImGui keeps a window's record after it stops being drawn, so the Active test is what tells an
  // open dialog from a closed one. The name is searched for a part, because a child window's full
  // name also holds its parent's name and an id.
  for (ImGuiWindow* w : GImGui->Windows)
    if (w->Active && std::string_view(w->Name).find("account-scroll") != std::string_view::npos) return w;
  // Null when no such window is active, so callers assert the result before reading from it.
  return nullptr;
}

// Clicks the middle of a drawn item, then moves the pointer off it and runs two frames so that the
// effect is in place on return. A failed assertion in here leaves this helper but not the calling
// test, which is why callers check the outcome themselves.
void click_item(Harness& h, char const* id) {
  auto const item = kit::find_item(id);
  ASSERT_TRUE(item) << id;
  h.click((item->min.x + item->max.x) / 2, (item->min.y + item->max.y) / 2);
  h.mouse_to(2, 670);
  h.run(2);
}

TEST(DialogScreens, TheAccountDialogOpensAtItsTopAgain) {
  NEED_DISPLAY();
  Harness h({});
  auto& app = h.app();
  app.account.emplace();
  auto me = sample("member", true, true);
  // Adds dev-3 to dev-15, which makes 15 devices with the two from sample().
  for (int i = 3; i < 16; ++i) me.devices.push_back({"dev-" + std::to_string(i), "Laptop " + std::to_string(i), "Linux", false});
  app.account->me = me;
  h.run(2);
  // Opened from the home card's plan line, scrolled down with the wheel.
  click_item(h, "home-plan-line");
  ASSERT_TRUE(std::holds_alternative<account::AccountDialog>(app.account->dialog));
  ASSERT_TRUE(account_scroll());
  ASSERT_GT(account_scroll()->ScrollMax.y, 100) << "enough devices to scroll";
  ImRect const r = kit::last_modal_rect();
  // ImGui sends the wheel to the window under the pointer, so the pointer must be over the list
  // first.
  h.mouse_to((r.Min.x + r.Max.x) / 2, (r.Min.y + r.Max.y) / 2);
  // Negative offsets scroll down. Each step gets its own frame, because queued wheel input is
  // taken in when a frame begins.
  for (int i = 0; i < 6; ++i) {
    ImGui_ImplGlfw_ScrollCallback(h.runner().native(), 0, -3);
    h.run(1);
  }
  ASSERT_GT(account_scroll()->Scroll.y, 100);
  // Closed, and opened again: the first frame shows its top.
  click_item(h, "close");
  ASSERT_TRUE(std::holds_alternative<account::NoDialog>(app.account->dialog));
  click_item(h, "home-plan-line");
  h.save("account-dialog-reopened");
  ASSERT_TRUE(account_scroll());
  // ImGui remembers a window's scroll position between appearances, so 0 here means that opening
  // the dialog resets it.
  EXPECT_EQ(account_scroll()->Scroll.y, 0);
}

}  // namespace
}  // namespace qel::gui::test

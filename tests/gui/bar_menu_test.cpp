// The top bar's account controls and the side menu under Xvfb.

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <fstream>
#include <cstdlib>
#include <map>

#include "harness/harness.hpp"
#include "window_service.hpp"
#include "qel-gui/kit/items.hpp"
#include "qel-gui/kit/theme.hpp"
#include "qel-gui/screens/account_bar.hpp"
#include "qel-gui/connection/telemetry.hpp"

namespace qel::gui::test {
namespace {

using window::Pixels;

char const* const kLanguages[] = {"en", "zh-Hans", "zh-Hant"};

bool shown(std::string_view id) { return kit::find_item(id).has_value(); }

void click_item(Harness& h, std::string_view id) {
  h.run(1);
  auto r = kit::find_item(id);
  ASSERT_TRUE(r) << id;
  h.click((r->min.x + r->max.x) / 2, (r->min.y + r->max.y) / 2);
}

void open_menu(Harness& h) {
  h.run(1);
  click_item(h, "menu-button");
  h.run(1);
}

// Keyboard only: Tab until the menu button holds the focus, Enter opens.
// (A frame without keys after each press: a frame's record shows the focus
// it was drawn with.)
void open_menu_by_keyboard(Harness& h) {
  bool on_button = false;
  for (int i = 0; i < 10 && !on_button; ++i) {
    h.key(GLFW_KEY_TAB);
    h.run(2);
    on_button = kit::find_item("menu-button")->focused;
  }
  ASSERT_TRUE(on_button);
  h.key(GLFW_KEY_ENTER);
  h.run(2);
  ASSERT_TRUE(shown("menu-item-1"));
}

std::vector<std::string> menu_rows() {
  std::vector<std::string> out;
  for (auto const& i : kit::recorded_items())
    if (i.id.starts_with("menu-item-") || i.id == "menu-header") out.push_back(i.id);
  return out;
}

records::Me signed_in(std::optional<std::string> email) {
  records::Me me;
  me.user.id = "u1";
  me.user.email = std::move(email);
  me.device_id = "d1";
  return me;
}

// An account model whose telemetry queue the test reads.
account::AccountState& with_account(Harness& h) {
  auto& a = h.app().account.emplace();
  a.state_folder = h.state_folder();
  a.telemetry = std::make_shared<Telemetry>(ClientInfo{});
  return a;
}

std::vector<std::string> clicks(account::AccountState const& a) {
  std::vector<std::string> out;
  for (auto const& e : a.telemetry->events())
    if (e.name == "click") out.push_back(e.props.value("name", ""));
  return out;
}

TEST(BarMenu, WithoutAccountOnlyTheMenuAndFourRows) {
  NEED_DISPLAY();
  for (bool light : {false, true}) {
    for (auto lang : {kit::Language::en, kit::Language::zh_hans, kit::Language::zh_hant}) {
      Harness h({.language = lang, .prepare_state = [light](auto const& dir) {
                   std::ofstream(dir / "theme.txt") << (light ? "light" : "dark");
                 }});
      open_menu(h);
      auto px = h.run(1);
      h.save(std::string("bar-menu-") + (light ? "light-" : "dark-") + kLanguages[int(lang)]);
      EXPECT_EQ(menu_rows(), (std::vector<std::string>{"menu-item-1", "menu-item-2", "menu-item-3", "menu-item-6"}));
      EXPECT_FALSE(shown("daily-button") || shown("plan-badge") || shown("update-button"));
      // The popup sits under the button, inside the window, at its full width.
      auto const quit = *kit::find_item("menu-item-6");
      EXPECT_EQ(quit.max.x - quit.min.x, screens::menu_width);
      EXPECT_LE(quit.max.x, 960);
      // Hovering a row paints its backdrop.
      h.mouse_to(quit.min.x + 150, (quit.min.y + quit.max.y) / 2);
      px = h.run(2);
      auto const hover = px.at(int(quit.min.x + 150), int(quit.min.y + 3));
      auto const outside = px.at(int(quit.min.x + 2), int(quit.min.y + 3));
      EXPECT_NE(hover, outside);
    }
  }
}

TEST(BarMenu, ChoicesWithoutAccount) {
  NEED_DISPLAY();
  Harness h({});
  open_menu(h);
  // Plans opens the page without an account model (no load to start).
  click_item(h, "menu-item-1");
  EXPECT_TRUE(h.app().settings_open);
  EXPECT_EQ(h.app().shown_settings_page, app::SettingsPage::Plans);
  h.run(1);
  EXPECT_FALSE(shown("menu-item-2")) << "a choice closes the menu";
  h.app().settings_open = false;
  open_menu(h);
  click_item(h, "menu-item-3");
  EXPECT_TRUE(h.app().log_open);
  h.app().log_open = false;
  // The button toggles the menu; Escape closes it.
  open_menu(h);
  ASSERT_TRUE(shown("menu-item-6"));
  click_item(h, "menu-button");
  h.run(1);
  EXPECT_FALSE(shown("menu-item-6"));
  open_menu(h);
  h.key(GLFW_KEY_ESCAPE);
  h.run(2);
  EXPECT_FALSE(shown("menu-item-6"));
  // Keyboard: Tab reaches the button, Enter opens, Tab and Enter choose.
  open_menu_by_keyboard(h);
  h.key(GLFW_KEY_TAB);
  h.run(1);
  h.key(GLFW_KEY_TAB);
  h.run(1);
  h.key(GLFW_KEY_ENTER);
  h.run(2);
  EXPECT_TRUE(h.app().settings_open);
  EXPECT_EQ(h.app().shown_settings_page, app::SettingsPage::Home);
  // Quit sends the window its close command.
  h.app().settings_open = false;
  open_menu(h);
  click_item(h, "menu-item-6");
  h.run(2);
  EXPECT_TRUE(h.runner().closed());
}

// A row's fill at its left end, under the icon's column away from icon and
// text: where its highlight shows.
Pixels::Rgba row_fill(Pixels const& px, std::string_view id) {
  auto const r = kit::find_item(id);
  if (!r) return {};
  return px.at(int(r->min.x) + 10, int((r->min.y + r->max.y) / 2));
}

std::optional<std::string> focused_row() {
  for (auto const& i : kit::recorded_items())
    if (i.focused && i.id.starts_with("menu-item-")) return i.id;
  return std::nullopt;
}

TEST(BarMenu, ArrowKeysMoveAndHighlightTheRows) {
  NEED_DISPLAY();
  Harness h({});
  h.mouse_to(2, 670);
  open_menu_by_keyboard(h);
  EXPECT_FALSE(focused_row());
  char const* const rows[] = {"menu-item-1", "menu-item-2", "menu-item-3", "menu-item-6"};
  std::map<std::string, Pixels::Rgba> plain;  // nothing highlighted yet
  {
    auto const px = h.run(1);
    for (auto const* row : rows) plain[row] = row_fill(px, row);
  }
  struct Step {
    int key;
    char const* row;
  };
  // Rows without an account: Plans, Settings, Log, Quit; the ends wrap.
  for (auto s : {Step{GLFW_KEY_DOWN, "menu-item-1"}, Step{GLFW_KEY_DOWN, "menu-item-2"},
                 Step{GLFW_KEY_DOWN, "menu-item-3"}, Step{GLFW_KEY_UP, "menu-item-2"},
                 Step{GLFW_KEY_UP, "menu-item-1"}, Step{GLFW_KEY_UP, "menu-item-6"}, Step{GLFW_KEY_DOWN, "menu-item-1"},
                 Step{GLFW_KEY_DOWN, "menu-item-2"}}) {
    h.key(s.key);
    auto const px = h.run(2);
    EXPECT_EQ(focused_row().value_or("(none)"), s.row);
    for (auto const* row : rows)
      EXPECT_EQ(row_fill(px, row) != plain[row], std::string_view(row) == s.row) << row << " with " << s.row << " focused";
  }
  h.save("menu-arrow-keys");
  // Enter takes the highlighted row: Settings.
  h.key(GLFW_KEY_ENTER);
  h.run(2);
  EXPECT_TRUE(h.app().settings_open);
  EXPECT_EQ(h.app().shown_settings_page, app::SettingsPage::Home);
  EXPECT_FALSE(shown("menu-item-2"));
}

TEST(BarMenu, AccountRowsFollowTheAccount) {
  NEED_DISPLAY();
  Harness h({});
  auto& a = with_account(h);
  struct Case {
    std::function<void(account::AccountState&)> set;
    std::string title;
    std::vector<std::string> rows;
  };
  std::vector<std::string> const base{"menu-header", "menu-item-0", "menu-item-1", "menu-item-2", "menu-item-3"};
  auto with = [&](std::vector<std::string> extra) {
    auto v = base;
    v.insert(v.end(), extra.begin(), extra.end());
    return v;
  };
  Case const cases[] = {
      {[](auto&) {}, "Signing in…", with({"menu-item-6"})},
      {[](auto& m) { m.last_error = records::ControlError{records::ControlError::Network{"x"}}; }, "Offline",
       with({"menu-item-6"})},
      {[](auto& m) { m.device_has_account = true; }, "Sign in", with({"menu-item-6"})},
      {[](auto& m) { m.me = signed_in(std::nullopt); }, "Guest", with({"menu-item-6"})},
      {[](auto& m) {
         m.me = signed_in("a@example.com");
         m.site.emplace().support_url = "https://help.example/";
       },
       "a@example.com", with({"menu-item-4", "menu-item-5", "menu-item-6"})},
  };
  for (auto const& c : cases) {
    a.me.reset();
    a.last_error.reset();
    a.device_has_account = false;
    a.site.reset();
    c.set(a);
    EXPECT_EQ(screens::menu_input(h.app()).title, c.title);
    open_menu(h);
    EXPECT_EQ(menu_rows(), c.rows) << c.title;
    h.run(1);
    h.save("bar-menu-account");
    h.key(GLFW_KEY_ESCAPE);
    h.run(2);
  }
}

// The right end of a row's text: the last column, left of the row's end,
// whose pixels differ from the row's fill.
int text_right(Pixels const& px, std::string_view id) {
  auto const r = kit::find_item(id);
  if (!r) return -1;
  auto const fill = row_fill(px, id);
  auto far = [&](Pixels::Rgba c) { return std::abs(c.r - fill.r) + std::abs(c.g - fill.g) + std::abs(c.b - fill.b) > 60; };
  for (int x = int(r->max.x) - 6; x > int(r->min.x) + 44; --x)
    for (int y = int(r->min.y) + 8; y < int(r->max.y) - 8; ++y)
      if (far(px.at(x, y))) return x;
  return -1;
}

// The support row without a label of the site's reads "Support" in English
// and "客服" in both Chinese forms; a label the site gives is shown as given.
TEST(BarMenu, SupportRowInEachLanguage) {
  NEED_DISPLAY();
  struct Case {
    kit::Language language;
    std::string site_label, shown;
  };
  for (auto const& c : {Case{kit::Language::en, "", "Support"}, Case{kit::Language::zh_hans, "", "客服"},
                        Case{kit::Language::zh_hant, "", "客服"}, Case{kit::Language::en, "Help desk", "Help desk"},
                        Case{kit::Language::zh_hans, "Help desk", "Help desk"}}) {
    std::string const name = std::string(kLanguages[int(c.language)]) + (c.site_label.empty() ? "" : "-site");
    Harness h({.language = c.language, .prepare_state = {}});
    h.mouse_to(2, 670);
    auto& a = with_account(h);
    a.me = signed_in("a@example.com");
    auto& site = a.site.emplace();
    site.support_url = "https://help.example/";
    site.support_label = c.site_label;
    EXPECT_EQ(screens::menu_input(h.app()).support_label, c.shown) << name;
    open_menu(h);
    auto const px = h.run(2);
    h.save("bar-menu-support-" + name);
    ASSERT_TRUE(shown("menu-item-4")) << name;
    if (!c.site_label.empty()) continue;
    // Drawn as the row beside it is: the same script and about its length
    // ("Support" beside "Settings", "客服" beside "设置" / "設定").
    int const support = text_right(px, "menu-item-4"), settings = text_right(px, "menu-item-2");
    ASSERT_GT(settings, 0) << name;
    EXPECT_NEAR(support, settings, 12) << name;
  }
}

TEST(BarMenu, AccountChoicesCarryOut) {
  NEED_DISPLAY();
  Harness h({});
  auto& a = with_account(h);
  std::vector<std::string> opened;
  a.open_url = [&](std::string const& url) { opened.push_back(url); };
  window::FrameContext frame;
  // Signing in still under way: Account does nothing.
  screens::carry_out_menu_choice(h.app(), frame, screens::MenuChoice::Account);
  EXPECT_TRUE(std::holds_alternative<account::NoDialog>(a.dialog));
  // The device belongs to an account: the sign-in dialog, fresh.
  a.device_has_account = true;
  a.dialog_busy = true;
  screens::carry_out_menu_choice(h.app(), frame, screens::MenuChoice::Account);
  EXPECT_TRUE(std::holds_alternative<account::SignInForm>(a.dialog));
  EXPECT_FALSE(a.dialog_busy);
  // Signed in: the header and the Account row both open the account dialog.
  a.me = signed_in("a@example.com");
  a.site.emplace().support_url = "https://help.example/";
  a.dialog = account::NoDialog{};
  open_menu(h);
  click_item(h, "menu-header");
  EXPECT_TRUE(std::holds_alternative<account::AccountDialog>(a.dialog));
  a.dialog = account::NoDialog{};
  open_menu(h);
  click_item(h, "menu-item-0");
  EXPECT_TRUE(std::holds_alternative<account::AccountDialog>(a.dialog));
  // Support: a "click" event, then the browser.
  a.dialog = account::NoDialog{};
  open_menu(h);
  click_item(h, "menu-item-4");
  EXPECT_EQ(opened, (std::vector<std::string>{"https://help.example/"}));
  EXPECT_EQ(clicks(a), (std::vector<std::string>{"support"}));
  // Plans starts the plan load and opens the page.
  a.plans = std::vector<Offer>{};
  screens::carry_out_menu_choice(h.app(), frame, screens::MenuChoice::Plans);
  EXPECT_TRUE(std::holds_alternative<account::PlansLoading>(a.plans));
  EXPECT_EQ(h.app().shown_settings_page, app::SettingsPage::Plans);
}

TEST(BarMenu, DailyButton) {
  NEED_DISPLAY();
  Harness h({});
  auto& a = with_account(h);
  a.me = signed_in(std::nullopt);
  // No allowance, 0 minutes, or no device id: no button.
  h.run(1);
  EXPECT_FALSE(shown("daily-button"));
  a.me->daily_free = records::DailyFree{0, true, {}};
  h.run(1);
  EXPECT_FALSE(shown("daily-button"));
  a.me->daily_free = records::DailyFree{30, true, {}};
  a.me->device_id.reset();
  h.run(1);
  EXPECT_FALSE(shown("daily-button"));
  a.me->device_id = "d1";
  auto px = h.run(2);
  h.save("bar-daily");
  ASSERT_TRUE(shown("daily-button"));
  click_item(h, "daily-button");
  EXPECT_TRUE(a.daily_claiming);
  // A second click while the claim runs starts nothing.
  click_item(h, "daily-button");
  EXPECT_EQ(clicks(a), (std::vector<std::string>{"claim_daily"}));
  // Claimed: the note shows for 5 s and the frame asks to be repainted.
  a.daily_claiming = false;
  a.me->daily_free->claimable = false;
  a.daily_claimed_at = a.clock->now();
  h.run(1);
  ASSERT_TRUE(h.last_frame().requests.repaint_after);
  EXPECT_LE(h.last_frame().requests.repaint_after->count(), 500);
  a.daily_claimed_at = a.clock->now() - std::chrono::seconds(5);
  h.run(1);
  EXPECT_FALSE(a.daily_claimed_at);
  // Not claimable: a click does nothing.
  click_item(h, "daily-button");
  EXPECT_FALSE(a.daily_claiming);
}

TEST(BarMenu, PlanBadgeAndUpdateButton) {
  NEED_DISPLAY();
  auto service = service_with_run();
  Harness h({}, {.service_endpoint = service->path()});
  auto& a = with_account(h);
  a.me = signed_in("a@example.com");
  a.me->entitlement = records::Entitlement{};
  a.release_offer = Release{};
  a.release_offer->version = "0.2.0";
  // Put off: the offer's window would take the clicks as a modal.
  a.dismissed_version = "0.2.0";
  h.run(2);
  h.save("bar-badge-update");
  click_item(h, "plan-badge");
  EXPECT_TRUE(h.app().settings_open);
  EXPECT_EQ(h.app().shown_settings_page, app::SettingsPage::Plans);
  h.app().settings_open = false;
  h.run(1);
  // A failed download reads "retry"; a click starts a new one.
  a.update_error = "checksum";
  h.run(1);
  click_item(h, "update-button");
  EXPECT_TRUE(a.update_downloading);
  EXPECT_FALSE(a.update_error);
  h.run(1);
  EXPECT_FALSE(shown("update-button")) << "the spinner takes its place";
  // Greyed out while a connection exists, whatever its text.
  a.update_downloading = false;
  ASSERT_TRUE(follow_runs(h, {running_tunnel()}, app::ConnectionLook::connected));
  h.run(1);
  ASSERT_TRUE(shown("update-button"));
  EXPECT_FALSE(kit::find_item("update-button")->enabled);
  click_item(h, "update-button");
  EXPECT_FALSE(a.update_downloading);
}

}  // namespace
}  // namespace qel::gui::test

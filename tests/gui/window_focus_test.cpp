// Keyboard only: on every screen one round of Tab visits every control the
// frame drew, each once, in reading order (rows top to bottom, a row left to
// right, columns left to right), the window's own buttons last; the focused
// control is scrolled into view and carries a mark that shows in both
// themes.

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "harness/harness.hpp"
#include "qel-gui/kit/focus.hpp"
#include "qel-gui/kit/items.hpp"
#include "qel-gui/kit/theme.hpp"
#include "qel-gui/kit/widgets.hpp"
#include "window_service.hpp"

namespace qel::gui::test {
namespace {

using app::SettingsPage;
using kit::ItemRecord;

bool is_window_button(std::string const& id) { return id.rfind("title-", 0) == 0; }

// The controls of the top focus layer in the last frame, in drawing order.
std::vector<ItemRecord> reachable() {
  auto const& all = kit::recorded_items();
  int top = 0;
  for (auto const& i : all) top = std::max(top, i.focusable && i.enabled ? i.layer : 0);
  std::vector<ItemRecord> out;
  for (auto const& i : all)
    if (i.focusable && i.enabled && i.layer == top) out.push_back(i);
  return out;
}

std::string names(std::vector<std::string> const& ids) {
  std::string s;
  for (auto const& i : ids) s += (s.empty() ? "" : ", ") + i;
  return s;
}

std::optional<ItemRecord> focused_item() {
  for (auto const& i : kit::recorded_items())
    if (i.focused) return i;
  return std::nullopt;
}

// Where an item shows: one below the fold of its scroll area counts as at
// the fold, since what is drawn under the area follows it.
ItemRecord shown_at(ItemRecord i) {
  i.min.y = std::clamp(i.min.y, i.clip_min.y, i.clip_max.y);
  i.max.y = std::clamp(i.max.y, i.clip_min.y, i.clip_max.y);
  return i;
}

// b follows a in reading order: further down in the same column, right of
// it in the same row, or in a column further right.
bool reads_after(ItemRecord a, ItemRecord b) {
  a = shown_at(a);
  b = shown_at(b);
  bool const same_row = b.min.y < a.max.y && a.min.y < b.max.y;
  if (same_row) return b.min.x >= a.min.x;
  if (b.min.y >= a.max.y - 1) return true;
  return b.min.x >= a.max.x - 1;  // up again only into the next column
}

// No control holds the keyboard, nor is a text field being typed in.
void no_focus() {
  kit::key_focus().clear();
  ImGui::ClearActiveID();
}

// Walks one round of Tab from no focus and checks the chain of the screen.
void expect_full_chain(Harness& h, std::string const& screen) {
  SCOPED_TRACE(screen);
  no_focus();
  h.mouse_to(-10, -10);
  h.run(3);
  auto const drawn = reachable();
  ASSERT_FALSE(drawn.empty());
  std::vector<std::string> expected;
  for (bool window_buttons : {false, true})
    for (auto const& i : drawn)
      if (is_window_button(i.id) == window_buttons) expected.push_back(i.id);
  std::vector<std::string> visited;
  for (std::size_t n = 0; n <= drawn.size(); ++n) {
    h.key(GLFW_KEY_TAB);
    h.run(3);
    auto const f = focused_item();
    if (!f) {
      visited.push_back("(nothing)");
      continue;
    }
    visited.push_back(f->id);
    // In view in its own window, after the frames that scroll it there.
    EXPECT_GE(f->min.y, f->clip_min.y - 8) << f->id << " above the fold";
    EXPECT_LE(f->max.y, f->clip_max.y + 8) << f->id << " below the fold";
  }
  ASSERT_EQ(visited.size(), expected.size() + 1);
  EXPECT_EQ(visited.back(), visited.front()) << "one round comes back to the start: " << names(visited);
  visited.pop_back();
  EXPECT_EQ(visited, expected) << "visited: " << names(visited) << "\ndrawn: " << names(expected);
  // Reading order of the screen's own controls.
  std::vector<ItemRecord> own;
  for (auto const& i : drawn)
    if (!is_window_button(i.id)) own.push_back(i);
  for (std::size_t i = 1; i < own.size(); ++i)
    EXPECT_TRUE(reads_after(own[i - 1], own[i]))
        << own[i - 1].id << " (" << own[i - 1].min.x << "," << own[i - 1].min.y << ")-(" << own[i - 1].max.x << ","
        << own[i - 1].max.y << ") then " << own[i].id << " (" << own[i].min.x << "," << own[i].min.y << ")";
  // Shift+Tab from the first goes to the last.
  no_focus();
  h.key(GLFW_KEY_TAB);
  h.run(2);
  h.key(GLFW_KEY_TAB, GLFW_MOD_SHIFT);
  h.run(2);
  auto const f = focused_item();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->id, expected.back());
}

records::Node node(std::string id, std::string name, std::string region) {
  records::Node n;
  n.id = std::move(id);
  n.name = std::move(name);
  n.region = std::move(region);
  n.allowed = true;
  n.load = records::Load{4, 2, {}, {}, {}, {}};
  return n;
}

records::Me member_me() {
  records::Me me;
  me.user.id = "u1";
  me.user.kind = "member";
  me.user.email = "ann@example.com";
  me.user.created_at = 1'700'000'000;
  me.nickname = "Ann";
  me.has_password = true;
  me.device_id = "dev-1";
  me.devices = {{"dev-1", "Desk PC", "Windows", true}, {"dev-2", "Pixel", "Android", false}};
  me.purchase_url = "https://shop.example/buy";
  return me;
}

// A signed-in member with a few nodes in two regions.
void member(Harness& h) {
  auto& a = h.app().account.emplace();
  a.state_folder = h.state_folder();
  a.me = member_me();
  a.nodes = {node("jp1", "tokyo-01", "jp-tokyo"), node("jp2", "tokyo-02", "jp-tokyo"),
             node("us1", "la-01", "us-losangeles")};
  a.latencies = {{"jp1", 45}, {"jp2", 130}, {"us1", 320}};
}

TEST(WindowFocus, HomeInLinkModeReachesTheLinkField) {
  NEED_DISPLAY();
  Harness h({});
  expect_full_chain(h, "home, link mode");
  EXPECT_TRUE(kit::find_item("link-field"));
  // Tab onto the field and type: the text goes in.
  kit::key_focus().clear();
  int tabs = 0;
  while (tabs++ < 20) {
    h.key(GLFW_KEY_TAB);
    h.run(3);
    if (auto f = focused_item(); f && f->id == "link-field") break;
  }
  h.text("qel://x");
  h.run(2);
  EXPECT_EQ(h.app().link, "qel://x");
  // Tab in the field moves on to the next control.
  h.key(GLFW_KEY_TAB);
  h.run(3);
  auto const f = focused_item();
  ASSERT_TRUE(f);
  EXPECT_NE(f->id, "link-field");
}

bool asked_to_connect(qel::test::FakeService& service) {
  for (auto const& r : service.requests())
    if (std::holds_alternative<records::Request::Connect>(r.body)) return true;
  return false;
}

// Keyboard only: the link typed in, Connect next in the Tab order (before
// the top bar's buttons), and Enter in the field connects.
TEST(WindowFocus, LinkFieldThenConnectAndEnterConnects) {
  NEED_DISPLAY();
  auto service = service_with_run();
  Harness h({}, {.service_endpoint = service->path(), .runs = {}, .hooks = {}});
  h.run(2);
  no_focus();
  h.key(GLFW_KEY_TAB);
  h.run(3);
  ASSERT_TRUE(focused_item());
  ASSERT_EQ(focused_item()->id, "link-field");
  // Enter with nothing typed: Connect cannot be pressed, nothing happens.
  h.key(GLFW_KEY_ENTER);
  h.run(3);
  EXPECT_FALSE(h.app().connection.connection);
  // Enter leaves the field; Enter on it again puts the caret back.
  h.key(GLFW_KEY_ENTER);
  h.run(3);
  h.text("qel://127.0.0.1:4433?pin=" + std::string(43, 'A') + "&token=t");
  h.run(2);
  ASSERT_EQ(h.app().link.substr(0, 6), "qel://");
  // Tab: Connect, then what followed the field before: the node list button.
  std::vector<std::string> order;
  for (int i = 0; i < 3; ++i) {
    h.key(GLFW_KEY_TAB);
    h.run(3);
    auto const f = focused_item();
    order.push_back(f ? f->id : "(nothing)");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"home-main-button", "node-list-button", "menu-button"}));
  // Shift+Tab walks back the same way, into the field.
  for (int i = 0; i < 2; ++i) {
    h.key(GLFW_KEY_TAB, GLFW_MOD_SHIFT);
    h.run(3);
  }
  ASSERT_TRUE(focused_item());
  EXPECT_EQ(focused_item()->id, "home-main-button");
  h.key(GLFW_KEY_TAB, GLFW_MOD_SHIFT);
  h.run(3);
  ASSERT_TRUE(focused_item());
  EXPECT_EQ(focused_item()->id, "link-field");
  EXPECT_FALSE(asked_to_connect(*service));
  h.save("link-field-focused");
  // Enter while typing in the field connects.
  h.key(GLFW_KEY_ENTER);
  h.run(2);
  EXPECT_TRUE(frames_until(h, [&] { return asked_to_connect(*service); }))
      << (h.app().connection.connection_notice ? h.app().connection.connection_notice->in({}) : "no notice");
}

TEST(WindowFocus, HomeInAccountModeReachesSearchAndNodes) {
  NEED_DISPLAY();
  Harness h({});
  member(h);
  h.run(2);
  expect_full_chain(h, "home, account mode");
  bool node_row = false;
  for (auto const& i : reachable()) node_row = node_row || i.id.rfind("region-", 0) == 0;
  EXPECT_TRUE(node_row) << "the node rows are in the chain";
  EXPECT_TRUE(kit::find_item("node-search"));
}

TEST(WindowFocus, EverySettingsPage) {
  NEED_DISPLAY();
  Harness h({});
  h.app().settings_open = true;
  for (auto page : {SettingsPage::Home, SettingsPage::Transport, SettingsPage::SplitTunnel, SettingsPage::KillSwitch,
                    SettingsPage::AdBlock, SettingsPage::PortForward, SettingsPage::Language,
                    SettingsPage::Appearance, SettingsPage::Plans}) {
    h.app().shown_settings_page = page;
    expect_full_chain(h, "settings page " + std::to_string(int(page)));
  }
}

TEST(WindowFocus, SettingsWithAnAccount) {
  NEED_DISPLAY();
  Harness h({});
  member(h);
  h.app().settings_open = true;
  for (auto page : {SettingsPage::Home, SettingsPage::Plans}) {
    h.app().shown_settings_page = page;
    expect_full_chain(h, "settings with an account, page " + std::to_string(int(page)));
  }
}

TEST(WindowFocus, AccountDialogs) {
  NEED_DISPLAY();
  Harness h({});
  member(h);
  auto& a = *h.app().account;
  struct Case {
    char const* name;
    account::Dialog dialog;
  };
  Case const cases[] = {{"account", account::AccountDialog{}},
                        {"sign in", account::SignInForm{}},
                        {"redeem", account::RedeemForm{}},
                        {"profile", account::ProfileForm{"Ann", "new@example.com", "", "", "", std::nullopt, true}},
                        {"delete", account::DeleteAccountForm{"", "", false, false, true}}};
  for (auto const& c : cases) {
    a.dialog = c.dialog;
    expect_full_chain(h, std::string("dialog ") + c.name);
  }
}

TEST(WindowFocus, LogWindowAndCloseQuestion) {
  NEED_DISPLAY();
  Harness h({});
  h.app().log_open = true;
  expect_full_chain(h, "log window");
  h.app().log_open = false;
  h.app().close_question_open = true;
  expect_full_chain(h, "close question");
}

// The mark around a focused control differs clearly from the unfocused
// look, in both themes, also on a filled accent button.
TEST(WindowFocus, FocusMarkShowsInBothThemes) {
  NEED_DISPLAY();
  for (bool light : {false, true}) {
    Harness::Options o;
    o.prepare_state = [light](auto const& dir) { std::ofstream(dir / "theme.txt") << (light ? "light" : "dark"); };
    Harness h(o);
    h.app().link = "qel://node.example:443?pin=" + std::string(43, 'A') + "&token=t0k";
    h.mouse_to(-10, -10);
    no_focus();
    auto const before = h.run(3);
    // Every control in turn: the ring around it changes its surroundings.
    for (auto const& item : reachable()) {
      int tabs = 0;
      while (tabs++ < 40) {
        h.key(GLFW_KEY_TAB);
        h.run(3);
        if (auto f = focused_item(); f && f->id == item.id) break;
      }
      auto const px = h.run(1);
      auto const f = focused_item();
      ASSERT_TRUE(f && f->id == item.id) << item.id;
      h.save(std::string("focus-mark-") + (light ? "light-" : "dark-") + item.id);
      // The band 2 to 4 pixels outside the control.
      int changed = 0, all = 0;
      auto count = [&](int x, int y) {
        auto const a = px.at(x, y), b = before.at(x, y);
        ++all;
        changed += std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b) > 120;
      };
      int const x0 = int(f->min.x) - 4, x1 = int(f->max.x) + 4, y0 = int(f->min.y) - 4, y1 = int(f->max.y) + 4;
      for (int x = x0 + 12; x < x1 - 12; ++x)
        for (int d = 1; d <= 3; ++d) {
          count(x, y0 + d);
          count(x, y1 - d);
        }
      EXPECT_GT(double(changed) / all, 0.25) << item.id << (light ? " light" : " dark") << " at (" << f->min.x << ","
                                              << f->min.y << ")-(" << f->max.x << "," << f->max.y << ")";
    }
  }
}

}  // namespace
}  // namespace qel::gui::test

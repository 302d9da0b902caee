// The settings overlay in a real window under Xvfb: every page drawn in both
// themes and three languages, saved as PNG and probed; changes made with
// the mouse and the keyboard reach the settings files.

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "harness/harness.hpp"
#include "window_service.hpp"
#include "qel-gui/app/app_host.hpp"
#include "qel-gui/connection/start.hpp"
#include "qel-gui/kit/focus.hpp"
#include "qel-gui/kit/theme.hpp"
#include "qel-gui/screens/settings_screen.hpp"
#include "qel-gui/screens/settings_widgets.hpp"

namespace qel::gui::test {
namespace {

using app::SettingsPage;
using screens::WidgetRecord;
using window::Pixels;

Pixels::Rgba rgba(kit::Color c) { return {c.r, c.g, c.b, 255}; }

std::optional<std::string> file(std::filesystem::path const& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(std::filesystem::path const& p, std::string const& text) { std::ofstream(p) << text; }

WidgetRecord const* find(std::string_view label) {
  for (auto const& w : screens::widgets_drawn())
    if (w.label == label || w.id == label) return &w;
  return nullptr;
}

// Clicks the middle of the widget with that label; false when none was drawn.
[[nodiscard]] bool click(Harness& h, std::string_view label) {
  auto const* w = find(label);
  if (!w) return false;
  h.click((w->min.x + w->max.x) / 2, (w->min.y + w->max.y) / 2);
  h.mouse_to(2, 670);  // off the rows, so no hover tint stays
  h.run(1);
  return true;
}

// Mouse wheel over the panel: negative is down.
void wheel(Harness& h, float steps) {
  h.mouse_to(480, 400);
  ImGui_ImplGlfw_ScrollCallback(h.runner().native(), 0, steps);
  h.run(2);
}

std::unique_ptr<Harness> open_settings(Harness::Options o, SettingsPage page = SettingsPage::Home,
                                       Harness::Link link = {}) {
  auto h = std::make_unique<Harness>(std::move(o), std::move(link));
  h->app().settings_open = true;
  h->app().shown_settings_page = page;
  h->mouse_to(2, 670);
  h->run(3);
  return h;
}

// Clusters of accent-coloured pixels along a line: one per tile column.
int accent_runs(Pixels const& px, int y, int x0, int x1) {
  auto const accent = rgba(screens::settings_palette().accent);
  int runs = 0, gap = 1000;
  for (int x = x0; x < x1; ++x) {
    if (share_near(px, x, y, x + 1, y + 1, accent, 40) > 0) {
      if (gap > 40) ++runs;
      gap = 0;
    } else {
      ++gap;
    }
  }
  return runs;
}

std::vector<WidgetRecord> tiles() {
  std::vector<WidgetRecord> out;
  for (auto const& w : screens::widgets_drawn())
    if (w.id.starts_with("tile/")) out.push_back(w);
  return out;
}

// Every label of a row or tile fits the room its widget gives it.
void expect_labels_fit(std::string const& what) {
  ImFont* font = ImGui::GetFont();
  for (auto const& w : screens::widgets_drawn()) {
    float room = 0, size = 16;
    if (w.id.starts_with("tile/")) room = w.max.x - w.min.x - 16 - 34, size = 15;
    else if (w.id.starts_with("row/")) room = w.max.x - w.min.x - 62 - 50;
    else if (w.id.starts_with("toggle/")) room = w.max.x - w.min.x - 20 - 74;
    else if (w.id.starts_with("choice/")) room = w.max.x - w.min.x - 50 - 10;
    else continue;
    EXPECT_LE(font->CalcTextSizeA(size, 1e9f, 0, w.label.c_str()).x, room) << what << ": " << w.label;
  }
}

TEST(SettingsScreens, HomeAtThreeWidthsInBothThemes) {
  NEED_DISPLAY();
  struct Case {
    int width;
    int columns;
  };
  for (auto c : {Case{700, 2}, Case{780, 3}, Case{960, 4}}) {
    for (char const* theme : {"dark", "light"}) {
      auto write_theme = [&](auto const& dir) { write(dir / "theme.txt", theme); };
      auto hp = open_settings({.width = c.width, .height = 680, .language = kit::Language::en, .prepare_state = write_theme});
      auto& h = *hp;
      auto px = h.run(2);
      std::string const name = "settings-home-" + std::to_string(c.width) + "-" + theme;
      h.save(name);
      auto const t = tiles();
      ASSERT_EQ(t.size(), 7u) << name;
      // The grid: columns side by side, 10 points apart.
      int cols = 0;
      for (auto const& w : t) cols += w.min.y == t[0].min.y;
      EXPECT_EQ(cols, c.columns) << name;
      EXPECT_NEAR(t[1].min.x - t[0].max.x, 10, 0.5) << name;
      EXPECT_NEAR(t[0].max.y - t[0].min.y, 96, 0.5) << name;
      // The icons are drawn in the accent colour, one per column.
      EXPECT_EQ(accent_runs(px, int(t[0].min.y + 25), int(t[0].min.x), int(t.back().max.x + 300)), c.columns) << name;
      // The panel's fill: white at 220 over the light window, black at 110 over the dark one.
      auto const inside = px.at(c.width - 20, 400);
      if (std::string(theme) == "light") EXPECT_GT(inside.r, 230) << name;
      else EXPECT_LT(inside.r, 40) << name;
      expect_labels_fit(name);
    }
  }
}

TEST(SettingsScreens, ThreeLanguagesFitAtTheMinimumSize) {
  NEED_DISPLAY();
  static char const* names[] = {"en", "zh-Hans", "zh-Hant"};
  for (auto lang : {kit::Language::en, kit::Language::zh_hans, kit::Language::zh_hant}) {
    auto hp = open_settings({.width = 780, .height = 600, .language = lang, .prepare_state = {}});
    auto& h = *hp;
    ASSERT_TRUE(h.app().cjk_loaded()) << "fonts-noto-cjk is needed";
    for (auto page : {SettingsPage::Home, SettingsPage::Transport, SettingsPage::SplitTunnel, SettingsPage::KillSwitch,
                      SettingsPage::AdBlock, SettingsPage::PortForward, SettingsPage::Language,
                      SettingsPage::Appearance}) {
      h.app().shown_settings_page = page;
      h.run(2);
      std::string const name = "settings-" + std::string(app::settings_page_name(page)) + "-" + names[int(lang)];
      h.save(name);
      expect_labels_fit(name);
    }
    // The title of the page is the language's.
    h.app().shown_settings_page = SettingsPage::Home;
    h.run(1);
    EXPECT_EQ(find("tile/0")->label, kit::text(kit::TextId::page_protocol, lang));
  }
}

TEST(SettingsScreens, TilesOpenPagesBackAndCloseReturnHome) {
  NEED_DISPLAY();
  auto hp = open_settings({});
  auto& h = *hp;
  auto& a = h.app();
  ASSERT_FALSE(find("settings-back")) << "no Back on Home";
  ASSERT_TRUE(click(h, "Split tunneling"));
  EXPECT_EQ(a.shown_settings_page, SettingsPage::SplitTunnel);
  ASSERT_TRUE(find("settings-back"));
  ASSERT_TRUE(click(h, "settings-back"));
  EXPECT_EQ(a.shown_settings_page, SettingsPage::Home);
  EXPECT_TRUE(find("tile/0"));  // Home drawn in the same frame as the click
  a.shown_settings_page = SettingsPage::Plans;
  h.run(1);
  ASSERT_TRUE(click(h, "settings-close"));
  EXPECT_FALSE(a.settings_open);
  EXPECT_EQ(a.shown_settings_page, SettingsPage::Home);
  // Keyboard: Close, then the first tile (the window's own buttons come last).
  a.settings_open = true;
  h.run(2);
  for (int i = 0; i < 2; ++i) {
    h.key(GLFW_KEY_TAB);
    h.run(1);
  }
  h.key(GLFW_KEY_ENTER);
  h.run(2);
  EXPECT_EQ(a.shown_settings_page, SettingsPage::Transport);
  // Nothing of the settings is written by moving between pages.
  EXPECT_FALSE(file(h.state_folder() / "transport.txt"));
}

// Rows of a rectangle holding a pixel near the colour: how tall the ink is.
int ink_rows(Pixels const& px, ImVec2 min, ImVec2 max, kit::Color c) {
  int first = -1, last = -1;
  for (int y = int(min.y); y < int(max.y); ++y)
    if (share_near(px, int(min.x), y, int(max.x), y + 1, rgba(c), 40) > 0) {
      if (first < 0) first = y;
      last = y;
    }
  return first < 0 ? 0 : last - first + 1;
}

TEST(SettingsScreens, BackStandsAsTallAsThePageTitle) {
  NEED_DISPLAY();
  for (char const* theme : {"dark", "light"}) {
    SCOPED_TRACE(theme);
    auto hp = open_settings({.prepare_state = [&](auto const& dir) { write(dir / "theme.txt", theme); }});
    auto& h = *hp;
    ASSERT_TRUE(click(h, "Protocol"));
    auto const px = h.run(2);
    h.save(std::string("settings-back-") + theme);
    auto const* back = find("settings-back");
    ASSERT_TRUE(back);
    // The mark in the muted text colour, and the title "Protocol" beside it.
    int const mark = ink_rows(px, back->min, back->max, kit::muted_text_color());
    int const title = ink_rows(px, {back->max.x + 4, back->min.y - 6}, {back->max.x + 160, back->max.y + 6},
                               screens::settings_palette().text);
    EXPECT_GT(title, 15);
    EXPECT_GE(mark, title * 0.9) << "mark " << mark << " px, title " << title << " px";
    EXPECT_LE(mark, title * 1.3) << "mark " << mark << " px, title " << title << " px";
    // A button of the title's size at least, beside the title.
    EXPECT_GE(back->max.y - back->min.y, float(title));
    ASSERT_TRUE(click(h, "settings-back"));
    EXPECT_EQ(h.app().shown_settings_page, SettingsPage::Home);
  }
}

TEST(SettingsScreens, ProtocolChoiceIsSavedAndLockedWhileConnected) {
  NEED_DISPLAY();
  auto service = service_with_run();
  auto hp = open_settings({}, SettingsPage::Transport, {.service_endpoint = service->path()});
  auto& h = *hp;
  auto& a = h.app();
  ASSERT_TRUE(click(h, "Speed first (UDP)"));
  EXPECT_EQ(a.settings.transport, shell::TransportChoice::Quic);
  EXPECT_EQ(file(h.state_folder() / "transport.txt"), "udp");
  EXPECT_EQ(file(h.state_folder() / "split.txt"), "full");  // all nine files are written
  EXPECT_EQ(file(h.state_folder() / "bypass-local.txt"), "1");
  // The selected row's dot is accent coloured.
  auto px = h.run(1);
  auto const* row = find("Speed first (UDP)");
  auto const c = px.at(int(row->min.x + 26), int((row->min.y + row->max.y) / 2));
  auto const accent = screens::settings_palette().accent;
  EXPECT_NEAR(c.b, accent.b, 30);
  // The same choice again changes nothing and writes nothing.
  std::filesystem::remove(h.state_folder() / "transport.txt");
  ASSERT_TRUE(click(h, "Speed first (UDP)"));
  EXPECT_FALSE(file(h.state_folder() / "transport.txt"));

  ASSERT_TRUE(follow_runs(h, {running_tunnel()}, app::ConnectionLook::connected));
  h.run(2);
  h.save("settings-Transport-locked");
  EXPECT_FALSE(find("Smart")->enabled);
  ASSERT_TRUE(click(h, "Stability first (TCP)"));
  EXPECT_EQ(a.settings.transport, shell::TransportChoice::Quic);
  EXPECT_FALSE(file(h.state_folder() / "transport.txt"));
  // The note over the rows, in the note colour.
  px = h.run(1);
  auto const first = find("Smart")->min.y;
  EXPECT_GT(share_near(px, 42, int(first) - 30, 400, int(first) - 6, rgba(screens::settings_palette().note), 60), 0.002);
}

TEST(SettingsScreens, SplitListsAreTypedCheckedAndReset) {
  NEED_DISPLAY();
  auto hp = open_settings({}, SettingsPage::SplitTunnel);
  auto& h = *hp;
  auto& a = h.app();
  std::string const split_hint = "Networks, one per line (CIDR), e.g. 1.1.1.0/24";
  std::string const local_hint = "Local networks, one per line (CIDR)";
  EXPECT_TRUE(find(local_hint));
  EXPECT_TRUE(find("reset/" + local_hint));
  ASSERT_TRUE(click(h, "Only listed networks"));
  EXPECT_EQ(file(h.state_folder() / "split.txt"), "include");
  ASSERT_TRUE(find(split_hint));
  EXPECT_FALSE(find(local_hint));
  EXPECT_FALSE(find("reset/" + split_hint));  // no default, no Reset
  // Typed into the field: a bare address, a new line, a network.
  ASSERT_TRUE(click(h, split_hint));
  h.text("10.0.0.1");
  h.run(1);
  h.key(GLFW_KEY_ENTER);
  h.run(1);
  h.text(" 1.1.1.9/24 ");
  auto px = h.run(2);
  h.save("settings-split-invalid");
  EXPECT_EQ(a.settings.split_networks_text, "10.0.0.1\n 1.1.1.9/24 ");
  EXPECT_EQ(file(h.state_folder() / "split-networks.txt"), "10.0.0.1\n 1.1.1.9/24");  // stored trimmed
  // "Not a network: 10.0.0.1" under the field, in the error colour.
  auto const* field = find(split_hint);
  EXPECT_GT(share_near(px, int(field->min.x), int(field->max.y) + 2, int(field->min.x) + 300, int(field->max.y) + 30,
                       rgba(screens::settings_palette().error), 60),
            0.001);
  // Back to full: the local list, emptied, comes back with Reset.
  h.mouse_to(2, 670);
  h.run(1);
  ASSERT_TRUE(click(h, "All traffic"));
  a.settings.local_networks_text = "";
  h.run(1);
  ASSERT_TRUE(click(h, "reset/" + local_hint));
  EXPECT_EQ(a.settings.local_networks_text, "10.0.0.0/8\n192.168.0.0/16");
  EXPECT_EQ(file(h.state_folder() / "local-networks.txt"), "10.0.0.0/8\n192.168.0.0/16");
  // Turning the bypass off hides the list.
  ASSERT_TRUE(click(h, "Keep local networks out of the tunnel"));
  EXPECT_EQ(file(h.state_folder() / "bypass-local.txt"), "0");
  EXPECT_FALSE(find(local_hint));
}

TEST(SettingsScreens, KillSwitchOffAsksForTheReleaseOnceWhileConnectedWithoutAHoldNotice) {
  NEED_DISPLAY();
  auto prepare = [](auto const& dir) { write(dir / "kill-switch.txt", "1"); };
  auto releases = [](qel::test::FakeService const& s) {
    std::size_t n = 0;
    for (auto const& r : s.requests()) n += std::holds_alternative<records::Request::ReleaseKillSwitch>(r.body);
    return n;
  };
  {
    // A new tunnel under way while the hold it replaces is set aside: no
    // hold notice is shown, so this is a connection like any other. Neither
    // run is asked to end; the service is asked once to let go.
    std::vector<records::RunInfo> const runs{running_tunnel(records::PhaseState::Connecting), holding_run()};
    auto service = service_running(runs, false);
    auto hp = open_settings({.prepare_state = prepare}, SettingsPage::KillSwitch, {.service_endpoint = service->path()});
    auto& h = *hp;
    auto& a = h.app();
    ASSERT_TRUE(follow_runs(h, runs, app::ConnectionLook::pending));
    ASSERT_TRUE(a.connection.parked_hold);
    ASSERT_FALSE(a.connection.hold_notice);
    ASSERT_TRUE(find("Kill switch")->enabled);
    ASSERT_TRUE(click(h, "Kill switch"));
    EXPECT_FALSE(a.settings.kill_switch);
    EXPECT_EQ(file(h.state_folder() / "kill-switch.txt"), "0");
    EXPECT_TRUE(frames_until(h, [&] { return releases(*service) > 0; }));
    h.run(5);
    EXPECT_EQ(releases(*service), 1u);
    ASSERT_TRUE(a.connection.connection);
    ASSERT_TRUE(a.connection.parked_hold);
    EXPECT_FALSE(a.connection.connection->stop.token.is_cancelled()) << "the new attempt was stopped";
    EXPECT_FALSE(a.connection.parked_hold->record.stop.token.is_cancelled());
    EXPECT_FALSE(saw_disconnect(*service, true) || saw_disconnect(*service, false));
  }
  {
    // Connected without a hold: the tasks run on (the service is asked to
    // let go instead); turning it on again touches nothing either.
    auto service = service_with_run();
    auto hp = open_settings({.prepare_state = prepare}, SettingsPage::KillSwitch, {.service_endpoint = service->path()});
    auto& h = *hp;
    auto& a = h.app();
    ASSERT_TRUE(follow_runs(h, {running_tunnel()}, app::ConnectionLook::connected));
    ASSERT_TRUE(click(h, "Kill switch"));
    EXPECT_FALSE(a.settings.kill_switch);
    h.run(3);
    ASSERT_TRUE(a.connection.connection);
    EXPECT_FALSE(a.connection.connection->stop.token.is_cancelled());
    EXPECT_FALSE(saw_disconnect(*service, true) || saw_disconnect(*service, false));
    EXPECT_EQ(releases(*service), 1u);
    ASSERT_TRUE(click(h, "Kill switch"));
    EXPECT_TRUE(a.settings.kill_switch);
    h.run(3);
    EXPECT_EQ(releases(*service), 1u);
    EXPECT_EQ(file(h.state_folder() / "kill-switch.txt"), "1");
  }
}

// A run the window follows that holds the network: turning the kill switch
// off stops it, letting go of the network unless a reconnection is due.
TEST(SettingsScreens, KillSwitchOffStopsTheHeldRun) {
  NEED_DISPLAY();
  auto const sock = std::filesystem::temp_directory_path() / ("qel-no-service-" + std::to_string(getpid()) + ".sock");
  for (bool reconnecting : {false, true}) {
    Harness h({.prepare_state = [](auto const& dir) { write(dir / "kill-switch.txt", "1"); }},
              Harness::Link{.service_endpoint = sock.string()});
    auto& a = h.app();
    auto* host = a.host();
    ASSERT_TRUE(host);
    auto stop = new_stop_handle();
    // The run ends when told to, as a connection task does.
    auto task = core::spawn(host->executor(), [](core::CancelToken token) -> boost::asio::awaitable<void> {
      auto waiting = token.cancelled();
      co_await std::move(waiting);
    }(stop.token));
    a.connection.connection = new_connection_record(host->clock(), "", stop, std::move(task), CardStatus{});
    a.connection.hold_notice = Worded::same("Network cut off (kill switch)");
    if (reconnecting) a.connection.reconnect_since = host->clock().now();
    a.settings_open = true;
    a.shown_settings_page = SettingsPage::KillSwitch;
    h.mouse_to(2, 670);
    h.run(2);
    ASSERT_TRUE(click(h, "Kill switch"));
    EXPECT_TRUE(stop.token.is_cancelled());
    EXPECT_EQ(stop.release->load(), !reconnecting);
    EXPECT_FALSE(a.settings.kill_switch);
  }
}

TEST(SettingsScreens, UsageStatisticsSwitchByKeyboard) {
  NEED_DISPLAY();
  auto hp = open_settings({});
  auto& h = *hp;
  // Close, seven tiles, then the switch.
  for (int i = 0; i < 9; ++i) {
    h.key(GLFW_KEY_TAB);
    h.run(1);
  }
  h.key(GLFW_KEY_SPACE);
  h.run(2);
  EXPECT_FALSE(h.app().settings.usage_statistics);
  EXPECT_EQ(file(h.state_folder() / "telemetry.txt"), "0");
  // The knob slides over the style's time towards the left.
  auto px = h.run(20);
  auto const* row = find("Usage statistics");
  float const c = (row->min.y + row->max.y) / 2;
  auto const knob = rgba(screens::settings_palette().knob);
  EXPECT_GT(share_near(px, int(row->max.x - 62 + 8), int(c - 3), int(row->max.x - 62 + 16), int(c + 3), knob, 20), 0.5);
}

TEST(SettingsScreens, AppearanceAndLanguageWriteTheirOwnFiles) {
  NEED_DISPLAY();
  auto hp = open_settings({.prepare_state = [](auto const& dir) { write(dir / "theme.txt", "dark"); }},
                         SettingsPage::Appearance);
  auto& h = *hp;
  auto& a = h.app();
  ASSERT_FALSE(kit::light_theme.load());
  ASSERT_TRUE(click(h, "Light"));
  EXPECT_EQ(file(h.state_folder() / "theme.txt"), "light");
  h.run(2);
  EXPECT_TRUE(kit::light_theme.load());
  EXPECT_FALSE(file(h.state_folder() / "transport.txt"));  // not a connection setting: no save
  h.save("settings-appearance-light");
  std::filesystem::remove(h.state_folder() / "theme.txt");
  ASSERT_TRUE(click(h, "Light"));
  EXPECT_FALSE(file(h.state_folder() / "theme.txt"));

  a.shown_settings_page = SettingsPage::Language;
  h.run(1);
  ASSERT_TRUE(click(h, "简体中文"));
  EXPECT_EQ(a.language, kit::Language::zh_hans);
  EXPECT_EQ(file(h.state_folder() / "language.txt"), "zh-Hans");
  h.run(1);
  EXPECT_TRUE(find("浅色") == nullptr);  // the Language page has no theme rows
  a.shown_settings_page = SettingsPage::Home;
  h.run(1);
  EXPECT_EQ(find("tile/5")->label, "语言");
  ASSERT_TRUE(click(h, "tile/5"));
  ASSERT_TRUE(click(h, "繁體中文"));
  EXPECT_EQ(file(h.state_folder() / "language.txt"), "zh-Hant");
}

TEST(SettingsScreens, EveryDetailPageLockedWhileConnected) {
  NEED_DISPLAY();
  for (char const* theme : {"dark", "light"}) {
    auto service = service_with_run();
    auto hp = open_settings({.prepare_state = [&](auto const& dir) { write(dir / "theme.txt", theme); }},
                            SettingsPage::Home, {.service_endpoint = service->path()});
    auto& h = *hp;
    ASSERT_TRUE(follow_runs(h, {running_tunnel()}, app::ConnectionLook::connected));
    h.app().settings.port_forward = true;
    for (auto page : {SettingsPage::Transport, SettingsPage::SplitTunnel, SettingsPage::KillSwitch,
                      SettingsPage::AdBlock, SettingsPage::PortForward, SettingsPage::Language,
                      SettingsPage::Appearance}) {
      h.app().shown_settings_page = page;
      h.run(2);
      h.save("settings-connected-" + std::string(app::settings_page_name(page)) + "-" + theme);
      bool const locked = page == SettingsPage::Transport || page == SettingsPage::SplitTunnel ||
                          page == SettingsPage::AdBlock || page == SettingsPage::PortForward;
      ASSERT_FALSE(screens::widgets_drawn().empty());
      for (auto const& w : screens::widgets_drawn()) {
        if (w.id.starts_with("settings-")) continue;  // the header always works
        EXPECT_EQ(w.enabled, !locked) << w.id;
      }
    }
  }
}

TEST(SettingsScreens, ContactRowsAndAccountHeader) {
  NEED_DISPLAY();
  auto hp = open_settings({});
  auto& h = *hp;
  auto& a = h.app();
  std::vector<std::string> opened, copied;
  a.hooks().shell_open = [&](std::string const& t) -> Result<void> {
    opened.push_back(t);
    return {};
  };
  a.hooks().set_clipboard = [&](std::string const& t) { copied.push_back(t); };
  std::vector<std::string> browsed;
  a.hooks().open_url = [&](std::string const& url) { browsed.push_back(url); };
  a.account.emplace();
  gui::Site site;
  site.contact_email = "  help@lumivex.example?cc=x@y  ";
  site.telegram = "@lumivex_help";
  a.account->site = site;
  h.run(2);
  h.save("settings-home-account");
  ASSERT_TRUE(find("settings-avatar"));
  // The last rows lie below the panel: the wheel brings them up.
  float const avatar_top = find("settings-avatar")->min.y;
  for (int i = 0; i < 3; ++i) wheel(h, -10);
  EXPECT_LT(find("settings-avatar")->min.y, avatar_top - 200);
  h.save("settings-home-account-scrolled");
  // The e-mail with a query: copied, no mail program.
  ASSERT_TRUE(click(h, "Contact e-mail"));
  EXPECT_EQ(copied, (std::vector<std::string>{"help@lumivex.example?cc=x@y"}));
  EXPECT_TRUE(opened.empty());
  a.account->site->contact_email = "help@lumivex.example";
  ASSERT_TRUE(click(h, "Contact e-mail"));
  EXPECT_EQ(opened, (std::vector<std::string>{"mailto:help@lumivex.example"}));
  ASSERT_TRUE(click(h, "Telegram"));
  EXPECT_EQ(browsed, (std::vector<std::string>{"https://" + std::string(screens::kMessengerShortDomain) + "/lumivex_help"}));
  EXPECT_EQ(opened.size(), 1u);
  // No "@" in the address, no row; a Telegram name with a hyphen, no row.
  a.account->site->contact_email = "help";
  a.account->site->telegram = "lumi-vex";
  h.run(1);
  EXPECT_FALSE(find("Contact e-mail"));
  EXPECT_FALSE(find("Telegram"));
  // The avatar opens the account dialog; the plan line asks for the plans.
  for (int i = 0; i < 3; ++i) wheel(h, 10);
  a.account->dialog_busy = true;
  ASSERT_TRUE(click(h, "settings-avatar"));
  EXPECT_FALSE(a.account->dialog_busy);
  // Without an account record the dialog host closes the account dialog in
  // the same frame; with one it stays open.
  EXPECT_TRUE(std::holds_alternative<account::NoDialog>(a.account->dialog));
  a.account->me = records::Me{};
  ASSERT_TRUE(click(h, "settings-avatar"));
  EXPECT_TRUE(std::holds_alternative<account::AccountDialog>(a.account->dialog));
  a.account->dialog = account::NoDialog{};
  a.account->me.reset();
  // Both texts come from the account: no Me yet, then a member with a plan.
  EXPECT_EQ(find("settings-plan-line")->label, "No plan");
  records::Me me;
  me.user.email = "ann@example.org";
  me.entitlement = records::Entitlement{};
  me.entitlement->plan = "Pro";
  a.account->me = me;
  auto px = h.run(2);
  h.save("settings-home-member");
  auto const* plan = find("settings-plan-line");
  EXPECT_EQ(plan->label, "Pro");
  // The crown of a plan in force is gold.
  EXPECT_GT(share_near(px, int(plan->min.x), int(plan->min.y), int(plan->min.x) + 26, int(plan->max.y),
                       rgba(kit::gold_color()), 40),
            0.05);
  a.account->plans = std::vector<gui::Offer>{};
  ASSERT_TRUE(click(h, "settings-plan-line"));
  EXPECT_TRUE(std::holds_alternative<account::PlansLoading>(a.account->plans));  // the plan list is fetched again
  EXPECT_EQ(a.shown_settings_page, SettingsPage::Plans);
  // The update row starts a check and shows it under way.
  a.shown_settings_page = SettingsPage::Home;
  h.run(1);
  ASSERT_TRUE(click(h, "Check for updates"));
  EXPECT_TRUE(a.account->last_update_check);
}

// The package written from the settings row: its about text says the
// status as the window shows it, in its language.
TEST(SettingsScreens, DiagnosticsExportWritesOnePackage) {
  NEED_DISPLAY();
  struct Case {
    kit::Language language;
    char const* status;
  };
  for (auto const c : {Case{kit::Language::en, "Not connected"}, Case{kit::Language::zh_hans, "未连接"},
                       Case{kit::Language::zh_hant, "未連線"}}) {
    SCOPED_TRACE(int(c.language));
    auto const sock =
        std::filesystem::temp_directory_path() / ("qel-no-service-" + std::to_string(getpid()) + ".sock");
    Harness h({.language = c.language, .prepare_state = {}}, Harness::Link{.service_endpoint = sock.string()});
    ASSERT_TRUE(h.app().cjk_loaded()) << "fonts-noto-cjk is needed";
    // The package goes to the state folder: no Desktop or Downloads there.
    setenv("USERPROFILE", h.state_folder().c_str(), 1);
    h.app().settings_open = true;
    h.app().settings.kill_switch = true;
    h.mouse_to(2, 670);
    h.run(3);
    wheel(h, -10);
    auto const* row = find(kit::text(kit::TextId::export_diagnostics, c.language));
    ASSERT_TRUE(row);
    // The click starts one export; asking again while its task is held
    // (running, or done but not yet collected by the frame) starts none.
    // Asked between frames, so a slow build cannot finish it in between.
    h.click((row->min.x + row->max.x) / 2, (row->min.y + row->max.y) / 2);
    ASSERT_TRUE(h.app().diagnostics_task);
    screens::start_diagnostics_export(h.app());
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (h.app().diagnostics_task && std::chrono::steady_clock::now() < deadline) h.run(1);
    unsetenv("USERPROFILE");
    ASSERT_TRUE(h.app().diagnostics_result);
    ASSERT_TRUE(*h.app().diagnostics_result) << h.app().diagnostics_result->error();
    auto const* saved = &**h.app().diagnostics_result;
    EXPECT_EQ(saved->parent_path(), h.state_folder());
    auto const zip = file(*saved);
    ASSERT_TRUE(zip);
    // The stored archive holds the about text as written.
    EXPECT_NE(zip->find("Lumivex 0.1.84\nplatform: linux\n"), std::string::npos);
    EXPECT_NE(zip->find("kill switch: true\n"), std::string::npos);
    EXPECT_NE(zip->find(std::string("\nstatus: ") + c.status + "\n"), std::string::npos) << *zip;
    EXPECT_NE(zip->find("service: not asked yet\n"), std::string::npos);
    int packages = 0;
    for (auto const& e : std::filesystem::directory_iterator(h.state_folder()))
      packages += e.path().filename().string().starts_with("QEL-diagnostics-");
    EXPECT_EQ(packages, 1);
  }
}

}  // namespace
}  // namespace qel::gui::test

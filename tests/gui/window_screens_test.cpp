// The window under Xvfb: each look is drawn, saved as PNG and probed.

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>

#include "harness/harness.hpp"
#include "window_service.hpp"
#include "qel-gui/kit/items.hpp"
#include "qel-gui/kit/focus.hpp"
#include "qel-gui/kit/texts.hpp"
#include "qel-gui/kit/theme.hpp"
#include "qel-gui/screens/banners.hpp"

namespace qel::gui::test {
namespace {

using window::Pixels;

Pixels::Rgba rgba(kit::Color c) { return {c.r, c.g, c.b, 255}; }

void write(std::filesystem::path const& p, std::string const& text) { std::ofstream(p) << text; }

records::Node node(std::string id, std::string name, std::string region, bool allowed) {
  records::Node n;
  n.id = std::move(id);
  n.name = std::move(name);
  n.region = std::move(region);
  n.allowed = allowed;
  return n;
}

// Share of text-coloured pixels in a band: something was drawn there.
double ink(Pixels const& p, int x0, int y0, int x1, int y1, kit::Color text) {
  return share_near(p, x0, y0, x1, y1, rgba(text), 60);
}

TEST(WindowScreens, DarkAndLightTintAndBackground) {
  NEED_DISPLAY();
  struct Case {
    char const* theme;
    bool light;
  };
  for (auto c : {Case{"dark", false}, Case{"light", true}}) {
    Harness h({.prepare_state = [&](auto const& dir) { write(dir / "theme.txt", std::string(" ") + c.theme + "\n"); }});
    auto px = h.run(3);
    h.save(std::string("theme-") + c.theme);
    auto const& pal = c.light ? kit::light_palette() : kit::dark_palette();
    EXPECT_EQ(kit::light_theme.load(), c.light);
    // Top edge of the window: the tint of "no connection" (colour 13).
    EXPECT_GT(share_near(px, 200, 0, 400, 2, rgba(pal[13]), 4), 0.9) << c.theme;
    // Bottom, under the content area: the panel background (colour 0).
    EXPECT_GT(share_near(px, 300, 670, 900, 678, rgba(pal[0]), 4), 0.9) << c.theme;
    // The title "Lumivex" is drawn in the secondary text colour.
    EXPECT_GT(share_near(px, 16, 8, 80, 28, rgba(pal[6]), 70), 0.02) << c.theme;
  }
}

TEST(WindowScreens, TintFollowsTheConnection) {
  NEED_DISPLAY();
  struct Case {
    std::optional<records::PhaseState> run;  // followed in this phase
    bool disconnecting;                      // Disconnect pressed, the service not yet done
    app::ConnectionLook look;
    int colour;
  };
  using records::PhaseState;
  for (auto const& c : {Case{std::nullopt, false, app::ConnectionLook::none, 13},
                        Case{PhaseState::Connecting, false, app::ConnectionLook::pending, 14},
                        Case{PhaseState::Connected, false, app::ConnectionLook::connected, 15},
                        Case{PhaseState::Connected, true, app::ConnectionLook::pending, 14}}) {
    std::vector<records::RunInfo> runs;
    if (c.run) runs.push_back(running_tunnel(*c.run));
    auto service = service_running(runs, false);
    Harness h({}, {.service_endpoint = service->path(), .runs = runs});
    h.mouse_to(2, 670);
    if (c.disconnecting) {
      ASSERT_TRUE(frames_until(h, [&] { return h.app().look() == app::ConnectionLook::connected; }));
      press_main_button(h);
    }
    ASSERT_TRUE(frames_until(h, [&] { return h.app().look() == c.look; })) << c.colour;
    auto px = h.run(1);
    EXPECT_GT(share_near(px, 200, 0, 400, 2, rgba(kit::palette()[c.colour]), 4), 0.9) << c.colour;
  }
}

TEST(WindowScreens, ThreeLanguagesShowTheirHeadline) {
  NEED_DISPLAY();
  for (auto lang : {kit::Language::en, kit::Language::zh_hans, kit::Language::zh_hant}) {
    Harness h({.language = lang, .prepare_state = {}});
    ASSERT_TRUE(h.app().cjk_loaded()) << "fonts-noto-cjk is needed";
    auto px = h.run(4);
    static char const* names[] = {"en", "zh-Hans", "zh-Hant"};
    h.save(std::string("language-") + names[int(lang)]);
    EXPECT_EQ(h.app().headline().title, kit::text(kit::TextId::no_server_yet, lang));
    // The headline sits under the top bar, right of the node list panel.
    EXPECT_GT(ink(px, 300, 90, 940, 140, kit::palette()[5]), 0.01) << names[int(lang)];
  }
}

TEST(WindowScreens, ServiceBannerWithoutService) {
  NEED_DISPLAY();
  Harness h({.service_problem = 0, .prepare_state = {}});
  auto px = h.run(3);
  h.save("banner-no-service");
  auto const banners = screens::build_banners(h.app());
  ASSERT_EQ(banners.size(), 1u);
  EXPECT_EQ(banners[0].kind, screens::BannerKind::service);
  EXPECT_EQ(banners[0].action, "Repair");
  // The banner's fill: warning colour scaled by 0.16 over the background,
  // between x = L + 48 and C.x1 - 14 at y = C.y0 + 44 .. + 34.
  float const L = 14 + 0.26f * (960 - 28) + 22;
  auto const inside = px.at(int(L + 48 + 200), 50 + 44 + 30);
  auto const outside = px.at(int(L + 48 + 200), 50 + 44 + 38);
  EXPECT_NE(inside, outside);
  EXPECT_GT(inside.r, outside.r);  // warmer: the warning colour shows through
}

TEST(WindowScreens, AnnouncementBannerAndDismiss) {
  NEED_DISPLAY();
  Harness h({});
  h.app().account.emplace();
  h.app().account->site.emplace().announcement = "  Maintenance tonight\r\nback at 02:00  ";
  auto px = h.run(3);
  h.save("banner-announcement");
  auto banners = screens::build_banners(h.app());
  ASSERT_EQ(banners.size(), 1u);
  EXPECT_EQ(banners[0].text, "Maintenance tonight  back at 02:00");
  // Blue-ish fill of the accent colour in the banner's slot.
  float const L = 14 + 0.26f * (960 - 28) + 22;
  auto const fill = px.at(int(L + 48 + 300), 50 + 44 + 30);
  EXPECT_GT(fill.b, fill.r);
  // The cross is 28 wide, 6 before the right edge.
  h.click(960 - 14 - 14 - 6 - 14, 50 + 44 + 17);
  h.run(1);
  EXPECT_TRUE(screens::build_banners(h.app()).empty());
  std::ifstream in(h.state_folder() / "announcement-dismissed.txt");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, screens::fingerprint_text(app::announcement_fingerprint("Maintenance tonight\r\nback at 02:00")));
  EXPECT_EQ(text.size(), 16u);
}

// "announcement-dismissed.txt" as a start reads it: hexadecimal of at most
// 64 bits in either case, one "+" allowed before it.
TEST(WindowScreens, DismissedAnnouncementFileForms) {
  NEED_DISPLAY();
  struct Case {
    char const* text;
    std::optional<std::uint64_t> value;
  };
  Case const cases[] = {
      {"00ff\n", 0xff},
      {"  DEADbeef01234567 \r\n", 0xdeadbeef01234567},
      {"+ABCDEF", 0xabcdef},
      {"ffffffffffffffff", 0xffffffffffffffff},
      {"00000000000000000001", 1},  // leading zeros are no overflow
      {"10000000000000000", std::nullopt},  // 65 bits
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"12g4", std::nullopt},
      {"0x12", std::nullopt},
  };
  for (auto const& c : cases) {
    Harness h({.prepare_state = [&](auto const& dir) { write(dir / "announcement-dismissed.txt", c.text); }});
    EXPECT_EQ(h.app().dismissed_announcement, c.value) << '"' << c.text << '"';
  }
  // An upper-case fingerprint with a sign keeps its announcement hidden.
  std::string const text = "Maintenance tonight";
  char upper[24];
  std::snprintf(upper, sizeof upper, "+%016llX", static_cast<unsigned long long>(app::announcement_fingerprint(text)));
  Harness h({.prepare_state = [&](auto const& dir) { write(dir / "announcement-dismissed.txt", upper); }});
  h.app().account.emplace();
  h.app().account->site.emplace().announcement = text;
  h.run(2);
  EXPECT_TRUE(screens::build_banners(h.app()).empty());
}

TEST(WindowScreens, CloseHoverAndCloseQuestionDuringAConnection) {
  NEED_DISPLAY();
  auto service = service_with_run();
  Harness h({}, {.service_endpoint = service->path(), .runs = {running_tunnel()}});
  ASSERT_TRUE(frames_until(h, [&] { return h.app().look() == app::ConnectionLook::connected; }));
  h.mouse_to(960 - 23, 30);
  auto px = h.run(3);
  // The Close button's hover fill, away from its cross.
  EXPECT_EQ(px.at(960 - 40, 30), (Pixels::Rgba{196, 43, 28, 255}));
  h.click(960 - 23, 18);
  h.mouse_to(10, 400);
  px = h.run(3);
  h.save("close-question");
  EXPECT_TRUE(h.app().close_question_open);
  EXPECT_FALSE(h.runner().closed());
  // Both answers take the question's padding of 14 x 8 around their words.
  for (auto [id, words] : {std::pair{"quit-confirm", "Disconnect and quit"}, std::pair{"quit-cancel", "Cancel"}}) {
    auto const item = kit::find_item(id);
    ASSERT_TRUE(item) << id;
    ImVec2 const t = h.app().fonts().fonts().regular->CalcTextSizeA(14, 1e9f, 0, words);
    EXPECT_NEAR(item->max.x - item->min.x, t.x + 2 * 14, 0.5f) << id;
    EXPECT_NEAR(item->max.y - item->min.y, std::max(30.0f, t.y + 2 * 8), 0.5f) << id;
  }
  // The backdrop darkens the window: black at alpha 100 over the background.
  auto const bg = kit::palette()[0];
  auto const dim = px.at(700, 672);
  EXPECT_NEAR(dim.r, bg.r * (155.0 / 255), 3);
  // A click on the backdrop and Escape leave it open; the node list button
  // under the backdrop does not get the click.
  h.click(700, 640);
  h.click(float(14 + 0.26 * (960 - 28) + 22 + 20), 50 + 20);
  EXPECT_FALSE(h.app().node_list_hidden);
  h.key(GLFW_KEY_ESCAPE);
  h.run(2);
  EXPECT_TRUE(h.app().close_question_open);
  // Tab to the first answer, Enter: disconnect and quit closes the window.
  h.key(GLFW_KEY_TAB);
  h.run(1);
  h.key(GLFW_KEY_ENTER);
  h.run(3);
  EXPECT_FALSE(h.app().close_question_open);
  EXPECT_TRUE(h.app().quit_confirmed);
  EXPECT_TRUE(h.runner().closed());
}

TEST(WindowScreens, CloseWithoutConnectionClosesAtOnce) {
  NEED_DISPLAY();
  Harness h({});
  h.click(960 - 23, 18);
  h.run(1);
  EXPECT_FALSE(h.app().close_question_open);
  EXPECT_TRUE(h.runner().closed());
}

TEST(WindowScreens, CancelKeepsTheWindowAndAsksAgain) {
  NEED_DISPLAY();
  auto service = service_running({running_tunnel(records::PhaseState::Connecting)});
  Harness h({}, {.service_endpoint = service->path(), .runs = {running_tunnel(records::PhaseState::Connecting)}});
  ASSERT_TRUE(frames_until(h, [&] { return h.app().look() == app::ConnectionLook::pending; }));
  h.click(960 - 23, 18);
  h.run(1);
  ASSERT_TRUE(h.app().close_question_open);
  // Shift+Tab from nothing reaches the last button: Cancel.
  h.key(GLFW_KEY_TAB, GLFW_MOD_SHIFT);
  h.run(1);
  h.key(GLFW_KEY_SPACE);
  h.run(2);
  EXPECT_FALSE(h.app().close_question_open);
  EXPECT_FALSE(h.runner().closed());
  h.click(960 - 23, 18);
  h.run(1);
  EXPECT_TRUE(h.app().close_question_open);
}

struct Ring : app::LogLines {
  std::vector<std::string> lines;
  std::vector<std::string> snapshot() const override { return lines; }
};

TEST(WindowScreens, LogWindowShowsTheRing) {
  NEED_DISPLAY();
  Harness h({});
  auto ring = std::make_shared<Ring>();
  for (int i = 0; i < 40; ++i) ring->lines.push_back("2026-12-16T05:00:00Z INFO qel_gui: line " + std::to_string(i));
  h.app().program_log = ring;
  std::string clip;
  h.app().hooks().set_clipboard = [&](std::string const& t) { clip = t; };
  h.app().log_open = true;
  auto px = h.run(4);
  h.save("log-window");
  EXPECT_EQ(h.app().page_name(), "log");
  // The newest lines are drawn in the window (text colour in its lower half).
  EXPECT_GT(share_near(px, 70, 250, 300, 350, rgba(kit::palette()[5]), 60), 0.01);
  h.app().log_open = false;
  px = h.run(2);
  EXPECT_LT(share_near(px, 70, 250, 300, 350, rgba(kit::palette()[5]), 60), 0.001);
}

TEST(WindowScreens, KeyboardReachesTheNodeListButton) {
  NEED_DISPLAY();
  Harness h({});
  h.run(2);
  ASSERT_FALSE(h.app().node_list_hidden);
  // Tab order: the link field, then the node list button.
  for (int i = 0; i < 2; ++i) {
    h.key(GLFW_KEY_TAB);
    h.run(1);
  }
  ASSERT_TRUE(kit::find_item("node-list-button"));
  EXPECT_TRUE(kit::find_item("node-list-button")->focused);
  h.key(GLFW_KEY_ENTER);
  h.run(2);
  EXPECT_TRUE(h.app().node_list_hidden);
}

TEST(WindowScreens, EveryTextFitsItsBox) {
  NEED_DISPLAY();
  Harness h({});
  ASSERT_TRUE(h.app().cjk_loaded());
  h.run(1);
  auto const& fonts = h.app().fonts().fonts();
  for (auto const& e : kit::text_table()) {
    for (auto t : {e.en, e.zh_hans, e.zh_hant}) {
      std::string const s(t);
      ImFont* font = e.size > 20 ? fonts.bold : fonts.regular;
      // Every glyph is in the atlas (no fallback box).
      for (auto cp : kit::code_points(s))
        EXPECT_NE(font->FindGlyphNoFallback(ImWchar(cp)), nullptr) << s << " U+" << std::hex << cp;
      if (e.box_width > 0) {
        EXPECT_LE(font->CalcTextSizeA(e.size, 1e9f, 0, s.c_str()).x, e.box_width) << s;
      }
    }
  }
}

TEST(WindowScreens, HeadlineAndPageNames) {
  NEED_DISPLAY();
  Harness h({.language = kit::Language::zh_hans, .prepare_state = {}});
  auto& a = h.app();
  a.link = "  ";
  EXPECT_FALSE(a.headline().has_target);
  EXPECT_EQ(a.headline().title, "尚未设置服务器");
  a.link = "x";
  EXPECT_TRUE(a.headline().has_target);  // not a link, yet something was pasted
  a.account.emplace();
  struct Case {
    std::function<void(account::AccountState&)> set;
    std::string title;
    bool has_target;
  };
  Case const cases[] = {
      {[](auto&) {}, "正在登录…", false},
      {[](auto& m) { m.last_error = records::ControlError{records::ControlError::Network{"x"}}; }, "无法连接服务",
       false},
      {[](auto& m) {
         m.last_error = records::ControlError{records::ControlError::Refused{403, "denied", "x", std::nullopt}};
       },
       "登录失败", false},
      {[](auto& m) { m.me.emplace().device_id = "dev"; }, "暂无可用节点", false},
      {[](auto& m) { m.device_has_account = true; }, "未登录", false},
      {[](auto& m) { m.me.emplace(); }, "设备数已达上限", false},
      {[](auto& m) {
         m.nodes = {node("n1", "Tokyo 1", "jp-tokyo", false), node("n2", "Osaka", "jp-osaka", true)};
       },
       "日本", true},
  };
  for (auto const& c : cases) {
    a.account.emplace();
    c.set(*a.account);
    auto const head = a.headline();
    EXPECT_EQ(head.title, c.title);
    EXPECT_EQ(head.has_target, c.has_target) << c.title;
  }
  // Page names as page-view telemetry reports them, each once.
  std::vector<std::string> pages;
  a.hooks().record_telemetry = [&](app::App&, std::string const& event, std::string const& props) {
    if (event == "page_view") pages.push_back(props);
  };
  h.run(1);
  a.settings_open = true;
  a.shown_settings_page = app::SettingsPage::SplitTunnel;
  h.run(2);
  a.settings_open = false;
  a.log_open = true;
  h.run(1);
  a.log_open = false;
  h.run(1);
  // The first frame reports its page too.
  EXPECT_EQ(pages, (std::vector<std::string>{"{\"page\":\"home\"}", "{\"page\":\"settings/SplitTunnel\"}", "{\"page\":\"log\"}",
                                             "{\"page\":\"home\"}"}));
}

// The home card's headline and its second line in both Chinese forms, word
// for word, for each state without a node to show.
TEST(WindowScreens, HeadlineTextsInBothChineseForms) {
  NEED_DISPLAY();
  Harness h({.language = kit::Language::zh_hans, .prepare_state = {}});
  auto& a = h.app();
  struct Case {
    std::function<void(app::App&)> set;
    char const* title[2];
    char const* subtitle[2];
  };
  auto with_account = [](std::function<void(account::AccountState&)> f) {
    return [f](app::App& app) {
      app.account.emplace();
      f(*app.account);
    };
  };
  Case const cases[] = {
      {[](app::App& app) { app.account.reset(); },
       {"尚未设置服务器", "尚未設定伺服器"},
       {"在左侧粘贴服务器给出的连接链接", "在左側貼上伺服器提供的連線連結"}},
      {with_account([](auto& m) { m.me.emplace(); }),
       {"设备数已达上限", "裝置數已達上限"},
       {"请点右上角的账号,移除一台设备", "請點右上角的帳號,移除一台裝置"}},
      {with_account([](auto& m) { m.device_has_account = true; }),
       {"未登录", "未登入"},
       {"请点右上角登录后继续", "請點右上角登入後繼續"}},
      {with_account([](auto& m) { m.last_error = records::ControlError{records::ControlError::Network{"x"}}; }),
       {"无法连接服务", "無法連線到服務"},
       {nullptr, nullptr}},
      {with_account([](auto& m) { m.me.emplace().device_id = "dev"; }),
       {"暂无可用节点", "暫無可用節點"},
       {"当前账号暂时没有可连接的节点", "目前帳號暫時沒有可連線的節點"}},
  };
  for (int l = 0; l < 2; ++l) {
    a.language = l == 0 ? kit::Language::zh_hans : kit::Language::zh_hant;
    for (auto const& c : cases) {
      c.set(a);
      auto const head = a.headline();
      EXPECT_EQ(head.title, c.title[l]);
      if (c.subtitle[l]) {
        EXPECT_EQ(head.subtitle.value_or(""), c.subtitle[l]) << c.title[l];
      }
    }
    // The node list says the same as the home card when no node is up.
    EXPECT_EQ(kit::text(kit::TextId::nodes_none_available, a.language), kit::text(kit::TextId::no_node_available, a.language));
  }
  a.account.reset();
  h.run(3);
  h.save("headline-no-server-zh-hant");
}

TEST(WindowScreens, NewCodePointsAreBakedBetweenFrames) {
  NEED_DISPLAY();
  Harness h({});
  h.run(2);
  // Rare characters, outside the table and the common Hanzi.
  std::string const rare = "\xe9\xbe\x98\xe7\x88\xa8";  // U+9F98 U+7228
  ImFont* font = h.app().fonts().fonts().regular;
  ASSERT_EQ(font->FindGlyphNoFallback(ImWchar(0x9F98)), nullptr);
  h.app().account.emplace();
  h.run(2);
  auto const extra = h.app().fonts().extra_code_points();  // what the screens asked for themselves
  h.app().account->site.emplace().announcement = "Notice " + rare;
  auto const before = h.runner().frames_drawn();
  h.run(3);
  EXPECT_GT(h.runner().frames_drawn(), before);
  EXPECT_EQ(h.app().fonts().extra_code_points(), extra + 2);
  EXPECT_NE(h.app().fonts().fonts().regular->FindGlyphNoFallback(ImWchar(0x9F98)), nullptr);
  EXPECT_NE(h.app().fonts().fonts().regular->FindGlyphNoFallback(ImWchar(0x7228)), nullptr);
}

// Frame time with the map drawn and animating (connected, a current
// country), on llvmpipe; printed for the record, bounded loosely.
TEST(WindowScreens, FrameTimeWithTheMap) {
  NEED_DISPLAY();
  auto service = service_with_run();
  Harness h({}, {.service_endpoint = service->path()});
  h.app().low_graphics = false;
  h.app().account.emplace();
  h.app().account->nodes = {node("n1", "Tokyo 1", "jp-tokyo", true), node("n2", "Singapore", "sg", true)};
  ASSERT_TRUE(follow_runs(h, {running_tunnel()}, app::ConnectionLook::connected));
  h.run(5);
  h.set_capture(false);
  auto const t0 = std::chrono::steady_clock::now();
  h.run(60);
  auto const per_frame = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / 60;
  h.set_capture(true);
  h.run(1);
  h.save("map-connected");
  std::fprintf(stderr, "frame time with the map: %.2f ms\n", per_frame);
  EXPECT_LT(per_frame, 200.0);
  // Connected and animating: the frame asks to be painted again within 60 ms.
  ASSERT_TRUE(h.last_frame().requests.repaint_after);
  EXPECT_LE(h.last_frame().requests.repaint_after->count(), 60);
}

}  // namespace
}  // namespace qel::gui::test

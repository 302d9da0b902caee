// The left panel under Xvfb: the link entry without an account, the node
// panel with one; drawn in both themes and three languages, probed, and
// driven with the mouse and the keyboard.

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "harness/harness.hpp"
#include "window_service.hpp"
#include "qel-gui/kit/focus.hpp"
#include "qel-gui/kit/items.hpp"
#include "qel-gui/kit/theme.hpp"

namespace qel::gui::test {
namespace {

using window::Pixels;

Pixels::Rgba rgba(kit::Color c) { return {c.r, c.g, c.b, 255}; }

std::string const kLink = "qel://node.example:443?pin=" + std::string(43, 'A') + "&token=t0k";

char const* const kLanguages[] = {"en", "zh-Hans", "zh-Hant"};

std::string read(std::filesystem::path const& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

kit::ItemRecord item(std::string_view id) {
  auto r = kit::find_item(id);
  EXPECT_TRUE(r.has_value()) << id;
  return r.value_or(kit::ItemRecord{});
}

ImVec2 centre(kit::ItemRecord const& r) { return {(r.min.x + r.max.x) / 2, (r.min.y + r.max.y) / 2}; }

// Clicks an item where the last frame put it; a frame first, so that what
// the previous click changed is laid out, and one after, to show its effect.
void click_item(Harness& h, std::string_view id) {
  h.run(1);
  auto const c = centre(item(id));
  h.click(c.x, c.y);
  h.run(1);
}

// Leaves a text field: a click on the empty map.
void click_away(Harness& h) { h.click(600, 420); }

// Tab until the item holds the focus (the record of a frame shows the
// focus it was drawn with, so a frame without keys follows each press).
bool tab_to(Harness& h, std::string_view id) {
  for (int i = 0; i < 30; ++i) {
    h.key(GLFW_KEY_TAB);
    h.run(3);
    if (auto r = kit::find_item(id); r && r->focused) return true;
    if (std::getenv("QEL_TEST_TRACE_FOCUS"))
      for (auto const& r : kit::recorded_items())
        if (r.focused) std::fprintf(stderr, "focus on %s\n", r.id.c_str());
  }
  return false;
}

void type(Harness& h, char const* utf8) {
  // What the window framework hands over for committed (also IME) text.
  h.text(utf8);
  h.run(2);
}

void theme(Harness::Options& o, bool light) {
  o.prepare_state = [light](auto const& dir) { std::ofstream(dir / "theme.txt") << (light ? "light" : "dark"); };
}

records::Node node(std::string id, std::string name, std::string region, bool allowed = true) {
  records::Node n;
  n.id = std::move(id);
  n.name = std::move(name);
  n.region = std::move(region);
  n.allowed = allowed;
  n.load = records::Load{4, 2, {}, {}, {}, {}};
  return n;
}

// A signed-in member with nodes in three regions, one of them locked.
void member(Harness& h) {
  auto& a = h.app().account.emplace();
  a.state_folder = h.state_folder();
  records::Me me;
  me.user.id = "u1";
  me.user.email = "someone@example.com";
  me.device_id = "d1";
  a.me = me;
  a.nodes = {node("jp1", "tokyo-01", "jp-tokyo"), node("jp2", "tokyo-02", "jp-tokyo"),
             node("us1", "a-very-long-node-name-that-does-not-fit-anywhere-01", "us-losangeles"),
             node("sg1", "sg-01", "sg", false)};
  a.nodes[3].required_plan = "Premium";
  a.latencies = {{"jp1", 45}, {"jp2", 130}, {"us1", 320}};
}

// The gap between the panel and the controls right of it stays empty.
void expect_panel_keeps_to_itself(Pixels const& px, int height) {
  auto const bg = kit::palette()[0];
  float const panel_right = 14 + 0.26f * (960 - 28);
  // Below the tint at the top of the window.
  EXPECT_GT(share_near(px, int(panel_right) + 3, int(0.6f * height), int(panel_right) + 20, height - 20, rgba(bg), 6),
            0.97);
}

TEST(NodesPanel, LinkEntryInThreeLanguagesAndTwoThemes) {
  NEED_DISPLAY();
  for (bool light : {false, true}) {
    for (auto lang : {kit::Language::en, kit::Language::zh_hans, kit::Language::zh_hant}) {
      Harness::Options o;
      o.language = lang;
      theme(o, light);
      Harness h(o);
      auto px = h.run(3);
      // The label and the field only: no server row without a link.
      auto const field = item("link-field");
      EXPECT_GT(field.max.x - field.min.x, 150);
      EXPECT_FALSE(kit::find_item("server-row"));
      h.app().link = "  " + kLink + "\n";
      px = h.run(3);
      h.save(std::string("nodes-link-entry-") + (light ? "light-" : "dark-") + kLanguages[int(lang)]);
      auto const row = item("server-row");
      auto const dot = px.at(int(row.min.x + 5), int(centre(row).y));
      EXPECT_EQ(dot, rgba(kit::palette()[11])) << "grey without a run";
      expect_panel_keeps_to_itself(px, 680);
    }
  }
}

TEST(NodesPanel, ServerRowFollowsTheRunAndTheFieldLocks) {
  NEED_DISPLAY();
  {
    Harness h({});
    h.app().link = kLink;
    h.run(2);
    // Typing goes into the field while nothing runs.
    click_item(h, "link-field");
    type(h, "x");
    EXPECT_EQ(h.app().link.size(), kLink.size() + 1);
    click_away(h);
  }
  struct Case {
    records::PhaseState phase;
    app::ConnectionLook look;
    int colour;
  };
  std::unique_ptr<qel::test::FakeService> service;
  std::unique_ptr<Harness> followed;
  for (auto c : {Case{records::PhaseState::Connecting, app::ConnectionLook::pending, 10},
                 Case{records::PhaseState::Connected, app::ConnectionLook::connected, 7}}) {
    // A window that follows the service's run in that phase.
    followed.reset();
    service = service_running({running_tunnel(c.phase)});
    followed = std::make_unique<Harness>(Harness::Options{},
                                         Harness::Link{.service_endpoint = service->path(), .runs = {running_tunnel(c.phase)}});
    auto& h = *followed;
    h.app().link = kLink;
    ASSERT_TRUE(frames_until(h, [&] { return h.app().look() == c.look; }));
    auto px = h.run(2);
    auto const row = item("server-row");
    EXPECT_EQ(px.at(int(row.min.x + 5), int(centre(row).y)), rgba(kit::palette()[c.colour]));
    EXPECT_FALSE(item("link-field").enabled);
    click_item(h, "link-field");
    type(h, "y");
    EXPECT_EQ(h.app().link, kLink) << "the field takes no input under a running connection";
    click_away(h);
    h.save("nodes-link-entry-connected");
  }
}

TEST(NodesPanel, ListInBothThemesAndThreeLanguages) {
  NEED_DISPLAY();
  for (bool light : {false, true}) {
    for (auto lang : {kit::Language::en, kit::Language::zh_hans, kit::Language::zh_hant}) {
      Harness::Options o;
      o.language = lang;
      theme(o, light);
      Harness h(o);
      member(h);
      h.app().expanded_regions = {"jp", "sg"};
      h.app().account->chosen_node = "jp2";
      auto px = h.run(4);
      h.save(std::string("nodes-list-") + (light ? "light-" : "dark-") + kLanguages[int(lang)]);
      // The chosen card carries the accent tint; its neighbour does not.
      auto const chosen = item("node-jp2"), other = item("node-jp1");
      auto const tint = px.at(int(chosen.min.x + 4), int(centre(chosen).y));
      auto const plain = px.at(int(other.min.x + 4), int(centre(other).y));
      auto const accent = kit::palette()[7];
      EXPECT_LT(std::abs(int(tint.b) - int(accent.b)), std::abs(int(plain.b) - int(accent.b)) - 8)
          << kLanguages[int(lang)];
      // Region names in the strong face have their glyphs ("坡" is common Hanzi, not a table text).
      if (lang == kit::Language::zh_hans) {
        EXPECT_NE(h.app().fonts().fonts().bold->FindGlyphNoFallback(ImWchar(0x5761)), nullptr);
      }
      // A locked node and its star are there; the long name stays in its card.
      EXPECT_TRUE(kit::find_item("node-sg1-star"));
      expect_panel_keeps_to_itself(px, 680);
    }
  }
}

TEST(NodesPanel, RegionRowsExpandChooseAndConnect) {
  NEED_DISPLAY();
  auto service = service_with_run();
  Harness h({}, {.service_endpoint = service->path()});
  member(h);
  h.run(2);
  auto& a = *h.app().account;
  // A collapsed row opens and chooses its best node, connecting at once.
  EXPECT_FALSE(kit::find_item("node-jp1"));
  click_item(h, "region-1-jp");
  EXPECT_TRUE(h.app().expanded_regions.contains("jp"));
  EXPECT_EQ(a.chosen_node, "jp1");
  EXPECT_TRUE(a.connect_requested);
  EXPECT_EQ(read(h.state_folder() / "node.txt"), "jp1");
  EXPECT_TRUE(kit::find_item("node-jp1"));
  // An open row only closes.
  a.connect_requested = false;
  a.chosen_node = "jp2";
  click_item(h, "region-1-jp");
  EXPECT_FALSE(h.app().expanded_regions.contains("jp"));
  EXPECT_EQ(a.chosen_node, "jp2");
  EXPECT_FALSE(a.connect_requested);
  // Under a running connection the choice is saved, no second one starts,
  // and the running one is asked to move.
  ASSERT_TRUE(follow_runs(h, {running_tunnel()}, app::ConnectionLook::connected));
  a.connection_busy = true;  // the account model's mark of it, as its per-frame poll sets it
  click_item(h, "region-1-us");
  EXPECT_EQ(a.chosen_node, "us1");
  EXPECT_FALSE(a.connect_requested);
  EXPECT_TRUE(a.node_change_pending);
  EXPECT_EQ(read(h.state_folder() / "node.txt"), "us1");
}

TEST(NodesPanel, CardsChooseAskForPlansAndStar) {
  NEED_DISPLAY();
  Harness h({});
  member(h);
  h.app().expanded_regions = {"jp", "sg"};
  h.run(2);
  auto& a = *h.app().account;
  click_item(h, "node-jp2");
  EXPECT_EQ(a.chosen_node, "jp2");
  EXPECT_FALSE(a.connect_requested) << "a card only chooses";
  // A node the plan does not cover asks for the plans and keeps the choice.
  click_item(h, "node-sg1");
  EXPECT_TRUE(a.plans_requested);
  EXPECT_EQ(a.chosen_node, "jp2");
  // The star writes favorites.txt; a Favourites section appears above.
  click_item(h, "node-jp1-star");
  click_item(h, "node-sg1-star");
  EXPECT_EQ(read(h.state_folder() / "favorites.txt"), "jp1\nsg1");
  h.run(1);
  EXPECT_TRUE(kit::find_item("region-1-jp")) << "the Favourites row of Japan";
  click_item(h, "node-jp1-star");
  EXPECT_EQ(read(h.state_folder() / "favorites.txt"), "sg1");
  // The automatic row clears the choice: node.txt goes.
  click_item(h, "node-automatic");
  EXPECT_FALSE(a.chosen_node);
  EXPECT_FALSE(std::filesystem::exists(h.state_folder() / "node.txt"));
}

TEST(NodesPanel, SearchWithTypedAndCommittedText) {
  NEED_DISPLAY();
  Harness h({.language = kit::Language::zh_hans, .prepare_state = {}});
  member(h);
  h.run(2);
  click_item(h, "node-search");
  type(h, " TOKYO ");
  EXPECT_EQ(h.app().node_search, " TOKYO ");
  // Every matching region is open while searching; the others are gone.
  EXPECT_TRUE(kit::find_item("node-jp1") && kit::find_item("node-jp2"));
  EXPECT_FALSE(kit::find_item("node-us1"));
  EXPECT_FALSE(kit::find_item("node-automatic"));
  h.save("nodes-search");
  // Committed IME text: the localized region name matches.
  click_away(h);
  h.app().node_search.clear();
  click_item(h, "node-search");
  type(h, "美国");
  EXPECT_TRUE(kit::find_item("node-us1"));
  EXPECT_FALSE(kit::find_item("node-jp1"));
  // A search row chooses, connects and opens its region for later.
  click_item(h, "region-0-us");
  EXPECT_EQ(h.app().account->chosen_node, "us1");
  EXPECT_TRUE(h.app().account->connect_requested);
  EXPECT_TRUE(h.app().expanded_regions.contains("us"));
}

TEST(NodesPanel, KeyboardReachesRowsAndActivates) {
  NEED_DISPLAY();
  Harness h({});
  member(h);
  h.run(2);
  // Tab through the chain until the Japan row holds the focus, then Enter.
  ASSERT_TRUE(tab_to(h, "region-1-jp"));
  h.key(GLFW_KEY_ENTER);
  h.run(2);
  EXPECT_EQ(h.app().account->chosen_node, "jp1");
  EXPECT_TRUE(h.app().account->connect_requested);
  // The search field is in the chain: typing goes in, Tab moves on to the
  // first result.
  kit::key_focus().clear();
  ASSERT_TRUE(tab_to(h, "node-search"));
  type(h, "us");
  EXPECT_EQ(h.app().node_search, "us");
  h.key(GLFW_KEY_TAB);
  h.run(3);
  EXPECT_FALSE(kit::find_item("node-search")->focused);
  ASSERT_TRUE(kit::find_item("region-0-us"));
  EXPECT_TRUE(kit::find_item("region-0-us")->focused);
  h.key(GLFW_KEY_SPACE);
  h.run(2);
  EXPECT_EQ(h.app().account->chosen_node, "us1");
}

// The smallest window: the panel at its least width, the list and the
// open menu inside the window, nothing over the panel's edge.
TEST(NodesPanel, MinimumWindow) {
  NEED_DISPLAY();
  for (auto lang : {kit::Language::en, kit::Language::zh_hant}) {
    Harness::Options o;
    o.width = 780;
    o.height = 600;
    o.language = lang;
    Harness h(o);
    member(h);
    h.app().expanded_regions = {"jp", "us", "sg"};
    h.run(3);
    auto const card = item("node-us1");
    EXPECT_LE(card.max.x, 14 + 210 - 14) << "cards end inside the 210-point panel";
    EXPECT_GT(card.max.x, 150);
    auto const button = centre(item("menu-button"));
    h.click(button.x, button.y);
    h.run(1);
    auto px = h.run(1);
    h.save(std::string("nodes-minimum-") + kLanguages[int(lang)]);
    auto const quit = item("menu-item-6");
    EXPECT_LE(quit.max.x, 780);
    EXPECT_LE(quit.max.y, 600);
    auto const bg = kit::palette()[0];
    EXPECT_GT(share_near(px, 14 + 210 + 3, 400, 14 + 210 + 20, 580, rgba(bg), 6), 0.97);
  }
}

TEST(NodesPanel, StaleListIsFaded) {
  NEED_DISPLAY();
  Harness h({});
  member(h);
  h.app().expanded_regions = {"jp"};
  h.app().account->chosen_node = "jp1";
  auto const bg = kit::palette()[0];
  auto contrast = [&](Pixels const& px) {
    auto const card = item("node-jp1");
    auto const p = px.at(int(card.min.x + 4), int(centre(card).y));
    return std::abs(int(p.b) - int(bg.b)) + std::abs(int(p.r) - int(bg.r));
  };
  auto const fresh = contrast(h.run(3));
  h.app().account->stale = true;  // from the cache, nothing in flight
  auto const stale = contrast(h.run(2));
  h.save("nodes-stale");
  EXPECT_LT(stale, fresh * 0.8) << fresh << " " << stale;
}

TEST(NodesPanel, OfflineTagAndEmptyList) {
  NEED_DISPLAY();
  Harness h({});
  member(h);
  auto& a = *h.app().account;
  a.stale = true;
  a.nodes.clear();
  auto px = h.run(3);
  h.save("nodes-offline-empty");
  EXPECT_TRUE(kit::find_item("nodes-refresh"));
  EXPECT_FALSE(kit::find_item("node-automatic"));
  // While signing in the spinner takes Refresh's place.
  a.signing_in = true;
  h.run(1);
  EXPECT_FALSE(kit::find_item("nodes-refresh"));
  // Without an account record nothing is drawn.
  a.signing_in = false;
  a.me.reset();
  h.run(1);
  EXPECT_FALSE(kit::find_item("nodes-refresh"));
}

// Several hundred nodes: the wheel scrolls the list; the frame time is
// printed for the record.
TEST(NodesPanel, LongListScrollsAndFrameTime) {
  NEED_DISPLAY();
  Harness h({});
  member(h);
  auto& a = *h.app().account;
  static char const* regions[] = {"jp-tokyo", "us-la", "sg", "de-frankfurt", "gb-london", "hk", "kr-seoul", "tw"};
  a.nodes.clear();
  for (int i = 0; i < 400; ++i)
    a.nodes.push_back(node("n" + std::to_string(i), "node-" + std::to_string(i), regions[i % 8]));
  for (auto r : {"jp", "us", "sg", "de", "gb", "hk", "kr", "tw"}) h.app().expanded_regions.insert(r);
  h.run(3);
  auto const before = item("node-n8").min.y;
  h.mouse_to(120, 400);
  h.run(1);
  ImGui_ImplGlfw_ScrollCallback(h.runner().native(), 0, -5);
  h.run(2);
  EXPECT_LT(item("node-n8").min.y, before - 40);
  h.set_capture(false);
  auto const t0 = std::chrono::steady_clock::now();
  h.run(30);
  auto const ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / 30;
  h.set_capture(true);
  std::fprintf(stderr, "frame time with a list of 400 nodes: %.2f ms\n", ms);
  EXPECT_LT(ms, 250.0);
}

}  // namespace
}  // namespace qel::gui::test

// What the QEL program keeps in its state folder comes back at its next
// start. One real start is driven through the user's choices by the
// pointer and the keys (a node connected, a favourite, the settings pages,
// the window moved, the announcement dismissed); the files it leaves are
// read by the next real start, which shows each choice in its controls,
// its log, or the connection it asks the service for.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "control_plane/test_control_plane.hpp"
#include "harness/harness.hpp"
#include "netns.hpp"
#include "program_driver.hpp"
#include "qel-core/base64.hpp"
#include "window_service.hpp"
#include "x_input.hpp"

namespace qel::gui::test {
namespace {

using namespace program;

std::string node_json(std::string const& id, std::string const& region, int load) {
  std::array<std::uint8_t, 32> const pin{};
  return fmt::format(R"({{"id":"{}","name":"{}","region":"{}","host":"127.0.0.1","port":9,"pin":"{}",)"
                     R"("sni":"localhost","udp":true,"tcp":true,"load":{{"score":{},"devices":0}}}})",
                     id, id, region, base64url_encode(pin), load);
}

// The lines of the log that carry the message, joined.
std::string log_lines(std::string const& log, std::string_view message) {
  std::string out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find(message) != std::string::npos) out += line + "\n";
  return out;
}

std::optional<records::Connect> last_connect(qel::test::FakeService const& service) {
  std::optional<records::Connect> out;
  for (auto const& r : service.requests())
    if (auto const* c = std::get_if<records::Connect>(&r.body)) out = *c;
  return out;
}

TEST(ProgramEndToEnd, EveryChoiceInTheStateFolderComesBackAtTheNextStart) {
  QEL_REQUIRE_NETNS();
  NEED_DISPLAY();
  auto stage = program_stage("qel-program-state");
  ASSERT_TRUE(stage.why_not.empty()) << stage.why_not;
  auto const& dir = stage.folder->dir;
  auto const gui = dir / "gui";
  auto service = service_without_runs();
  auto cp_started = stage.ns->run_inside([] { return testcp::TestControlPlane::start(); });
  ASSERT_TRUE(cp_started) << cp_started.error().display();
  auto& cp = **cp_started;
  // Two regions: the automatic choice takes the idle "lo", the user the
  // loaded "de".
  cp.script("GET", "/v1/nodes",
            testcp::Reply::json(200, fmt::format(R"({{"nodes":[{},{}]}})", node_json("n-lo", "lo", 0),
                                                 node_json("n-de", "de", 90))));
  cp.script("GET", "/v1/site",
            testcp::Reply::json(200, R"({"site_name":"QEL","support_url":"","announcement":"Maintenance tonight"})"));
  std::ofstream(gui / "control.txt") << cp.address() << "\n";
  auto const report = dir / "items.txt";
  auto log = [&] {
    std::string text = read_all(gui / "qel.log") + read_all(dir / "gui.out") + "requests:";
    for (auto const& r : cp.requests()) text += " " + r.method + " " + r.target;
    text += "\ncontrols:";
    if (auto r = read_report(report))
      for (auto const& [id, item] : r->items) text += " [" + id + "]";
    return text;
  };
  auto file = [&](char const* name) { return read_all(gui / name); };

  // ---- The first start: the user's choices.
  auto env = program_env(dir, service->path(), report);
  auto first = Program::start(stage.ns->name(), dir / "lock", QEL_GUI_PROGRAM, env, dir / "gui.out");
  ASSERT_GT(first.pid, 0);
  Driver ui(*stage.screen, report);
  ASSERT_TRUE(ui.wait_item("region-1-lo", 30s)) << log();
  ASSERT_TRUE(ui.wait_item("banner-button", 10s)) << log();
  int const opened_x = ui.last().x, opened_y = ui.last().y;
  ASSERT_TRUE(ui.drag("title-bar", 60, 40)) << log();
  ASSERT_TRUE(wait_for([&] { return read_report(report) && read_report(report)->x != opened_x; }, 5s))
      << "the window did not move\n" << log();
  int const moved_x = read_report(report)->x, moved_y = read_report(report)->y;
  EXPECT_NE(moved_y, opened_y);
  ASSERT_TRUE(ui.click_until("banner-button", [&] { return fs::exists(gui / "announcement-dismissed.txt"); }))
      << log();

  // The settings, each page by its tile.
  ASSERT_TRUE(ui.click_until("menu-button", [&] { return ui.has("menu-item-2"); })) << log();
  ASSERT_TRUE(ui.click_until("menu-item-2", [&] { return ui.has("tile/0"); })) << log();
  auto page = [&](char const* tile, char const* control, std::function<bool()> const& done) {
    return ui.click_until(tile, [&] { return ui.has(control); }) && ui.click_until(control, done) &&
           ui.click_until("settings-back", [&] { return ui.has("tile/0"); });
  };
  ASSERT_TRUE(page("tile/0", "choice/Stability first (TCP)", [&] { return file("transport.txt") == "tcp"; })) << log();
  ASSERT_TRUE(page("tile/2", "toggle/Kill switch", [&] { return file("kill-switch.txt") == "1"; })) << log();
  ASSERT_TRUE(page("tile/6", "choice/Light", [&] { return file("theme.txt") == "light"; })) << log();
  std::string const field = "##networks/Networks, one per line (CIDR), e.g. 1.1.1.0/24";
  ASSERT_TRUE(ui.click_until("tile/1", [&] { return ui.has("choice/Only listed networks"); })) << log();
  ASSERT_TRUE(ui.click_until("choice/Only listed networks", [&] { return file("split.txt") == "include"; })) << log();
  ASSERT_TRUE(ui.click(field)) << log();
  ui.type("1.1.1.0/24\n8.8.8.8/32");
  ASSERT_TRUE(wait_for([&] { return file("split-networks.txt") == "1.1.1.0/24\n8.8.8.8/32"; }, 5s))
      << file("split-networks.txt") << "\n" << log();
  ASSERT_TRUE(ui.click_until("settings-back", [&] { return ui.has("tile/0"); })) << log();
  ASSERT_TRUE(ui.click_until("toggle/Usage statistics", [&] { return file("telemetry.txt") == "0"; })) << log();
  ASSERT_TRUE(page("tile/5", "choice/繁體中文", [&] { return file("language.txt") == "zh-Hant"; })) << log();
  ASSERT_TRUE(ui.click_until("settings-close", [&] { return !ui.has("tile/0"); })) << log();

  // A node by its region, a favourite, then the other region: the last is
  // the chosen node, both are recent.
  ASSERT_TRUE(ui.click_until("region-1-lo", [&] { return file("recent.txt") == "n-lo"; })) << log();
  ASSERT_TRUE(ui.click_until("node-n-lo-star", [&] { return file("favorites.txt").find("n-lo") != std::string::npos; }))
      << log();
  auto const de = ui.has("region-3-de") ? "region-3-de" : "region-2-de";
  ASSERT_TRUE(ui.click_until(de, [&] { return file("recent.txt") == "n-de\nn-lo"; })) << file("recent.txt") << log();
  EXPECT_EQ(file("node.txt"), "n-de");
  ASSERT_TRUE(wait_for([&] { return fs::exists(gui / "account-cache.json"); }, 5s)) << log();
  std::string const first_log = log();
  ::kill(first.pid, SIGTERM);
  ASSERT_TRUE(first.wait_end(20s)) << log();
  EXPECT_TRUE(fs::exists(gui / "window.txt")) << log();

  // Two files the window reads and never writes, set by hand as a user would.
  // (Off: on is what the software renderer's marker gives by itself.)
  std::ofstream(gui / "low-graphics.txt") << "0\n";
  std::ofstream(gui / "renderer.txt") << "opengl\n";

  // ---- The next start. Its account load waits a while: what shows
  // before it comes from the files.
  std::atomic<bool> me_answered{false};
  std::atomic<int> me_asked{0};
  cp.on_request([&](testcp::LoggedRequest const& r) {
    if (r.method != "GET" || !r.target.starts_with("/v1/me") || me_asked++ > 0) return;
    std::this_thread::sleep_for(4s);
    me_answered = true;
  });
  auto const requests_before = cp.requests().size();
  std::vector<std::string> env2;
  for (auto const& e : env)
    if (!e.starts_with("QEL_LOW_GFX=")) env2.push_back(e);
  fs::remove(report);
  auto second = Program::start(stage.ns->name(), dir / "lock", QEL_GUI_PROGRAM, env2, dir / "gui2.out");
  ASSERT_GT(second.pid, 0);
  Driver next(*stage.screen, report);
  // In every case a region row in the first section: Recent, else Favourites.
  ASSERT_TRUE(next.wait_item("region-1-lo", 30s)) << log();
  bool const from_cache = !me_answered;
  auto const shown = next.last();
  auto const second_log = [&] { return read_all(gui / "qel.log"); };
  auto const drawn = next.grab("state-next-start");

  // The connection the next start asks for carries the kept connection settings and node.
  auto connects = [&] {
    std::size_t n = 0;
    for (auto const& r : service->requests()) n += std::holds_alternative<records::Connect>(r.body);
    return n;
  };
  auto const connects_before = connects();
  ASSERT_TRUE(next.click_until("home-main-button", [&] { return connects() > connects_before; })) << log();
  ASSERT_TRUE(wait_for([&] { return me_answered.load(); }, 10s));
  ASSERT_TRUE(wait_for([&] {
    std::size_t sites = 0;
    auto const all = cp.requests();
    for (std::size_t i = requests_before; i < all.size(); ++i) sites += all[i].target.starts_with("/v1/site");
    return sites > 0;
  }, 10s));
  std::this_thread::sleep_for(1s);  // the site's answer is drawn
  bool const announcement_shown = next.has("banner-button");
  // The settings in the kept language: their controls are named in it.
  ASSERT_TRUE(next.click_until("menu-button", [&] { return next.has("menu-item-2"); })) << log();
  ASSERT_TRUE(next.click_until("menu-item-2", [&] { return next.has("tile/0"); })) << log();
  bool const in_language = next.has("toggle/使用統計");
  (void)next.grab("state-next-start-settings");
  ::kill(second.pid, SIGTERM);
  ASSERT_TRUE(second.wait_end(20s)) << log();
  std::size_t start_events = 0;
  {
    auto const all = cp.requests();
    for (std::size_t i = requests_before; i < all.size(); ++i)
      start_events += all[i].target.starts_with("/v1/events") && all[i].body.find("app_start") != std::string::npos;
  }
  auto const connect = last_connect(*service);
  auto const* account = connect ? std::get_if<records::Target::Account>(&connect->target.body) : nullptr;
  std::string const log2 = second_log();

  struct Row {
    char const* file;
    bool shown;
    std::string detail;
  };
  Row const rows[] = {
      {"recent.txt", shown.items.contains("region-1-de") && shown.items.contains("region-1-lo"), "a Recent section first"},
      {"favorites.txt", shown.items.contains("region-2-lo") && !shown.items.contains("region-2-de"),
       "a Favourites section second, holding lo only"},
      {"node.txt", account && account->node.id == "n-de", "the connection goes to the chosen node"},
      {"account-cache.json", from_cache, "the node list before the account load answered"},
      {"window.txt", shown.x == moved_x && shown.y == moved_y,
       fmt::format("at {} {}, moved to {} {}", shown.x, shown.y, moved_x, moved_y)},
      {"theme.txt", log_lines(log2, "appearance").find("light=true") != std::string::npos, log_lines(log2, "appearance")},
      {"language.txt", in_language, "the settings named in Traditional Chinese"},
      {"kill-switch.txt", connect && connect->kill_switch, "the connection asks for the kill switch"},
      {"transport.txt", connect && connect->options.transport == records::Transport::Tcp, "TCP"},
      {"split.txt", connect && connect->options.split == records::SplitMode::Include, "only the listed networks"},
      {"split-networks.txt", connect && connect->options.networks.size() == 2, "the two typed networks"},
      {"telemetry.txt", start_events == 0, "no start event sent"},
      {"announcement-dismissed.txt", !announcement_shown, "no announcement banner"},
      {"low-graphics.txt", log_lines(log2, "graphics mode").find("low_graphics=false") != std::string::npos,
       log_lines(log2, "graphics mode")},
      {"renderer.txt", log_lines(log2, "window renderer").find("renderer=OpenGL") != std::string::npos,
       log_lines(log2, "window renderer")},
  };
  for (auto const& r : rows) EXPECT_TRUE(r.shown) << r.file << " was not read back: " << r.detail << "\n" << file(r.file);
  std::fprintf(stderr, "first start:\n%s\n", log_lines(first_log, "window renderer").c_str());
  (void)drawn;
  if (::testing::Test::HasFailure()) std::fprintf(stderr, "%s\n", log().c_str());
}

}  // namespace
}  // namespace qel::gui::test

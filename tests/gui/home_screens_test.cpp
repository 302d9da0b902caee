// The home card and the connection details in a real window under Xvfb:
// every look and language, idle, connecting and connected, saved as PNG and
// probed for their regions and for text that fits.

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <fstream>

#include "harness/harness.hpp"
#include "window_service.hpp"
#include "home_support.hpp"
#include "qel-gui/kit/texts.hpp"
#include "qel-gui/kit/theme.hpp"
#include "qel-gui/screens/home.hpp"

namespace qel::gui::test {
namespace {

using window::Pixels;
using namespace std::chrono_literals;

Pixels::Rgba rgba(kit::Color c) { return {c.r, c.g, c.b, 255}; }

kit::Color accent(bool light) { return light ? kit::Color::rgb(0x1f62d4) : kit::Color::rgb(0x5b9cff); }
kit::Color amber(bool light) { return light ? kit::Color::rgb(0x955700) : kit::Color::rgb(0xe0a848); }
kit::Color grey(bool light) { return light ? kit::Color::rgb(0x5a6682) : kit::Color::rgb(0x7c88a8); }

// The details area of a 960 x 680 window with the node list shown.
constexpr float kLeft = 14 + 0.26f * (960 - 28) + 22;
constexpr float kDetailsTop = 666 - 190;

enum class Run { idle, connecting, connected };

// A service that runs a tunnel in the phase the case names (none when idle).
std::unique_ptr<qel::test::FakeService> service_for(Run run) {
  if (run == Run::idle) return service_running({});
  return service_running({running_tunnel(run == Run::connected ? records::PhaseState::Connected
                                                               : records::PhaseState::Connecting)});
}

// The window follows the service's run, as one found at its start; a
// connected one gets an hour's age and traffic to chart.
void set_run(Harness& h, Run run) {
  auto& a = h.app();
  if (run == Run::idle) return;
  bool const up = run == Run::connected;
  ASSERT_TRUE(follow_runs(h, {running_tunnel(up ? records::PhaseState::Connected : records::PhaseState::Connecting)},
                          up ? app::ConnectionLook::connected : app::ConnectionLook::pending));
  if (up) {
    a.connected_since = a.now() - 3725s;
    a.connection.rate_samples.clear();
    for (int i = 0; i < 40; ++i)
      a.connection.rate_samples.push_back({float(60000 + 40000 * std::sin(i / 4.0)), float(12000 + 6000 * std::cos(i / 3.0))});
  }
}

TEST(HomeScreens, CardAndDetailsInEveryLookAndLanguage) {
  NEED_DISPLAY();
  static char const* const langs[] = {"en", "zh-Hans", "zh-Hant"};
  static char const* const runs[] = {"idle", "connecting", "connected"};
  for (bool light : {false, true}) {
    for (auto lang : {kit::Language::en, kit::Language::zh_hans, kit::Language::zh_hant}) {
      for (auto run : {Run::idle, Run::connecting, Run::connected}) {
        auto const service = service_for(run);
        Harness h({.language = lang, .prepare_state = [&](auto const& dir) {
                     std::ofstream(dir / "theme.txt") << (light ? "light" : "dark");
                   }},
                  {.service_endpoint = service->path()});
        ASSERT_TRUE(h.app().cjk_loaded());
        h.app().account.emplace();
        member_with_plan(*h.app().account);
        std::string const name = std::string("home-") + (light ? "light-" : "dark-") + langs[int(lang)] + "-" +
                                 runs[int(run)];
        set_run(h, run);
        auto px = h.run(4);
        h.save(name);
        auto const& r = screens::last_home_rects();
        // The main button: Connect in the accent fill, Disconnect in its grey.
        int const bx = int(r.button_min.x) + 12, by = int(r.button_min.y) + 6;
        auto const fill = run == Run::idle ? accent(light)
                                           : (light ? kit::Color::rgb(0xdce0ea) : kit::Color::rgb(0x3a384a));
        EXPECT_GT(share_near(px, bx, by, bx + 30, by + 8, rgba(fill), 12), 0.9) << name;
        EXPECT_FLOAT_EQ(r.button_max.x - r.button_min.x, 220) << name;
        // The Japanese flag left of the title: white with red in the middle.
        ASSERT_GT(r.flag_max.x, r.flag_min.x) << name;
        int const fx = int(r.flag_min.x + 19), fy = int(r.flag_min.y + 13);
        auto const centre = px.at(fx, fy), corner = px.at(int(r.flag_min.x) + 4, int(r.flag_min.y) + 4);
        EXPECT_GT(centre.r, 150) << name;
        EXPECT_LT(centre.g, 90) << name;
        EXPECT_GT(corner.g, 200) << name;
        EXPECT_LE(r.title_right, 938) << name;
        // The details' status dot: grey, amber, accent.
        auto const dot = run == Run::idle ? grey(light) : run == Run::connecting ? amber(light) : accent(light);
        EXPECT_GT(share_near(px, int(kLeft + 3), int(kDetailsTop + 11), int(kLeft + 9), int(kDetailsTop + 17),
                             rgba(dot), 10),
                  0.8)
            << name;
        // The chart draws its download line in the accent colour once traffic flows.
        double const chart = share_near(px, int(kLeft + 420), int(kDetailsTop + 80), 930, int(kDetailsTop + 176),
                                        rgba(accent(light)), 40);
        if (run == Run::connected)
          EXPECT_GT(chart, 0.01) << name;
        else
          EXPECT_LT(chart, 0.002) << name;
      }
    }
  }
}

// The smallest window, 780 x 600, in the widest language: the card stays
// above the details, the figures left of the traffic block.
TEST(HomeScreens, NothingOverlapsAtTheMinimumSize) {
  NEED_DISPLAY();
  for (auto lang : {kit::Language::en, kit::Language::zh_hant}) {
    auto const service = service_for(Run::connected);
    Harness h({.width = 780, .height = 600, .language = lang, .prepare_state = {}}, {.service_endpoint = service->path()});
    h.app().account.emplace();
    member_with_plan(*h.app().account);
    h.app().account->nodes[0].name = "a-very-long-node-name-that-does-not-fit-anywhere-at-all-01";
    h.app().account->nodes[0].region = "jp-a very long city name that goes on and on";
    set_run(h, Run::connected);
    h.app().connection.connection_notice = Worded::same("A long failure text that has to wrap onto a second line inside the card.");
    auto px = h.run(4);
    h.save(std::string("home-minimum-") + (lang == kit::Language::en ? "en" : "zh-Hant"));
    auto const& r = screens::last_home_rects();
    float const left = 14 + 210 + 22, right = 780 - 14 - 8;
    EXPECT_GE(r.flag_min.x, left);
    EXPECT_LE(r.title_right, right);
    EXPECT_GE(r.button_min.x, left);
    EXPECT_LE(r.button_max.x, right);
    EXPECT_LT(r.button_max.y, 586 - 190);
    // The chart still has its grid: muted dashes right of the figures.
    EXPECT_GT(share_near(px, int(left + 400), 586 - 190 + 60, int(right - 10), 586 - 10,
                         rgba(kit::light_theme.load() ? accent(true) : accent(false)), 40),
              0.005);
  }
}

// Frame time with the details' chart full (60 samples, connected), on
// llvmpipe; printed for the record, bounded loosely.
TEST(HomeScreens, FrameTimeWithTheChart) {
  NEED_DISPLAY();
  auto const service = service_for(Run::connected);
  Harness h({}, {.service_endpoint = service->path()});
  h.app().account.emplace();
  member_with_plan(*h.app().account);
  set_run(h, Run::connected);
  for (int i = 0; i < 20; ++i) h.app().connection.rate_samples.push_back({float(i * 1000), float(i * 300)});
  ASSERT_EQ(h.app().connection.rate_samples.size(), 60u);
  h.run(5);
  h.set_capture(false);
  auto const t0 = std::chrono::steady_clock::now();
  h.run(60);
  auto const per_frame = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / 60;
  h.set_capture(true);
  std::fprintf(stderr, "frame time with the home card and a full chart: %.2f ms\n", per_frame);
  EXPECT_LT(per_frame, 200.0);
}

}  // namespace
}  // namespace qel::gui::test

// A network the kill switch holds, in the real window against a fake
// service: the hold's colour whether a run keeps it or none does, the
// release after Disconnect, Enter in the link field under the hold, and
// the hold's words after a language change.

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include "harness/harness.hpp"
#include "qel-gui/connection/texts.hpp"
#include "qel-gui/kit/focus.hpp"
#include "qel-gui/kit/items.hpp"
#include "qel-gui/screens/details.hpp"
#include "qel-gui/screens/settings_widgets.hpp"
#include "window_service.hpp"

namespace qel::gui::test {
namespace {

using window::Pixels;

std::string const kHoldLink = "qel://127.0.0.1:4433?pin=" + std::string(43, 'A') + "&token=t";

// A service whose kill switch holds the network with no run: its greeting
// and statuses say so until a release lets go. With a gate, a release is
// answered once the test opens it.
std::unique_ptr<qel::test::FakeService> service_holding(std::shared_ptr<std::atomic<bool>> engaged,
                                                        std::shared_ptr<std::latch> gate = nullptr) {
  return std::make_unique<qel::test::FakeService>(
      qel::test::FakeService::temp_path(), [engaged, gate](qel::test::FakeConnection& c) {
        auto status = [&] { return records::Status{"0.1.84", {}, true, engaged->load()}; };
        if (!c.greet("0.1.84", 1, status())) return;
        c.serve([&](records::Request const& r) -> std::optional<records::Message> {
          using records::Message;
          if (std::holds_alternative<records::Request::ReleaseKillSwitch>(r.body)) {
            if (gate) gate->wait();
            engaged->store(false);
          }
          if (std::holds_alternative<records::Request::Status>(r.body)) return Message{Message::Status{status()}};
          return Message{Message::Done{}};
        });
      });
}

std::size_t count_of(qel::test::FakeService const& s, std::size_t body_index) {
  std::size_t n = 0;
  for (auto const& r : s.requests()) n += r.body.index() == body_index;
  return n;
}

// Pixels of one colour down the card's middle column, under its button:
// the map's centre mark, in the connection's colour.
int column_share(Pixels const& px, kit::Color c) {
  auto const& r = screens::last_home_rects();
  int const x = int((r.button_min.x + r.button_max.x) / 2);
  int n = 0;
  for (int y = int(r.button_max.y) + 4; y < 666 - 190; ++y) {
    auto const p = px.at(x, y);
    n += std::abs(p.r - c.r) + std::abs(p.g - c.g) + std::abs(p.b - c.b) <= 6;
  }
  return n;
}

// The server row's dot.
Pixels::Rgba dot(Pixels const& px) {
  auto const row = kit::find_item("server-row");
  if (!row) return {};
  return px.at(int(row->min.x + 5), int((row->min.y + row->max.y) / 2));
}

TEST(WindowHold, AHoldLooksTheSameWhetherARunKeepsItOrNone) {
  NEED_DISPLAY();
  auto const amber = kit::palette()[10], grey = kit::palette()[11];
  struct Look {
    Pixels::Rgba dot;
    int amber, grey;
  };
  auto look_of = [&](char const* name, std::unique_ptr<qel::test::FakeService> const& service,
                     std::vector<records::RunInfo> runs, bool engaged, auto&& ready) {
    Harness h({}, {.service_endpoint = service->path(), .runs = std::move(runs), .kill_switch_engaged = engaged});
    h.app().link = kHoldLink;
    h.mouse_to(2, 670);
    EXPECT_TRUE(frames_until(h, [&] { return ready(h.app()); })) << name;
    auto const px = h.run(3);
    h.save(std::string("hold-look-") + name);
    return Look{dot(px), column_share(px, amber), column_share(px, grey)};
  };
  auto const held = std::make_shared<std::atomic<bool>>(true);
  auto const stray_service = service_holding(held);
  auto const stray = look_of("no-run", stray_service, {}, true,
                             [](app::App& a) { return a.connection.stray_hold.has_value(); });
  auto const run_service = service_running({holding_run()});
  auto const followed = look_of("followed", run_service, {holding_run()}, true,
                                [](app::App& a) { return a.connection.hold_notice.has_value(); });
  auto const idle_service = service_running({});
  auto const idle = look_of("idle", idle_service, {}, false, [](app::App&) { return true; });

  Pixels::Rgba const amber_px{amber.r, amber.g, amber.b, 255}, grey_px{grey.r, grey.g, grey.b, 255};
  EXPECT_EQ(followed.dot, amber_px);
  EXPECT_EQ(stray.dot, amber_px) << "the hold's colour without a run too";
  EXPECT_EQ(idle.dot, grey_px);
  EXPECT_GT(followed.amber, 0);
  EXPECT_GT(stray.amber, 0) << "the map marks the hold in amber";
  EXPECT_EQ(stray.grey, 0);
  EXPECT_GT(idle.grey, 0);
}

// A service holding the network with no run whose connections fail as
// the real one's do: started, then ended with the run's error.
std::unique_ptr<qel::test::FakeService> holding_and_failing(records::WireError failure) {
  return std::make_unique<qel::test::FakeService>(
      qel::test::FakeService::temp_path(), [failure](qel::test::FakeConnection& c) {
        auto status = [] { return records::Status{"0.1.84", {}, true, true}; };
        if (!c.greet("0.1.84", 1, status())) return;
        c.serve([&](records::Request const& r) -> std::optional<records::Message> {
          using records::Message;
          if (std::holds_alternative<records::Request::Connect>(r.body)) {
            c.send(Message{Message::Started{7}});
            return Message{Message::Ended{7, failure}};
          }
          if (std::holds_alternative<records::Request::Status>(r.body)) return Message{Message::Status{status()}};
          return Message{Message::Done{}};
        });
      });
}

// The ink of a line the frame drew (its recorded place), by the dark
// look's hue: the error red (240, 112, 138) and the amber (224, 168, 72).
struct Ink {
  int red = 0, amber = 0;
};
Ink ink_of(Pixels const& px, std::string_view id) {
  Ink ink;
  auto const line = kit::find_text(id);
  if (!line) return ink;
  for (int y = int(line->min.y); y < int(line->max.y); ++y)
    for (int x = int(line->min.x); x < int(line->max.x); ++x) {
      auto const p = px.at(x, y);
      if (p.r < 150) continue;
      ink.red += p.r - p.g > 80 && p.b > p.g;
      ink.amber += p.g - p.b > 50;
    }
  return ink;
}

// Reconnect under a hold no run keeps, failing: the card says why (the
// red line under Connect, as after any failed attempt) while every
// surface keeps drawing the hold in amber, the kill-switch page's line too.
TEST(WindowHold, AFailedReconnectUnderAHoldWithNoRunShowsWhy) {
  NEED_DISPLAY();
  using R = records::ErrorRoot;
  struct Case {
    char const* name;
    records::WireError failure;
    std::string reason;
  };
  std::vector<Case> const cases = {
      {"node-stopped",
       {{"connecting to the node", "connection refused"}, R{R::Other{}}, std::nullopt},
       "The connection failed. Try again, or choose another node; details are in the log."},
      {"control-plane-down",
       {{"asking for admission", "could not connect to server"}, R{R::Unreachable{"could not connect to server"}},
        std::nullopt},
       "The service cannot be reached. Check the network and try again."},
      {"service-busy",
       {{"another connection is running"}, R{R::Service{records::ServiceCode::Busy}}, std::nullopt},
       "The previous connection is still ending. Try again in a moment."},
  };
  for (auto const& c : cases) {
    auto const service = holding_and_failing(c.failure);
    Harness h({}, {.service_endpoint = service->path(), .runs = {}, .kill_switch_engaged = true});
    auto const amber = kit::palette()[10];
    Pixels::Rgba const amber_px{amber.r, amber.g, amber.b, 255};
    h.app().link = kHoldLink;
    h.mouse_to(2, 670);
    ASSERT_TRUE(frames_until(h, [&] { return h.app().connection.stray_hold.has_value(); })) << c.name;
    h.run(2);
    auto const chips = screens::last_home_rects().chips;
    ASSERT_FALSE(chips.empty()) << c.name;
    ASSERT_EQ(chips.front().id, 0) << c.name;
    h.click(chips.front().at.x + 12, chips.front().at.y + 10);
    h.mouse_to(2, 670);
    ASSERT_TRUE(frames_until(h, [&] {
      return !h.app().has_connection_task() && h.app().connection.connection_notice.has_value();
    })) << c.name;
    auto const px = h.run(3);
    h.save(std::string("hold-failed-reconnect-") + c.name);
    EXPECT_TRUE(h.app().connection.stray_hold) << c.name << ": the hold stays";
    EXPECT_EQ(h.app().look(), app::ConnectionLook::none) << c.name;
    EXPECT_EQ(h.app().connection.connection_notice->in({}), c.reason) << c.name;
    auto const failure = kit::find_text("home-failure");
    ASSERT_TRUE(failure) << c.name << ": the reason is drawn under Connect";
    EXPECT_EQ(failure->text, c.reason) << c.name;
    EXPECT_GT(ink_of(px, "home-failure").red, 20) << c.name << ": in red";
    EXPECT_EQ(ink_of(px, "home-failure").amber, 0) << c.name;
    EXPECT_GT(ink_of(px, "details-status").amber, 20) << c.name << ": the status line keeps the hold's colour";
    EXPECT_EQ(dot(px), amber_px) << c.name << ": the dot keeps the hold's colour";
    EXPECT_GT(column_share(px, amber), 0) << c.name << ": the map keeps the hold's colour";

    // The kill-switch page says the hold in the same amber.
    h.app().settings_open = true;
    h.app().shown_settings_page = app::SettingsPage::KillSwitch;
    auto const page = h.run(3);
    h.save(std::string("hold-failed-reconnect-page-") + c.name);
    auto const held = ink_of(page, "kill-switch-hold");
    EXPECT_GT(held.amber, 20) << c.name;
    EXPECT_EQ(held.red, 0) << c.name;
  }
}

// A window started while the service held: Disconnect lets go, and the
// statuses the release brings before its own answer show no hold again.
TEST(WindowHold, DisconnectLetsGoAndTheHoldStaysReleased) {
  NEED_DISPLAY();
  auto const engaged = std::make_shared<std::atomic<bool>>(true);
  auto const gate = std::make_shared<std::latch>(1);
  auto const service = service_holding(engaged, gate);
  Harness h({}, {.service_endpoint = service->path(), .runs = {}, .kill_switch_engaged = true});
  h.mouse_to(2, 670);
  h.run(2);
  ASSERT_TRUE(h.app().connection.stray_hold);
  ASSERT_TRUE(screens::last_home_rects().button_enabled);
  press_main_button(h);
  std::size_t const release = records::Request::Body(records::Request::ReleaseKillSwitch{}).index();
  std::size_t const status = records::Request::Body(records::Request::Status{}).index();
  bool came_back = false;
  // The release reached the service (after its greeting) and waits for its
  // answer: the frames meanwhile show no hold.
  bool const asked = frames_until(h, [&] {
    came_back |= h.app().connection.stray_hold.has_value();
    return count_of(*service, release) > 0;
  });
  for (int i = 0; i < 10 && asked; ++i) {
    h.run(1);
    came_back |= h.app().connection.stray_hold.has_value();
  }
  gate->count_down();
  ASSERT_TRUE(asked);
  auto released_and_asked = [&] {
    came_back |= h.app().connection.stray_hold.has_value();
    auto const requests = service->requests();
    auto const at = std::find_if(requests.begin(), requests.end(),
                                 [&](records::Request const& r) { return r.body.index() == release; });
    return at != requests.end() && std::any_of(at, requests.end(), [&](records::Request const& r) {
             return r.body.index() == status;
           });
  };
  ASSERT_TRUE(frames_until(h, released_and_asked));
  for (int i = 0; i < 20; ++i) {
    h.run(1);
    came_back |= h.app().connection.stray_hold.has_value();
  }
  h.save("hold-released");
  EXPECT_FALSE(came_back) << "\"Network cut off\" came back after Disconnect";
  EXPECT_FALSE(h.app().connection.stray_hold);
  EXPECT_EQ(count_of(*service, release), 1u);
  EXPECT_EQ(h.app().look(), app::ConnectionLook::none);
}

// Under a hold no run keeps the button reads Disconnect: Enter in the link
// field starts no connection.
TEST(WindowHold, EnterInTheLinkFieldConnectsOnlyUnderConnect) {
  NEED_DISPLAY();
  auto const engaged = std::make_shared<std::atomic<bool>>(true);
  auto const service = service_holding(engaged);
  Harness h({}, {.service_endpoint = service->path(), .runs = {}, .kill_switch_engaged = true});
  h.app().link = kHoldLink;
  h.mouse_to(-10, -10);
  h.run(2);
  ASSERT_TRUE(h.app().connection.stray_hold);
  kit::key_focus().clear();
  h.key(GLFW_KEY_TAB);
  h.run(3);
  ASSERT_TRUE(kit::find_item("link-field") && kit::find_item("link-field")->focused);
  h.key(GLFW_KEY_ENTER);
  h.run(10);
  std::size_t const connect = records::Request::Body(records::Request::Connect{}).index();
  EXPECT_FALSE(h.app().connection.connection);
  EXPECT_EQ(count_of(*service, connect), 0u);
  EXPECT_TRUE(h.app().connection.stray_hold);
}

// The hold's words follow the language chosen on the Language page.
TEST(WindowHold, TheHoldsWordsFollowALanguageChange) {
  NEED_DISPLAY();
  auto const engaged = std::make_shared<std::atomic<bool>>(true);
  auto const service = service_holding(engaged);
  Harness h({}, {.service_endpoint = service->path(), .runs = {}, .kill_switch_engaged = true});
  auto& a = h.app();
  // The status line's words as the frame drew them.
  auto drawn = [] {
    auto const line = kit::find_text("details-status");
    return line ? line->text : std::string("(no status line)");
  };
  h.run(2);
  EXPECT_EQ(drawn(), "Network cut off (kill switch): no connection is running. Reconnect, or press Disconnect to let "
                     "the network go.");
  a.settings_open = true;
  a.shown_settings_page = app::SettingsPage::Language;
  h.mouse_to(2, 670);
  h.run(2);
  auto const* chinese = [] {
    for (auto const& w : screens::widgets_drawn())
      if (w.label == "简体中文") return &w;
    return static_cast<screens::WidgetRecord const*>(nullptr);
  }();
  ASSERT_TRUE(chinese);
  h.click((chinese->min.x + chinese->max.x) / 2, (chinese->min.y + chinese->max.y) / 2);
  h.run(2);
  ASSERT_EQ(a.language, kit::Language::zh_hans);
  a.settings_open = false;
  h.run(3);
  h.save("hold-words-zh-hans");
  EXPECT_EQ(drawn(), "已切断网络(终止开关): 没有正在运行的连接。可重新连接,或点“断开连接”放开网络。");
}

}  // namespace
}  // namespace qel::gui::test

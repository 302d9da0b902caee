// The App with its runtime and service link in a real window: a run the
// service has at start is followed, and quitting through the close
// question ends it in bounded time with the kill switch released.

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "harness/harness.hpp"
#include "qel-gui/app/app_host.hpp"
#include "qel-gui/kit/theme.hpp"
#include "qel-gui/shell/crash_record.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include "window_service.hpp"

namespace qel::gui::test {
namespace {

using window::Pixels;
using namespace std::chrono_literals;

Pixels::Rgba rgba(kit::Color c) { return {c.r, c.g, c.b, 255}; }

// Frames until done or the limit; the tasks run on the App's own threads.
bool asked(qel::test::FakeService const& s, std::size_t index) {
  for (auto const& r : s.requests())
    if (r.body.index() == index) return true;
  return false;
}

TEST(WindowApp, FollowsTheServicesRunAndQuitReleasesTheKillSwitch) {
  NEED_DISPLAY();
  struct Case {
    char const* name;
    bool service_answers;
    std::chrono::milliseconds at_least, at_most;
  };
  for (auto const& c : {Case{"the service ends the run", true, 0ms, 3000ms},
                        Case{"the service never answers", false, 4500ms, 8000ms}}) {
    auto service = service_with_run(c.service_answers);
    int watchdogs = 0, placement_saves = 0;
    app::ShellHooks hooks;
    hooks.start_exit_watchdog = [&] { ++watchdogs; };
    hooks.on_exit = [&] { ++placement_saves; };
    Harness h({}, {.service_endpoint = service->path(), .runs = {running_tunnel()}, .hooks = std::move(hooks)});
    ASSERT_NE(h.app().host(), nullptr);
    EXPECT_GE(h.app().host()->runtime().threads(), 2u) << c.name;
    // The card shows the run's phase from the first frame: the connected tint.
    auto px = h.run(2);
    ASSERT_TRUE(h.app().connection.connection) << c.name;
    EXPECT_EQ(h.app().connection.connection->node_id, "n1") << c.name;
    EXPECT_EQ(h.app().look(), app::ConnectionLook::connected) << c.name;
    EXPECT_GT(share_near(px, 200, 0, 400, 2, rgba(kit::palette()[15]), 4), 0.9) << c.name;
    // While a connection runs the window wakes every 500 ms by itself.
    EXPECT_EQ(h.last_frame().requests.repaint_after, std::optional(500ms)) << c.name;
    if (c.service_answers) h.save("app-following-run");
    // The follow task reached the service on the runtime.
    std::size_t const status_index = records::Request::Body(records::Request::Status{}).index();
    ASSERT_TRUE(frames_until(h, [&] { return asked(*service, status_index); }, 5s)) << c.name;

    // Close: the question, then "Disconnect and quit" from the keyboard.
    h.click(960 - 23, 18);
    h.run(1);
    ASSERT_TRUE(h.app().close_question_open) << c.name;
    h.key(GLFW_KEY_TAB);
    h.run(1);
    h.key(GLFW_KEY_ENTER);
    h.run(3);
    ASSERT_TRUE(h.runner().closed()) << c.name;

    auto const started = std::chrono::steady_clock::now();
    h.app().on_exit();  // what the runner calls once the window has closed
    auto const took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, c.at_least) << c.name;
    EXPECT_LE(took, c.at_most) << c.name;
    EXPECT_TRUE(saw_disconnect(*service, true)) << c.name;
    EXPECT_FALSE(saw_disconnect(*service, false)) << c.name;
    EXPECT_FALSE(h.app().connection.connection) << c.name;
    EXPECT_EQ(watchdogs, 1) << c.name;
    EXPECT_EQ(placement_saves, 1) << c.name;
    h.app().on_exit();  // once per process
    EXPECT_EQ(watchdogs, 1) << c.name;
  }
}

TEST(WindowApp, WithoutRunsNothingIsFollowedAndExitReturnsAtOnce) {
  NEED_DISPLAY();
  auto service = service_with_run();
  Harness h({}, {.service_endpoint = service->path(), .runs = {}, .hooks = {}});
  h.run(2);
  EXPECT_FALSE(h.app().connection.connection);
  EXPECT_EQ(h.app().look(), app::ConnectionLook::none);
  // Nothing runs in low graphics: a wake-up every 3 s serves the timers.
  EXPECT_EQ(h.last_frame().requests.repaint_after, std::optional(3000ms));
  auto const started = std::chrono::steady_clock::now();
  h.app().on_exit();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
  for (auto const& r : service->requests()) EXPECT_FALSE(std::holds_alternative<records::Request::Disconnect>(r.body));
}

// The service holds the network with no run: the card offers the release,
// and closing the window (no question: no connection runs) lets go of it
// before the exit returns; the exit sequence asks no more than that. The
// exit also marks the copy as exiting for its focus watcher.
TEST(WindowApp, ClosingUnderAHoldWithNoRunReleasesTheKillSwitch) {
  NEED_DISPLAY();
  // Engaged with no run until it is asked to let go.
  auto engaged = std::make_shared<std::atomic<bool>>(true);
  auto service = std::make_unique<qel::test::FakeService>(
      qel::test::FakeService::temp_path(), [engaged](qel::test::FakeConnection& c) {
        auto status = [&] { return records::Status{"0.1.84", {}, true, engaged->load()}; };
        if (!c.greet("0.1.84", 1, status())) return;
        c.serve([&](records::Request const& r) -> std::optional<records::Message> {
          if (std::holds_alternative<records::Request::ReleaseKillSwitch>(r.body)) engaged->store(false);
          if (std::holds_alternative<records::Request::Status>(r.body))
            return records::Message{records::Message::Status{status()}};
          return records::Message{records::Message::Done{}};
        });
      });
  Harness h({}, {.service_endpoint = service->path(), .runs = {}, .kill_switch_engaged = true, .hooks = {}});
  h.run(2);
  ASSERT_TRUE(h.app().connection.stray_hold);
  ASSERT_FALSE(h.app().connection.connection);
  std::atomic<bool> exiting{false};
  h.app().exit_begun = &exiting;
  auto releases = [&] {
    std::size_t n = 0;
    for (auto const& r : service->requests()) n += std::holds_alternative<records::Request::ReleaseKillSwitch>(r.body);
    return n;
  };
  EXPECT_EQ(releases(), 0u);
  h.click(960 - 23, 18);
  h.run(2);
  ASSERT_TRUE(h.runner().closed());
  EXPECT_FALSE(h.app().close_question_open);
  auto const started = std::chrono::steady_clock::now();
  h.app().on_exit();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(exiting.load());
  EXPECT_EQ(releases(), 1u) << "the hold was not let go of on the way out";
  EXPECT_FALSE(h.app().connection.stray_hold);
  for (auto const& r : service->requests()) EXPECT_FALSE(std::holds_alternative<records::Request::Disconnect>(r.body));
}

TEST(WindowApp, TheLastCrashIsReportedOnceWithTheAccountModel) {
  NEED_DISPLAY();
  std::vector<std::pair<std::string, std::string>> events;
  app::ShellHooks hooks;
  hooks.record_telemetry = [&](app::App&, std::string const& e, std::string const& p) { events.emplace_back(e, p); };
  auto const long_text = "  boom " + std::string(1200, 'x');
  Harness h({.prepare_state =
                 [&](auto const& dir) {
                   std::ofstream(dir / "crash.txt")
                       << shell::format_crash_record({1700000000, long_text, "frame 0\nframe 1"});
                 }},
            {.hooks = std::move(hooks)});
  auto const crash = h.state_folder() / "crash.txt";
  h.run(2);
  EXPECT_TRUE(events.empty()) << "without accounts nothing is reported";
  EXPECT_TRUE(std::filesystem::exists(crash)) << "and the record waits";
  h.app().account.emplace();
  h.run(2);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "crash");
  auto const props = nlohmann::json::parse(events[0].second);
  EXPECT_EQ(props["message"], long_text.substr(2, 1000));
  EXPECT_EQ(props["where"], "main");
  EXPECT_EQ(props["at"], "1700000000");
  EXPECT_FALSE(std::filesystem::exists(crash));
}

TEST(WindowApp, ACrashRecordOfAnyBytesNeverStopsTheWindow) {
  NEED_DISPLAY();
  struct Case {
    std::string what, file;
    std::optional<std::string> message;  // none: not reported, the file stays
  };
  // A cut at 1000 bytes would split the last character.
  std::string const wide = std::string(999, 'x') + "界";
  Case const cases[] = {
      {"a character across byte 1000", shell::format_crash_record({1700000000, wide + "more", "frame 0"}), wide},
      {"bytes that are not UTF-8", "1700000000\nbad \xff\xfe bytes\n\nbacktrace:\nframe 0", std::nullopt},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<std::string, std::string>> events;
    app::ShellHooks hooks;
    hooks.record_telemetry = [&](app::App&, std::string const& e, std::string const& p) {
      if (e == "crash") events.emplace_back(e, p);
    };
    Harness h({.prepare_state = [&](auto const& dir) { std::ofstream(dir / "crash.txt", std::ios::binary) << c.file; }},
              {.hooks = std::move(hooks)});
    h.app().account.emplace();
    h.run(3);
    auto const crash = h.state_folder() / "crash.txt";
    if (c.message) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(nlohmann::json::parse(events[0].second)["message"], *c.message);
      EXPECT_FALSE(std::filesystem::exists(crash));
    } else {
      EXPECT_TRUE(events.empty());
      EXPECT_TRUE(std::filesystem::exists(crash));
    }
  }
}

TEST(WindowApp, SettingsFilesReachTheConnectionLogic) {
  shell::Settings s;
  s.split = shell::SplitMode::Exclude;
  s.split_networks_text = "10.1.0.0/16";
  s.bypass_local = false;
  s.kill_switch = true;
  s.port_forward = true;
  struct Case {
    shell::TransportChoice choice;
    records::Transport transport;
  };
  for (auto c : {Case{shell::TransportChoice::Auto, records::Transport::Auto},
                 Case{shell::TransportChoice::Quic, records::Transport::Udp},
                 Case{shell::TransportChoice::Tls, records::Transport::Tcp}}) {
    s.transport = c.choice;
    auto const l = app::link_settings(s);
    EXPECT_EQ(l.transport, c.transport);
    EXPECT_EQ(l.split_mode, 2);
    EXPECT_EQ(l.split_networks, "10.1.0.0/16");
    EXPECT_FALSE(l.bypass_local);
    EXPECT_EQ(l.local_networks, shell::kDefaultLocalNetworks);
    EXPECT_TRUE(l.kill_switch);
    EXPECT_FALSE(l.adblock);
    EXPECT_TRUE(l.port_forward);
  }
}

}  // namespace
}  // namespace qel::gui::test

// The App with an account model: opened when "control.txt" names a control
// plane, started at once, the previous run's crash and the start reported
// into its usage queue, and the queue sent on exit.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "control_plane/test_control_plane.hpp"
#include "harness/harness.hpp"
#include "qel-control/control_plane.hpp"
#include "qel-gui/app/app_host.hpp"
#include "qel-gui/shell/crash_record.hpp"
#include "window_service.hpp"
#include "qel-gui/connection/telemetry.hpp"

namespace qel::gui::test {
namespace {

using namespace std::chrono_literals;

TEST(AccountStateWindow, AppOpensTheAccountReportsTheCrashAndUploadsOnExit) {
  NEED_DISPLAY();
  auto server = testcp::TestControlPlane::start();
  ASSERT_TRUE(server);
  auto service = service_with_run();
  Harness h({.prepare_state =
                 [&](auto const& dir) {
                   std::ofstream(dir / "control.txt") << "# ours\n" << (*server)->address() << "\n";
                   std::ofstream(dir / "node.txt") << " n-1\n";
                   std::ofstream(dir / "crash.txt") << shell::format_crash_record({1700000000, "boom", "frame 0"});
                 }},
            {.service_endpoint = service->path(), .runs = {}, .program_hooks = true});
  auto& app = h.app();
  ASSERT_TRUE(app.account) << "control.txt names a control plane";
  ASSERT_TRUE(app.account->telemetry);
  // The connection logic sees the same model.
  ASSERT_TRUE(app.host()->uses_accounts());
  EXPECT_EQ(app.host()->chosen_node_id(), "n-1");
  EXPECT_EQ(app.host()->telemetry(), app.account->telemetry.get());
  EXPECT_FALSE(std::filesystem::exists(h.state_folder() / "crash.txt"));
  auto const events = app.account->telemetry->events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].name, "app_start");
  EXPECT_EQ(events[0].props, nlohmann::ordered_json::parse(R"({"first_run":true})"));
  EXPECT_EQ(events[1].name, "crash");
  EXPECT_EQ(events[1].props["message"], "boom");
  EXPECT_EQ(events[1].props["at"], "1700000000");
  // start_account ran in the constructor: the guest sign-in stores a session.
  auto const until = std::chrono::steady_clock::now() + 10s;
  while (!app.account->control_plane->has_session() && std::chrono::steady_clock::now() < until) {
    h.run(1);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(app.account->control_plane->has_session());
  app.on_exit();
  bool uploaded = false;
  std::string seen;
  for (auto const& r : (*server)->requests()) seen += r.method + " " + r.target + "\n";
  for (auto const& r : (*server)->requests())
    if (r.method == "POST" && r.target.ends_with("/events")) uploaded = r.body.find("\"crash\"") != std::string::npos;
  EXPECT_TRUE(uploaded) << "the queued events go out on exit; asked:\n" << seen;
  EXPECT_TRUE(app.account->telemetry->events().empty());
}

TEST(AccountStateWindow, WithoutAnAddressTheAppRunsWithoutAccounts) {
  NEED_DISPLAY();
  auto service = service_with_run();
  Harness h({.prepare_state = [](auto const& dir) { std::ofstream(dir / "control.txt") << "http://example.com\n"; }},
            {.service_endpoint = service->path(), .runs = {}, .hooks = {}});
  EXPECT_FALSE(h.app().account) << "plain http to another host is not a control plane";
  EXPECT_FALSE(h.app().host()->uses_accounts());
  h.run(1);
  h.app().on_exit();
}

// App::new fails, and the window does not open, without a device identity
// or when the runtime's threads cannot be started; nothing is left running.
TEST(AccountStateWindow, NoIdentityOrNoThreadsFailTheStart) {
  NEED_DISPLAY();
  auto server = testcp::TestControlPlane::start();
  ASSERT_TRUE(server);
  auto service = service_with_run();
  auto control_file = [&](std::filesystem::path const& dir) {
    std::ofstream(dir / "control.txt") << (*server)->address() << "\n";
  };
  {
    // "identity.key" is a folder: no identity can be read or made.
    Harness h({.prepare_state =
                   [&](auto const& dir) {
                     control_file(dir);
                     std::filesystem::create_directories(dir / "identity.key");
                   }},
              {.service_endpoint = service->path(), .runs = {}, .hooks = {}});
    ASSERT_TRUE(h.app().start_failure());
    EXPECT_FALSE(h.app().account);
  }
  {
    // The system gives the runtime its first thread only.
    int spawned = 0;
    core::ThreadSpawner spawn = [&spawned](std::move_only_function<void()> body) {
      if (spawned++ > 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return std::thread(std::move(body));
    };
    Harness h({.prepare_state = control_file},
              {.service_endpoint = service->path(), .runs = {}, .hooks = {}, .runtime_spawn = spawn});
    ASSERT_TRUE(h.app().start_failure());
    EXPECT_NE(h.app().start_failure()->display().find("the runtime's threads could not be started"), std::string::npos)
        << h.app().start_failure()->display();
    EXPECT_EQ(spawned, 2);
    EXPECT_FALSE(h.app().host());
    EXPECT_FALSE(h.app().account);
  }
  // A start that can open its account has no failure.
  Harness h({.prepare_state = control_file}, {.service_endpoint = service->path(), .runs = {}, .hooks = {}});
  EXPECT_FALSE(h.app().start_failure());
  EXPECT_TRUE(h.app().account);
}

// The repaint handle the App gives the account model: a delayed request
// (a timer's) only moves the window's repaint deadline, so the loop sleeps
// until then; only an immediate one (a task's event) wakes the loop. The
// retry timer of a control plane that cannot be reached asks every frame.
TEST(AccountStateWindow, ADelayedRepaintMovesTheDeadlineAndOnlyAnImmediateOneWakes) {
  NEED_DISPLAY();
  auto service = service_without_runs();
  auto wakes = std::make_shared<std::atomic<int>>(0);
  app::ShellHooks hooks;
  hooks.wake_window = [wakes] { ++*wakes; };
  // Nothing listens there: the sign-in fails and the retry timer counts down.
  Harness h({.prepare_state = [](auto const& dir) { std::ofstream(dir / "control.txt") << "http://127.0.0.1:9\n"; }},
            {.service_endpoint = service->path(), .runs = {}, .hooks = hooks});
  auto& app = h.app();
  ASSERT_TRUE(app.account);
  ASSERT_TRUE(frames_until(h, [&] { return app.account->retry_at.has_value() && !app.account->signing_in; }, 20s));
  h.run(2);
  auto const repaint_after = [&] { return h.last_frame().requests.repaint_after.value_or(std::chrono::hours(1)); };
  *wakes = 0;
  h.run(3);
  EXPECT_EQ(*wakes, 0) << "the countdown's frames woke the loop";
  EXPECT_GT(repaint_after(), 100ms);

  struct Case {
    std::chrono::milliseconds after;
    int wakes;
    std::chrono::milliseconds within;  // the next frame's repaint deadline at the latest
  };
  Case const cases[] = {{5s, 0, 3600s}, {100ms, 0, 100ms}, {0ms, 1, 0ms}};
  for (auto const& c : cases) {
    *wakes = 0;
    app.account->ui_context(c.after);
    EXPECT_EQ(*wakes, c.wakes) << c.after.count() << " ms";
    h.run(1);
    EXPECT_LE(repaint_after(), c.within) << c.after.count() << " ms";
  }
  app.on_exit();
}

}  // namespace
}  // namespace qel::gui::test

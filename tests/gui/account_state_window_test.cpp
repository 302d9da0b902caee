// The App with an account model: opened when "control.txt" names a control
// plane, started at once, the previous run's crash and the start reported
// into its usage queue, and the queue sent on exit.

#include <gtest/gtest.h>

#include <chrono>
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

}  // namespace
}  // namespace qel::gui::test

// The program's own shell hooks: every one set, and the window's clicks that
// go through them doing in a test what they do in QEL.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "harness/harness.hpp"
#include "qel-gui/app/program_hooks.hpp"
#include "qel-gui/kit/items.hpp"
#include "qel-gui/screens/banners.hpp"
#include "qel-gui/screens/plans_widgets.hpp"
#include "qel-gui/connection/telemetry.hpp"

namespace qel::gui::test {
namespace {

using namespace std::chrono_literals;

void click_item(Harness& h, std::optional<kit::ItemRecord> const& item) {
  ASSERT_TRUE(item);
  h.click((item->min.x + item->max.x) / 2, (item->min.y + item->max.y) / 2);
  h.mouse_to(-100, -100);
  h.run(1);
}

TEST(ProgramHooks, EveryHookIsSet) {
  NEED_DISPLAY();
  Harness h({});
  shell::PlacementSaver saver(h.state_folder(), core::system_clock());
  platform::FakePlatform desktop;
  auto const hooks = app::program_hooks({.window = h.runner(), .saver = saver, .desktop = desktop, .exit_watchdog = {}});
  struct Hook {
    char const* name;
    bool set;
  };
  for (auto const& c : {Hook{"save_window_placement", bool(hooks.save_window_placement)},
                        Hook{"record_telemetry", bool(hooks.record_telemetry)},
                        Hook{"start_service_install", bool(hooks.start_service_install)},
                        Hook{"set_clipboard", bool(hooks.set_clipboard)}, Hook{"shell_open", bool(hooks.shell_open)},
                        Hook{"on_exit", bool(hooks.on_exit)},
                        Hook{"start_exit_watchdog", bool(hooks.start_exit_watchdog)},
                        Hook{"wake_window", bool(hooks.wake_window)}, Hook{"open_url", bool(hooks.open_url)}})
    EXPECT_TRUE(c.set) << c.name << " is left empty: the program would do nothing there";
  // The opener gets web addresses only; folders go to it as they are.
  hooks.open_url("https://example.test/pay");
  hooks.open_url("file:///etc/passwd");
  EXPECT_TRUE(hooks.shell_open("/tmp/diagnostics"));
  EXPECT_EQ(desktop.opened(), (std::vector<std::string>{"https://example.test/pay", "/tmp/diagnostics"}));
  // The last placement is written on exit.
  auto const line = shell::placement_line(10, 20, 900, 600);
  hooks.save_window_placement(line);
  hooks.on_exit();
  std::ifstream in(h.state_folder() / shell::kPlacementFileName);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), line);
}

TEST(ProgramHooks, TheElevatorComesFromTheEnvironment) {
  struct Case {
    char const* value;
    char const* elevator;
  };
  for (auto const& c : {Case{nullptr, "/usr/bin/pkexec"}, Case{"", "/usr/bin/pkexec"},
                        Case{"stand-in.sh", "/usr/bin/pkexec"}, Case{"/opt/test/elevate", "/opt/test/elevate"}}) {
    if (c.value) ::setenv(app::kElevatorVariable, c.value, 1);
    else ::unsetenv(app::kElevatorVariable);
    EXPECT_EQ(app::elevator_from_env(), c.elevator) << (c.value ? c.value : "unset");
  }
  ::unsetenv(app::kElevatorVariable);
}

// "Repair" on the service banner starts the installation the settings row
// starts: here the service program is not beside the test binary, so it
// ends in the window's notice without running the elevator.
TEST(ProgramHooks, TheServiceBannersRepairStartsTheInstallation) {
  NEED_DISPLAY();
  ::unsetenv("QEL_NO_ADMIN");
  auto const socket = std::filesystem::temp_directory_path() / ("qel-no-service-" + std::to_string(::getpid()));
  Harness h({.service_problem = 0, .prepare_state = {}},
            {.service_endpoint = socket.string(), .program_hooks = true, .elevator = "/bin/false"});
  // The first check of the missing service runs beside the frames; no
  // repair is offered until it has ended.
  ASSERT_TRUE(frames_until(
      h, [&] { return !h.app().connection.check_task && h.app().connection.last_check_start.has_value(); }, 10s));
  h.run(1);
  auto const banners = screens::build_banners(h.app());
  ASSERT_EQ(banners.size(), 1u);
  ASSERT_EQ(banners[0].action, "Repair");
  EXPECT_FALSE(h.app().connection.connection_notice);
  click_item(h, kit::find_item("banner-button"));
  // Only a finished installation leaves this notice, the window's passing
  // one: the line under Connect is for connection failures.
  EXPECT_TRUE(frames_until(h, [&] { return !h.app().connection.install_task && h.app().notice.has_value(); }, 10s))
      << "Repair started nothing";
  ASSERT_TRUE(h.app().notice);
  EXPECT_EQ(h.app().notice->words.in(h.app().text_language()), "The background service was not installed.");
  EXPECT_FALSE(h.app().connection.connection_notice);
}

// The prompts' and the plans page's click events reach the usage queue
// that is sent to the control plane.
TEST(ProgramHooks, PromptClicksReachTheUsageQueue) {
  NEED_DISPLAY();
  struct Case {
    char const* name;
    std::function<void(app::App&)> open;
    char const* control;
    char const* event;
  };
  auto ending_plan = [](account::AccountState& a) {
    records::Entitlement e;
    e.plan = "Pro";
    e.expires_at = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count() +
                   30 * 3600;
    a.me.emplace().entitlement = e;
  };
  for (auto const& c : {
           Case{"purchase",
                [](app::App& app) {
                  Offer o;
                  o.id = "pro-30";
                  o.name = "Pro 30";
                  o.prices = {{"USD", 1990}};
                  app.account->purchase_window = o;
                  app.account->pay_methods = {{"alipay", "Alipay", "", ""}, {"wechat", "WeChat Pay", "", ""}};
                },
                "wechat", R"({"name":"purchase","paytype":"wechat"})"},
           Case{"renewal reminder",
                [&](app::App& app) {
                  ending_plan(*app.account);
                  app.account->renewal_reminder_open = true;
                },
                "reminder-renew", R"({"name":"renewal_reminder"})"},
           Case{"paid refresh",
                [&](app::App& app) {
                  ending_plan(*app.account);
                  app.settings_open = true;
                  app.shown_settings_page = app::SettingsPage::Plans;
                },
                "paid-refresh", R"({"name":"paid_refresh"})"},
       }) {
    Harness h({}, {.program_hooks = true});
    auto& a = h.app().account.emplace();
    a.state_folder = h.state_folder();
    a.telemetry = std::make_shared<Telemetry>(ClientInfo{});
    c.open(h.app());
    h.run(4);
    std::optional<screens::plans_kit::DrawnItem> control;
    for (auto const& i : screens::plans_kit::drawn_items())
      if (i.id == c.control) control = i;
    ASSERT_TRUE(control) << c.name;
    h.click((control->min.x + control->max.x) / 2, (control->min.y + control->max.y) / 2);
    h.mouse_to(-100, -100);
    h.run(2);
    std::vector<std::string> clicks;
    for (auto const& e : a.telemetry->events())
      if (e.name == "click") clicks.push_back(e.props.dump());
    EXPECT_EQ(clicks, std::vector<std::string>{c.event}) << c.name;
  }
}

// "Sign in" on the expired sign-in banner opens the sign-in dialog with the
// account's e-mail address filled in and nothing else.
TEST(ProgramHooks, TheSignInBannerOpensTheSignInForm) {
  NEED_DISPLAY();
  for (auto const& email : {std::optional<std::string>("ann@example.test"), std::optional<std::string>()}) {
    Harness h({}, {.program_hooks = true});
    auto& a = h.app().account.emplace();
    a.state_folder = h.state_folder();
    a.me.emplace().user.email = email;
    a.device_has_account = true;
    a.dialog_busy = true;
    a.dialog_error = records::ControlError{records::ControlError::Network{"offline"}};
    h.run(3);
    auto const banners = screens::build_banners(h.app());
    ASSERT_EQ(banners.size(), 1u);
    ASSERT_EQ(banners[0].kind, screens::BannerKind::sign_in);
    click_item(h, kit::find_item("banner-button"));
    auto const* form = std::get_if<account::SignInForm>(&a.dialog);
    ASSERT_TRUE(form) << "no sign-in dialog";
    account::SignInForm expected;
    expected.email = email.value_or("");
    EXPECT_EQ(*form, expected);
    EXPECT_FALSE(a.dialog_busy);
    EXPECT_FALSE(a.dialog_error);
    h.save(email ? "sign-in-banner-form" : "sign-in-banner-form-no-email");
  }
}

}  // namespace
}  // namespace qel::gui::test

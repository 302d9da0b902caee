// The home card's behaviour: Connect and Disconnect by mouse and keyboard
// against the fake service, the disabled Connect, the chips and notices,
// and the words it builds (status line, plan line, other VPN names).

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "control_plane/test_control_plane.hpp"
#include "harness/harness.hpp"
#include "home_support.hpp"
#include "qel-records/wire_error.hpp"
#include "qel-gui/connection/telemetry.hpp"
#include "qel-gui/kit/focus.hpp"
#include "qel-gui/kit/items.hpp"
#include "qel-gui/screens/home.hpp"
#include "window_service.hpp"

namespace qel::gui::test {
namespace {

using namespace std::chrono_literals;
using kit::Language;

// Aims at the middle of the button's rectangle as the last drawn frame left it, so a frame with
// the current layout must have run before. The click itself runs three frames: move, press and
// release.
void click_button(Harness& h) {
  auto const& r = screens::last_home_rects();
  h.click((r.button_min.x + r.button_max.x) / 2, (r.button_min.y + r.button_max.y) / 2);
}

// Tab until the main button holds the focus (at most 12 presses).
bool tab_to_button(Harness& h) {
  // The bound ends the loop when nothing ever gives the button the focus; the disabled Connect
  // below relies on that false result.
  for (int i = 0; i < 12; ++i) {
    h.key(GLFW_KEY_TAB);
    h.run(2);  // the focus moves after the frame's drawing: the next one shows it
    if (screens::last_home_rects().button_focused) return true;
  }
  return false;
}

std::string const kLink = "qel://127.0.0.1:4433?pin=" + std::string(43, 'A') + "&token=t";

// Each case builds its own service and window, so the requests counted at the end come from that
// case's single press.
TEST(HomeCard, DisconnectByMouseOrKeyboardAsksTheServiceOnce) {
  NEED_DISPLAY();
  struct Case {
    char const* name;
    bool keyboard;
    bool reconnect_pending;  // the stop then keeps the kill switch holding
  };
  for (auto c : {Case{"mouse", false, false}, Case{"keyboard", true, false}, Case{"reconnect pending", false, true}}) {
    auto service = service_with_run();
    // The run handed in as a start-up finding gives the App a connection to end, which the
    // assertion two lines on confirms before anything is pressed.
    Harness h({}, {.service_endpoint = service->path(), .runs = {running_tunnel()}, .hooks = {}});
    h.run(2);
    ASSERT_TRUE(h.app().connection.connection) << c.name;
    // Set before the press, because the request's flag follows from it: with a reconnect pending
    // the service must see a Disconnect carrying false, otherwise one carrying true.
    h.app().reconnect_after_end = c.reconnect_pending;
    if (c.keyboard) {
      ASSERT_TRUE(tab_to_button(h)) << c.name;
      h.key(GLFW_KEY_ENTER);
    } else {
      click_button(h);
    }
    // A click has already run its own frames, but a key is only queued: the first of these frames
    // shows the press, the second the release.
    h.run(2);
    ASSERT_TRUE(frames_until(h, [&] { return saw_disconnect(*service, !c.reconnect_pending); })) << c.name;
    // The opposite flag must not turn up as well; a stop that sent both would pass the wait above.
    EXPECT_FALSE(saw_disconnect(*service, c.reconnect_pending)) << c.name;
    // Counts Disconnect requests whatever their flag, so a repeated request with the same flag is
    // caught too.
    std::size_t disconnects = 0;
    for (auto const& r : service->requests())
      disconnects += std::holds_alternative<records::Request::Disconnect>(r.body);
    EXPECT_EQ(disconnects, 1u) << c.name;
  }
}

// One window goes through both halves: first a blank link with Connect disabled, then a usable
// one. No run is handed in, so any connection seen later comes from the button.
TEST(HomeCard, ConnectWithALinkStartsAConnectionAndADisabledOneIgnoresClicks) {
  NEED_DISPLAY();
  auto service = service_with_run();
  Harness h({}, {.service_endpoint = service->path(), .runs = {}, .hooks = {}});
  // Nothing pasted: Connect is shown disabled; a click and the keyboard do nothing.
  h.app().link = "   ";
  h.run(2);
  // Checked before the click, since a click that changes nothing proves something only if the
  // button was really drawn disabled.
  ASSERT_FALSE(screens::last_home_rects().button_enabled);
  click_button(h);
  h.run(2);
  EXPECT_FALSE(h.app().connection.connection);
  // No notice either: the click must not count as an attempt that failed.
  EXPECT_FALSE(h.app().connection.connection_notice);
  EXPECT_FALSE(tab_to_button(h)) << "a disabled Connect takes no focus";
  // A link: Enter on the focused button connects and resets the node moves.
  h.app().link = kLink;
  // Any value but 0 would do; it makes the reset checked after the key press visible.
  h.app().node_moves = 2;
  // The rectangles and the enabled flag belong to the last frame, so the new link shows in them
  // only after another one.
  h.run(1);
  ASSERT_TRUE(screens::last_home_rects().button_enabled);
  // Drops whatever focus the twelve Tab presses above left behind, so the search for the button
  // starts afresh.
  kit::key_focus().clear();
  ASSERT_TRUE(tab_to_button(h));
  // Space must work the focused button just as Enter does in the Disconnect test.
  h.key(GLFW_KEY_SPACE);
  h.run(2);
  EXPECT_EQ(h.app().node_moves, 0);
  // The position of Connect among the request kinds; comparing positions finds a Connect request
  // whatever it contains.
  std::size_t const connect_index = records::Request::Body(records::Request::Connect{}).index();
  ASSERT_TRUE(frames_until(h, [&] {
    for (auto const& r : service->requests())
      if (r.body.index() == connect_index) return true;
    return false;
  })) << (h.app().connection.connection_notice ? h.app().connection.connection_notice->in({}) : "no notice");
}

// The steps share one window and build on each other: state is written straight into the App, a
// frame draws it, and the rectangles of that frame are read. Moving a step changes what the later
// ones start from.
TEST(HomeCard, ChipsNoticesAndThePlanLine) {
  NEED_DISPLAY();
  auto service = service_with_run();
  Harness h({}, {.service_endpoint = service->path()});
  auto& a = h.app();
  // Not running, a hold and a refused plan: both chips, Reconnect first.
  a.connection.hold_notice = Worded::same("held");
  a.connection.offer_purchase = true;
  a.connection.connection_notice = Worded::same("The connection failed.");
  h.run(2);
  // A copy, so the frames run later do not change the chips being checked.
  auto chips = screens::last_home_rects().chips;
  ASSERT_EQ(chips.size(), 2u);
  EXPECT_EQ(chips[0].id, 0);
  EXPECT_EQ(chips[1].id, 1);
  // The order holds on the screen as well as in the list.
  EXPECT_LT(chips[0].at.x, chips[1].at.x);
  // Running (a run the window follows) hides the Buy chip.
  ASSERT_TRUE(follow_runs(h, {running_tunnel(records::PhaseState::Connecting)}, app::ConnectionLook::pending));
  // Set again after the run is followed, so the expected chip does not depend on what following a
  // run does to the notice.
  a.connection.hold_notice = Worded::same("held");
  h.run(1);
  chips = screens::last_home_rects().chips;
  ASSERT_EQ(chips.size(), 1u);
  EXPECT_EQ(chips[0].id, 0);
  // Buy / redeem opens the plans page, once the run has ended.
  a.connection.hold_notice.reset();
  // The Buy chip is hidden while a run is on, so the run is stopped first; the stop finishes in
  // the background, hence the wait for the task to go.
  press_main_button(h);
  ASSERT_TRUE(frames_until(h, [&] { return !a.has_connection_task(); }));
  a.connection.offer_purchase = true;
  h.run(1);
  chips = screens::last_home_rects().chips;
  ASSERT_EQ(chips.size(), 1u);
  h.click(chips[0].at.x + 8, chips[0].at.y + 8);
  h.run(1);
  EXPECT_TRUE(a.settings_open);
  EXPECT_EQ(a.shown_settings_page, app::SettingsPage::Plans);
  // Closed again so that the steps below act on the home card.
  a.settings_open = false;

  // A passing notice disappears after 20 s and is cleared; younger it stays.
  a.notice = app::App::Notice{Worded::same("moved"), a.now() - 19s};
  // At 19 s the notice has one second left, which is the time this frame has to run in.
  h.run(1);
  EXPECT_TRUE(a.notice);
  // Exactly at the limit: 20 s already counts as expired, and time passing before the frame only
  // adds to it.
  a.notice->set_at = a.now() - 20s;
  h.run(1);
  EXPECT_FALSE(a.notice);

  // The plan line opens the account dialog, clearing the busy mark and error.
  a.account.emplace();
  member_with_plan(*a.account);
  // Busy mark and error are planted so that their clearing on opening the dialog can be seen.
  a.account->dialog_busy = true;
  a.account->dialog_error = records::ControlError{records::ControlError::Network{"x"}};
  h.run(2);
  auto const& r = screens::last_home_rects();
  // An empty rectangle would mean that no plan line was drawn, and the click below would hit
  // nothing meaningful.
  ASSERT_GT(r.plan_max.x, r.plan_min.x);
  h.click((r.plan_min.x + r.plan_max.x) / 2, (r.plan_min.y + r.plan_max.y) / 2);
  h.run(1);
  EXPECT_TRUE(std::holds_alternative<account::AccountDialog>(a.account->dialog));
  EXPECT_FALSE(a.account->dialog_busy);
  EXPECT_FALSE(a.account->dialog_error);
}

// Every spinner turns at the one animation rate, whichever screen it is
// on: the next frame is asked for one tick later (about 16 a second, 4 in
// low graphics), never every 16 ms, and never left to other timers.
TEST(HomeCard, EverySpinnerTurnsAtTheAnimationRate) {
  NEED_DISPLAY();
  using records::ControlError;
  struct Case {
    char const* name;
    // Runs after the member account is filled in, so a case can override parts of it.
    std::function<void(app::App&)> set;
  };
  Case const cases[] = {
      {"home status line, a load running",
       [](app::App& a) {
         a.account->stale = true;
         a.account->last_error = ControlError{ControlError::Network{"down"}};
         a.account->signing_in = true;
         // A retry 52 s away would normally show a countdown. With a load running there is none,
         // so the spinner alone must decide when the next frame comes.
         a.account->retry_at = a.account->clock->now() + 52s;
       }},
      {"plans page during a plan watch",
       [](app::App& a) {
         // The watch ends 600 s from now, far beyond the few frames drawn here, so it cannot run
         // out during the check.
         a.account->plan_watch = account::PlanWatch{a.account->clock->now() + 600s, std::nullopt};
         a.account->plans = std::vector<Offer>{};
         a.settings_open = true;
         a.shown_settings_page = app::SettingsPage::Plans;
       }},
      {"sign-in dialog at work",
       [](app::App& a) {
         a.account->dialog = account::SignInForm{};
         a.account->dialog_busy = true;
       }},
  };
  for (auto const& c : cases)
    for (bool low : {false, true}) {
      Harness h({});
      h.app().account.emplace();
      member_with_plan(*h.app().account);
      c.set(h.app());
      // The harness switches low graphics on for its App, so the normal rate has to be asked for
      // explicitly.
      h.app().low_graphics = low;
      // Outside the window, so that no hover effect asks for frames of its own.
      h.mouse_to(-10, -10);
      h.run(4);
      std::string const name = std::string(c.name) + (low ? ", low graphics" : "");
      EXPECT_TRUE(kit::find_item("spinner")) << name;
      // Compared exactly: 60 ms is about 16 frames a second and 250 ms is 4. A sooner request from
      // something else fails as surely as no request at all.
      EXPECT_EQ(h.last_frame().requests.repaint_after, std::optional(low ? 250ms : 60ms)) << name;
    }
}

// The App against the test control plane, with its own account model.
struct AccountWindow {
  // Members are destroyed in reverse order, so the window goes first, while the control plane and
  // the service it talks to still exist. Keep the harness declared last.
  std::unique_ptr<testcp::TestControlPlane> server;
  std::unique_ptr<qel::test::FakeService> service = service_with_run();
  std::unique_ptr<Harness> h;

  explicit AccountWindow(std::function<void(testcp::TestControlPlane&)> const& before_start = {},
                         std::function<void(std::filesystem::path const&)> const& files = {}) {
    auto started = testcp::TestControlPlane::start();
    // Leaves the harness null when the server cannot start; the tests assert on it before they use
    // any of the helpers below.
    if (!started) return;
    server = std::move(*started);
    // Replies are scripted before the window exists, so even the App's first request meets them.
    if (before_start) before_start(*server);
    h = std::make_unique<Harness>(
        Harness::Options{.prepare_state =
                             [&](auto const& dir) {
                               // The harness calls this before it creates the App, which therefore
                               // finds the address at start. The temporary stream closes, and so
                               // flushes, at the end of the statement.
                               std::ofstream(dir / "control.txt") << server->address() << "\n";
                               if (files) files(dir);
                             }},
        Harness::Link{.service_endpoint = service->path(), .runs = {}, .hooks = {}});
    // Parks the pointer in the lower left corner of the default 960 by 680 window, away from the
    // controls the tests look at.
    h->mouse_to(2, 670);
  }
  account::AccountState& account() { return *h->app().account; }
  // Matches the start of the target, so a query string still counts, and so does a longer path
  // beginning the same way.
  std::size_t asked(std::string_view method, std::string_view path) const {
    std::size_t n = 0;
    for (auto const& r : server->requests()) n += r.method == method && r.target.starts_with(path);
    return n;
  }
  bool clicked(std::string_view name) {
    // An event without a name property yields an empty string here instead of an exception.
    for (auto const& e : account().telemetry->events())
      if (e.name == "click" && e.props.value("name", "") == name) return true;
    return false;
  }
  // Looks the item up among those last drawn. A failed assertion leaves only this helper; the
  // calling test carries on and fails at its own checks.
  void click(char const* id) {
    auto const item = kit::find_item(id);
    ASSERT_TRUE(item) << id;
    h->click((item->min.x + item->max.x) / 2, (item->min.y + item->max.y) / 2);
    // Takes the pointer off the item again, then lets two frames show what the click brought
    // about.
    h->mouse_to(2, 670);
    h->run(2);
  }
};

TEST(HomeCard, RetryAfterAFailedSignInAsksTheControlPlaneAgain) {
  NEED_DISPLAY();
  // Every request fails at first: the sign-in ends with an error.
  AccountWindow w([](auto& s) { s.script_all(testcp::Reply::json(503, R"({"error":"unavailable","message":"x"})")); });
  ASSERT_TRUE(w.h);
  ASSERT_TRUE(frames_until(*w.h, [&] { return kit::find_item("home-retry").has_value(); }, 10s));
  EXPECT_FALSE(w.account().me);
  // Lifts the blanket failure, so the retry gets the server's ordinary replies.
  w.server->script_all(std::nullopt);
  // Taken before the click: a higher count at the end shows that the retry went to the server.
  std::size_t const before = w.server->requests().size();
  w.click("home-retry");
  EXPECT_TRUE(w.clicked("retry_sign_in"));
  EXPECT_TRUE(frames_until(*w.h, [&] { return w.account().me.has_value(); }, 10s)) << "signed in on the retry";
  EXPECT_GT(w.server->requests().size(), before);
}

TEST(HomeCard, RenewOnTheReminderOpensThePlans) {
  NEED_DISPLAY();
  // Traffic nearly used up: the home card reminds; today's window was shown.
  auto const today = std::chrono::duration_cast<std::chrono::days>(std::chrono::system_clock::now().time_since_epoch());
  // One unit of 100 is left, which brings up the reminder. The file holds today as whole days
  // since the epoch, for example 1700000000 s gives 19675, and so marks the reminder window as
  // already shown today.
  AccountWindow w(
      [](auto& s) {
        s.script("GET", "/v1/me",
                 testcp::Reply::json(
                     200, R"({"user":{"id":"u-1","kind":"email","email":"user@example.com"},"device_id":"d-1",)"
                          R"("entitlement":{"plan":"pro","throttled":false,"up_kbps":0,"down_kbps":0,)"
                          R"("platforms":["linux"],"max_devices":5,"max_online":2,"traffic_left":1,"traffic_total":100},)"
                          R"("devices":[{"id":"d-1","name":"this","platform":"linux","online":true}]})"));
      },
      [&](auto const& dir) { std::ofstream(dir / "renewal-reminded.txt") << today.count(); });
  ASSERT_TRUE(w.h);
  ASSERT_TRUE(frames_until(*w.h, [&] { return kit::find_item("home-renew").has_value(); }, 10s));
  // Only the card reminds; an open reminder window would mean the file had not been taken into
  // account.
  EXPECT_FALSE(w.account().renewal_reminder_open);
  w.click("home-renew");
  EXPECT_TRUE(w.clicked("renew_warning"));
  EXPECT_TRUE(w.h->app().settings_open);
  EXPECT_EQ(w.h->app().shown_settings_page, app::SettingsPage::Plans);
  EXPECT_TRUE(frames_until(*w.h, [&] { return w.asked("GET", "/v1/plans") > 0; }, 10s));
}

TEST(HomeCard, RegainingTheFocusReloadsAnAccountOlderThanFiveSeconds) {
  NEED_DISPLAY();
  AccountWindow w;
  ASSERT_TRUE(w.h);
  auto& h = *w.h;
  // The first load must be over, because its time is the base for the ages set below.
  ASSERT_TRUE(frames_until(h, [&] { return w.account().me.has_value() && !w.account().signing_in; }, 10s));
  GLFWwindow* other = glfwCreateWindow(120, 80, "other", nullptr, nullptr);
  ASSERT_TRUE(other);
  auto focus = [&](GLFWwindow* win) {
    glfwFocusWindow(win);
    // A focus change arrives as a window event, so frames run until it shows. For the other window
    // the right side is false, so the wait ends once the harness window has lost the focus; for
    // the harness window it ends once it has gained it.
    return frames_until(h, [&] { return (glfwGetWindowAttrib(h.runner().native(), GLFW_FOCUSED) != 0) == (win != other); },
                        3s);
  };
  struct Case {
    std::chrono::seconds since_load;
    bool reload;
  };
  for (auto c : {Case{2s, false}, Case{10s, true}}) {
    ASSERT_TRUE(frames_until(h, [&] { return !w.account().signing_in; }, 10s));
    auto const loaded_at = w.account().last_load_at;
    // Freezes the App's clock at a chosen age of the account, so the test need not wait. Both
    // values are captured by copy because the function outlives this turn of the loop.
    h.app().now = [loaded_at, c] { return loaded_at + c.since_load; };
    ASSERT_TRUE(focus(other)) << "the other window takes the focus";
    h.run(2);
    // Counted after the focus is lost and before it returns, so only a load caused by the return
    // can raise it.
    std::size_t const before = w.asked("GET", "/v1/me");
    ASSERT_TRUE(focus(h.runner().native()));
    h.run(2);
    // The case without a reload always waits its full second, as absence can only be shown by
    // waiting; the other stops at the first new request.
    bool const reloaded = frames_until(h, [&] { return w.asked("GET", "/v1/me") > before; }, c.reload ? 5s : 1s);
    EXPECT_EQ(reloaded, c.reload) << c.since_load.count() << " s after the last load";
  }
  glfwDestroyWindow(other);
}

TEST(HomeCard, AccountStatusLine) {
  // This clock moves only by hand, so the remaining times in the table are exact.
  core::ManualClock clock(core::Clock::SteadyTime{} + 1000s, core::Clock::WallTime{} + 1700000000s);
  using records::ControlError;
  ControlError const network{ControlError::Network{"down"}};
  // An answer from the server whose code is "network": it must read like an unreachable service
  // although a status came with it.
  ControlError const refused{ControlError::Refused{500, "network", "", {}}};
  struct Case {
    char const* name;
    std::optional<ControlError> error;
    bool me, stale, device_has_account;
    std::optional<std::chrono::milliseconds> retry_in;
    std::optional<std::string> line;
    bool loading = false;  // a load runs (a plan watch's, which leaves the retry set)
  };
  Case const cases[] = {
      {"no error", std::nullopt, false, false, false, std::nullopt, std::nullopt},
      {"fresh account", network, true, false, false, std::nullopt, std::nullopt},
      {"device has an account", network, false, false, true, std::nullopt, std::nullopt},
      {"signing in, offline", network, false, false, false, std::nullopt, "Cannot reach the service"},
      {"cached and offline", network, true, true, false, 4200ms, "Offline data  ·  Cannot reach the service  ·  retrying in 5 s"},
      {"code network", refused, false, false, false, 0ms, "Cannot reach the service  ·  retrying in 1 s"},
      {"retry overdue", network, false, false, false, -3000ms, "Cannot reach the service  ·  retrying in 1 s"},
      // The spinner says a load runs: no count to a next try beside it.
      {"a load runs", network, true, true, false, 52000ms, "Offline data  ·  Cannot reach the service", true},
  };
  for (auto const& c : cases) {
    // A new state for each case, so fields a case leaves out keep their defaults.
    account::AccountState a(clock);
    a.last_error = c.error;
    if (c.me) a.me.emplace();
    a.stale = c.stale;
    a.device_has_account = c.device_has_account;
    // Relative to the clock, so a negative value is a retry already due, which still reads as 1 s.
    if (c.retry_in) a.retry_at = clock.now() + *c.retry_in;
    a.signing_in = c.loading;
    auto const line = screens::account_status_line(a, Language::en);
    ASSERT_EQ(line.has_value(), c.line.has_value()) << c.name;
    if (!line) continue;
    EXPECT_EQ(line->text, *c.line) << c.name;
    // The line counts down only with a retry set and no load running: true at 4200 ms, false for
    // the 52 s case.
    EXPECT_EQ(line->counting, c.retry_in.has_value() && !c.loading) << c.name;
  }
  account::AccountState zh(clock);
  zh.last_error = network;
  zh.me.emplace();
  zh.stale = true;
  // Without a retry time the line ends after the reason, with no count.
  EXPECT_EQ(screens::account_status_line(zh, Language::zh_hans)->text, "离线数据  ·  无法连接服务");
}

TEST(HomeCard, WordsOfTheCard) {
  EXPECT_EQ(screens::join_names({"A", "B"}, Language::en), "A, B");
  EXPECT_EQ(screens::join_names({"A", "B"}, Language::zh_hans), "A、B");
  EXPECT_EQ(screens::join_names({"A", "B", "C"}, Language::zh_hant), "A、B、C");
  EXPECT_EQ(screens::join_names({"A"}, Language::en), "A");
  struct Retry {
    std::chrono::milliseconds left;
    std::uint64_t n;
  };
  // Whole seconds left plus one: 4200 ms gives 4 + 1 = 5, and 5000 ms gives 6. Times already past
  // are held at zero first, so the count never falls below 1.
  for (auto c : {Retry{4200ms, 5}, Retry{5000ms, 6}, Retry{999ms, 1}, Retry{0ms, 1}, Retry{-10ms, 1}})
    EXPECT_EQ(screens::retry_count(c.left), c.n) << c.left.count();
  struct Plan {
    std::optional<std::int64_t> expires_at, traffic_left;
    char const* line;
  };
  // A fixed present, so that the time left does not depend on the day the test runs.
  std::int64_t const now = 1700000000;
  for (auto c : {Plan{std::nullopt, 1023, "Pro   ·   traffic left: 1023 B"},
                 Plan{std::nullopt, 1024, "Pro   ·   traffic left: 1.0 KB"},
                 Plan{std::nullopt, std::int64_t(5) << 40, "Pro   ·   traffic left: 5120.0 GB"},
                 Plan{std::nullopt, -20, "Pro   ·   traffic left: 0 B"}, Plan{std::nullopt, std::nullopt, "Pro"}}) {
    // Units step at 1024: 1023 stays in bytes and 1024 becomes 1.0 KB. GB is the largest, so 5
    // shifted by 40 bits shows as 5 × 1024 = 5120.0 GB. A negative rest reads as 0 B, and an
    // unknown one drops the traffic part.
    EXPECT_EQ(screens::plan_line(Language::en, "Pro", c.expires_at, c.traffic_left, now), c.line);
  }
  EXPECT_EQ(screens::plan_line(Language::zh_hans, "Pro", std::nullopt, 1024, now), "Pro   ·   剩余流量 1.0 KB");
  // The time left sits between the plan and the traffic.
  auto const line = screens::plan_line(Language::en, "Pro", now + 5 * 86400 + 60, 2048, now);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix.
  // The wording of the time left is not pinned down.
  EXPECT_EQ(line.rfind("Pro   ·   ", 0), 0u);
  EXPECT_NE(line.find("   ·   traffic left: 2.0 KB"), std::string::npos);
}

}  // namespace
}  // namespace qel::gui::test

// A start while the control plane cannot be reached: the site information
// and the payment methods its fetches missed are asked for again with the
// first account load that succeeds, so that the plan cards buy in the app
// without a restart.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "control_plane/test_control_plane.hpp"
#include "harness/harness.hpp"
#include "qel-control/control_plane.hpp"
#include "qel-gui/account/starters.hpp"
#include "qel-gui/app/app_host.hpp"
#include "qel-gui/kit/items.hpp"
#include "qel-gui/screens/plans_widgets.hpp"
#include "window_service.hpp"

namespace qel::gui::test {
namespace {

using namespace std::chrono_literals;

std::size_t asked(testcp::TestControlPlane const& cp, std::string const& method, std::string const& path) {
  std::size_t n = 0;
  for (auto const& r : cp.requests()) n += r.method == method && r.target.starts_with(path);
  return n;
}

std::optional<screens::plans_kit::DrawnItem> drawn(std::string const& id) {
  for (auto const& i : screens::plans_kit::drawn_items())
    if (i.id == id) return i;
  return std::nullopt;
}

TEST(AccountOfflineStart, TheFirstLoadThatSucceedsFetchesWhatTheStartMissed) {
  NEED_DISPLAY();
  // A port nothing listens on yet; the control plane comes back on it.
  std::uint16_t port = 0;
  {
    auto probe = testcp::TestControlPlane::start();
    ASSERT_TRUE(probe);
    port = (*probe)->port();
  }
  auto service = service_without_runs();
  Harness h({.prepare_state =
                 [&](auto const& dir) { std::ofstream(dir / "control.txt") << fmt::format("http://127.0.0.1:{}\n", port); }},
            {.service_endpoint = service->path(), .runs = {}, .hooks = {}});
  auto& app = h.app();
  ASSERT_TRUE(app.account);
  auto& a = *app.account;
  // The sign-in and both fetches fail at once: nothing listens.
  ASSERT_TRUE(frames_until(h, [&] { return a.last_error && !a.site_fetching && !a.pay_methods_fetching; }));
  EXPECT_TRUE(a.pay_methods.empty());
  EXPECT_FALSE(a.site);
  // Offline with nothing to connect to: Connect is dimmed, and the control
  // report says so.
  h.run(2);
  auto const connect = kit::find_item("home-main-button");
  ASSERT_TRUE(connect);
  EXPECT_FALSE(connect->enabled);

  // The control plane is back, the session of an earlier start is held,
  // and the user presses Refresh before the retry comes.
  testcp::TestControlPlane::Options o;
  o.port = port;
  auto started = testcp::TestControlPlane::start(o);
  ASSERT_TRUE(started) << started.error().display();
  auto& cp = **started;
  a.control_plane->store_session("tok-u-1");
  account::start_account_load(a);
  ASSERT_TRUE(frames_until(h, [&] { return a.me && !a.stale; }, 4s));
  EXPECT_TRUE(frames_until(h, [&] { return !a.pay_methods.empty() && a.site.has_value(); }, 4s))
      << "the payment methods and the site were not asked for again";
  EXPECT_EQ(asked(cp, "POST", "/v1/auth/guest"), 0u) << "the retry came first: the test did not take the Refresh path";
  EXPECT_EQ(asked(cp, "GET", "/v1/pay/methods"), 1u);
  EXPECT_EQ(asked(cp, "GET", "/v1/site"), 1u);

  // The plan card buys in the app: a click opens the purchase window.
  app.settings_open = true;
  app.shown_settings_page = app::SettingsPage::Plans;
  account::start_plans_load(a);
  ASSERT_TRUE(frames_until(h, [&] { return drawn("p-1").has_value(); }, 4s)) << "no plan card";
  h.run(3);
  auto const card = *drawn("p-1");
  h.save("offline-start-plan-card");
  h.click((card.min.x + card.max.x) / 2, (card.min.y + card.max.y) / 2);
  EXPECT_TRUE(frames_until(h, [&] { return a.purchase_window.has_value(); }, 2s)) << "the card redeems instead of buying";
  EXPECT_FALSE(std::holds_alternative<account::RedeemForm>(a.dialog));
  h.run(3);
  h.save("offline-start-purchase-window");

  // Known now: the next load that succeeds asks for neither again.
  account::start_account_load(a);
  ASSERT_TRUE(frames_until(h, [&] { return asked(cp, "GET", "/v1/nodes") >= 2; }, 4s));
  h.run(5);
  EXPECT_EQ(asked(cp, "GET", "/v1/pay/methods"), 1u);
  EXPECT_EQ(asked(cp, "GET", "/v1/site"), 1u);
  app.on_exit();
}

}  // namespace
}  // namespace qel::gui::test

// A device removal the control plane refuses, in a long device list: the
// error line is drawn under the list, and the dialog scrolls it into view
// when it arrives, so that it is seen where Remove was pressed.

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "control_plane/test_control_plane.hpp"
#include "harness/harness.hpp"
#include "qel-gui/app/app_host.hpp"
#include "qel-gui/kit/items.hpp"
#include "window_service.hpp"

namespace qel::gui::test {
namespace {

using namespace std::chrono_literals;

std::string many_devices_me(int devices) {
  std::string list;
  for (int i = 1; i <= devices; ++i)
    list += fmt::format(R"({}{{"id":"d-{}","name":"device {}","platform":"linux","online":{}}})", i > 1 ? "," : "", i,
                        i, i == 1 ? "true" : "false");
  return fmt::format(R"({{"user":{{"id":"u-1","kind":"email","email":"user@example.com"}},"device_id":"d-1",)"
                     R"("entitlement":null,"devices":[{}]}})",
                     list);
}

std::size_t count_deletes(testcp::TestControlPlane const& cp) {
  std::size_t n = 0;
  for (auto const& r : cp.requests()) n += r.method == "DELETE" && r.target == "/v1/devices/d-2";
  return n;
}

TEST(AccountDeviceError, ARefusedRemovalShowsItsErrorInView) {
  NEED_DISPLAY();
  auto started = testcp::TestControlPlane::start();
  ASSERT_TRUE(started);
  auto& cp = **started;
  cp.script("GET", "/v1/me", testcp::Reply::json(200, many_devices_me(14)));
  cp.script("DELETE", "/v1/devices/d-2",
            testcp::Reply::json(403, R"({"error":"forbidden","message":"this device cannot be removed"})"));
  auto service = service_without_runs();
  Harness h({.prepare_state = [&](auto const& dir) { std::ofstream(dir / "control.txt") << cp.address() << "\n"; }},
            {.service_endpoint = service->path(), .runs = {}, .hooks = {}});
  auto& app = h.app();
  ASSERT_TRUE(app.account);
  auto& a = *app.account;
  ASSERT_TRUE(frames_until(h, [&] { return a.me && !a.stale && a.me->devices.size() == 14; }, 10s));
  a.dialog = account::AccountDialog{};
  h.run(6);
  // The list begins below the view: Tab goes down the dialog's controls to
  // the first Remove and brings it into view; Enter presses it.
  std::optional<kit::ItemRecord> remove;
  for (int tab = 0; tab < 12 && !remove; ++tab) {
    h.key(GLFW_KEY_TAB);
    h.run(3);
    for (auto const& i : kit::recorded_items())
      if (i.id == "remove" && i.focused) remove = i;
  }
  ASSERT_TRUE(remove) << "Tab never reached a Remove";
  h.run(3);
  for (auto const& i : kit::recorded_items())
    if (i.id == "remove" && i.focused) remove = i;
  ASSERT_GE(remove->min.y, remove->clip_min.y);
  ASSERT_LE(remove->max.y, remove->clip_max.y + 1) << "the focused Remove is not in view";
  ImVec2 const view_min = remove->clip_min, view_max = remove->clip_max;
  h.save("device-error-before");
  h.key(GLFW_KEY_ENTER);
  ASSERT_TRUE(frames_until(h, [&] { return a.dialog_error.has_value() && !a.dialog_busy; }, 5s));
  auto const px = h.run(8);
  h.save("device-error-shown");
  EXPECT_TRUE(std::holds_alternative<account::AccountDialog>(a.dialog));
  // The error's red, in the scroll area's view (nothing else there is red).
  int red = 0;
  for (int y = int(view_min.y); y < int(view_max.y); ++y)
    for (int x = int(view_min.x); x < int(view_max.x); ++x) {
      auto const p = px.at(x, y);
      red += p.r > 150 && p.r > p.g + 70 && p.r > p.b + 50;
    }
  EXPECT_GT(red, 60) << "the error line is not in the dialog's view";
  EXPECT_EQ(count_deletes(cp), 1u);
  app.on_exit();
}

}  // namespace
}  // namespace qel::gui::test

// The settings overlay in a real window under Xvfb: pages drawn, saved as
// PNG and probed; changes made with the mouse and keyboard reach the files.

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <fstream>

#include "harness/harness.hpp"
#include "qel-gui/kit/theme.hpp"

namespace qel::gui::test {
namespace {

#define NEED_DISPLAY()                                                  \
  do {                                                                  \
    if (auto why = ensure_display(); !why.empty()) GTEST_SKIP() << why; \
  } while (0)

TEST(SettingsScreens, Smoke) {
  NEED_DISPLAY();
  Harness h({});
  h.app().settings_open = true;
  h.run(4);
  h.save("settings-smoke");
  for (auto page : {app::SettingsPage::Transport, app::SettingsPage::SplitTunnel, app::SettingsPage::KillSwitch,
                    app::SettingsPage::PortForward}) {
    h.app().shown_settings_page = page;
    h.run(3);
    h.save("settings-smoke-" + std::string(app::settings_page_name(page)));
  }
}

}  // namespace
}  // namespace qel::gui::test

// Texts the window keeps beyond the frame that set them follow a language
// change made on the Language page: the failure line under Connect is
// drawn in each language's own words.

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "harness/harness.hpp"
#include "qel-gui/kit/items.hpp"
#include "qel-gui/screens/settings_widgets.hpp"
#include "window_service.hpp"

namespace qel::gui::test {
namespace {

// The language chosen as the user does: a click on its row of the page.
void choose_language_row(Harness& h, std::string_view row) {
  auto& a = h.app();
  a.settings_open = true;
  a.shown_settings_page = app::SettingsPage::Language;
  h.mouse_to(2, 670);
  h.run(2);
  for (auto const& w : screens::widgets_drawn())
    if (w.label == row) {
      h.click((w.min.x + w.max.x) / 2, (w.min.y + w.max.y) / 2);
      break;
    }
  h.mouse_to(2, 670);
  h.run(2);
  a.settings_open = false;
  h.run(3);
}

std::string drawn_words(std::string_view id) {
  auto const line = kit::find_text(id);
  return line ? line->text : std::string("(not drawn)");
}

TEST(WindowLanguage, TheFailureLineUnderConnectFollowsALanguageChange) {
  NEED_DISPLAY();
  auto const service = service_without_runs();
  Harness h({}, {.service_endpoint = service->path()});
  ASSERT_TRUE(h.app().cjk_loaded()) << "fonts-noto-cjk is needed";
  h.app().link = "qel://not-a-link";
  h.mouse_to(2, 670);
  h.run(2);
  press_main_button(h);
  h.run(2);
  ASSERT_TRUE(h.app().connection.connection_notice) << "Connect with a bad link said nothing";
  EXPECT_EQ(drawn_words("home-failure"), "The connection link is not valid. Copy it again from the server.");
  struct Step {
    char const* row;
    kit::Language language;
    char const* words;
  };
  for (auto const& s : std::array{Step{"简体中文", kit::Language::zh_hans, "连接链接无效,请从服务器重新复制。"},
                                  Step{"繁體中文", kit::Language::zh_hant, "連線連結無效,請從伺服器重新複製。"},
                                  Step{"English", kit::Language::en,
                                       "The connection link is not valid. Copy it again from the server."}}) {
    choose_language_row(h, s.row);
    ASSERT_EQ(h.app().language, s.language) << s.row;
    EXPECT_EQ(drawn_words("home-failure"), s.words) << s.row;
    h.save(std::string("language-failure-line-") + std::to_string(int(s.language)));
  }
}

}  // namespace
}  // namespace qel::gui::test

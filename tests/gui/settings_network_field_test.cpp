// The network list fields of the split-tunnelling page grow with their
// lines: typed to six and more, every line shows in the field, the first
// at its top, and nothing scrolls.

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <string>

#include "harness/harness.hpp"
#include "qel-gui/app/app.hpp"
#include "qel-gui/kit/items.hpp"
#include "qel-gui/shell/settings_files.hpp"

namespace qel::gui::test {
namespace {

std::optional<kit::ItemRecord> field(std::string const& hint) {
  return kit::find_item("##networks/" + hint);
}

// Pixels in the band that stand out from the field's own fill (its right
// end, where no short line reaches).
int ink_in(window::Pixels const& px, kit::ItemRecord const& f, float y0, float y1) {
  auto const bg = px.at(int(f.max.x) - 6, int((y0 + y1) / 2));
  int n = 0;
  for (int y = int(y0); y < int(y1); ++y)
    for (int x = int(f.min.x) + 4; x < int(f.min.x) + 160; ++x) {
      auto const p = px.at(x, y);
      n += std::abs(p.r - bg.r) + std::abs(p.g - bg.g) + std::abs(p.b - bg.b) > 120;
    }
  return n;
}

TEST(SettingsNetworkField, GrowsWithItsLinesAndShowsTheFirst) {
  NEED_DISPLAY();
  struct Case {
    char const* name;
    char const* hint;
    shell::SplitMode split;  // the mode that shows the field
    int typed;               // lines typed after what the field holds
  };
  Case const cases[] = {
      {"split networks, six lines", "Networks, one per line (CIDR), e.g. 1.1.1.0/24", shell::SplitMode::Include, 6},
      {"split networks, nine lines", "Networks, one per line (CIDR), e.g. 1.1.1.0/24", shell::SplitMode::Exclude, 9},
      {"local networks, four more than the default's two", "Local networks, one per line (CIDR)", shell::SplitMode::Full,
       4},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Harness::Options o;
    o.height = 900;
    Harness h(o);
    auto& app = h.app();
    app.settings.split = c.split;
    app.settings.split_networks_text.clear();
    app.settings_open = true;
    app.shown_settings_page = app::SettingsPage::SplitTunnel;
    h.run(4);
    auto f = field(c.hint);
    ASSERT_TRUE(f) << "no field";
    // Four rows at first: the line height as the field draws it.
    float const pad = ImGui::GetStyle().FramePadding.y;
    float const line = (f->max.y - f->min.y - 2 * pad) / 4;
    h.click((f->min.x + f->max.x) / 2, f->min.y + 12);
    h.run(3);
    std::string const& text = c.hint[0] == 'L' ? app.settings.local_networks_text : app.settings.split_networks_text;
    // The caret to the end of what the field holds, then a line each.
    h.key(GLFW_KEY_END, GLFW_MOD_CONTROL);
    h.run(2);
    for (int i = 0; i < c.typed; ++i) {
      if (!text.empty()) {
        h.key(GLFW_KEY_ENTER);
        h.run(1);
      }
      h.text("10." + std::to_string(i + 1) + ".0.0/16");
      h.run(2);
    }
    auto const px = h.run(4);
    h.save(std::string("network-field-") + std::to_string(&c - cases));
    int const lines = int(std::count(text.begin(), text.end(), '\n')) + 1;
    ASSERT_GE(lines, 5) << text;
    f = field(c.hint);
    ASSERT_TRUE(f);
    EXPECT_GE(f->max.y - f->min.y, float(lines) * line + 2 * pad - 1) << "the field did not grow to " << lines << " lines";
    // Every line's band inside the field holds text, the first one at the
    // top; nothing is left below the last.
    for (int k = 0; k < lines; ++k) {
      float const y0 = f->min.y + pad + float(k) * line, y1 = y0 + line;
      ASSERT_LE(y1, f->max.y + 1) << "line " << k + 1 << " is outside the field";
      EXPECT_GT(ink_in(px, *f, y0 + 2, y1 - 2), 20) << "line " << k + 1 << " is not drawn where it belongs";
    }
    EXPECT_EQ(ink_in(px, *f, f->min.y + 1, f->min.y + pad), 0) << "a cut line shows above the first";
  }
}

}  // namespace
}  // namespace qel::gui::test

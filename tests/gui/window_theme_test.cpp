// The look in a real window: following the desktop's light or dark answer,
// the adapter of the test display, the window icon, pop-up shadows and the
// banner's frameless action button.

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>

#include "harness/harness.hpp"
#include "qel-gui/app/graphics_mode.hpp"
#include "qel-gui/app/window/icon_data.hpp"
#include "qel-gui/kit/items.hpp"
#include "qel-gui/kit/shadow.hpp"
#include "qel-gui/kit/theme.hpp"
#include "qel-gui/kit/widgets.hpp"

// GLFW's X11 accessor; its own header wants the Xrandr headers, which the
// build has no other use for. An X window id is an unsigned long.
extern "C" unsigned long glfwGetX11Window(GLFWwindow* window);

namespace qel::gui::test {
namespace {

using window::Pixels;

int luminance(Pixels::Rgba p) { return p.r + p.g + p.b; }

// Mean of r + g + b over a region.
int mean_luminance(Pixels const& p, int x0, int y0, int x1, int y1) {
  long sum = 0, n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x, ++n) sum += luminance(p.at(x, y));
  return n ? int(sum / n) : 0;
}

TEST(WindowTheme, SystemChoiceFollowsTheDesktopAnswer) {
  NEED_DISPLAY();
  auto answer = std::make_shared<std::atomic<kit::SystemTheme>>(kit::SystemTheme::light);
  Harness::Link link;
  link.hooks.system_theme = [answer] { return answer->load(); };
  Harness h({}, std::move(link));
  auto px = h.run(3);
  h.save("theme-system-light");
  EXPECT_TRUE(h.app().applied_light) << "the first frame already has the desktop's look";
  // The node list panel, empty: near white in the light look.
  EXPECT_GT(mean_luminance(px, 50, 300, 220, 600), 700);
  answer->store(kit::SystemTheme::dark);
  px = h.run(2);
  h.save("theme-system-dark");
  EXPECT_FALSE(h.app().applied_light);
  EXPECT_LT(mean_luminance(px, 50, 300, 220, 600), 120);
  // No answer (a desktop without a portal or GTK settings): dark.
  answer->store(kit::SystemTheme::light);
  h.run(2);
  answer->store(kit::SystemTheme::none);
  h.run(2);
  EXPECT_FALSE(h.app().applied_light);
}

TEST(WindowTheme, StoredChoiceIgnoresTheDesktop) {
  NEED_DISPLAY();
  auto answer = std::make_shared<std::atomic<kit::SystemTheme>>(kit::SystemTheme::light);
  Harness::Link link;
  link.hooks.system_theme = [answer] { return answer->load(); };
  Harness h({.prepare_state = [](std::filesystem::path const& d) { std::ofstream(d / "theme.txt") << "dark"; }},
            std::move(link));
  h.run(2);
  EXPECT_FALSE(h.app().applied_light);
  answer->store(kit::SystemTheme::dark);
  h.run(1);
  answer->store(kit::SystemTheme::light);
  h.run(2);
  EXPECT_FALSE(h.app().applied_light);
}

// A bare window for the kit's drawing: the frame function draws, pixels of
// the last frame are kept.
class KitWindow final : public window::WindowApp {
 public:
  explicit KitWindow(window::WindowOptions wo = {}) {
    wo.fixed_frame_seconds = 1.0 / 60;
    wo.no_vsync = true;
    auto r = window::WindowRunner::open(wo);
    if (!r) throw std::runtime_error(r.error().display());
    runner_ = std::move(*r);
    keep_window_libraries();
    runner_->set_input_hook([this] {
      ImGuiIO& io = ImGui::GetIO();
      io.MousePos = mouse;
      io.MouseDown[0] = down;
    });
    runner_->set_frame_hook([this](window::WindowRunner& w) { w.read_pixels(pixels); });
  }
  ~KitWindow() override {
    runner_.reset();
    kit::apply_theme(false);
  }
  void frame(window::FrameContext&) override {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("root", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
    if (draw) draw();
    ImGui::End();
  }
  void after_render() override {
    if (shadows) kit::add_popup_shadows();
  }
  Pixels const& run(int frames) {
    for (int i = 0; i < frames; ++i) runner_->step(*this);
    return pixels;
  }
  window::WindowRunner& runner() { return *runner_; }

  std::function<void()> draw;
  bool shadows = true;
  ImVec2 mouse{-1, -1};
  bool down = false;
  Pixels pixels;

 private:
  std::unique_ptr<window::WindowRunner> runner_;
};

TEST(WindowTheme, PopupsCastAShadowBelowThem) {
  NEED_DISPLAY();
  KitWindow w;
  // A pop-up of 200 x 100 at (300, 200) over a grey field, where a shadow
  // shows in either look.
  w.draw = [] {
    ImGui::GetWindowDrawList()->AddRectFilled({200, 150}, {600, 450}, IM_COL32(128, 128, 128, 255));
    if (!ImGui::IsPopupOpen("menu")) ImGui::OpenPopup("menu");
    ImGui::SetNextWindowPos({300, 200});
    ImGui::SetNextWindowSize({200, 100});
    if (ImGui::BeginPopup("menu")) {
      ImGui::TextUnformatted("Item");
      ImGui::EndPopup();
    }
  };
  for (bool light : {false, true}) {
    kit::apply_theme(light);
    w.shadows = false;
    auto const plain = w.run(3);
    w.shadows = true;
    auto const shaded = w.run(2);
    write_png(screenshots() / (light ? "popup-shadow-light.png" : "popup-shadow-dark.png"), shaded);
    // Just under the bottom edge (the offset pushes the shadow down), a
    // little outside the right edge, and far away.
    int const darker = luminance(plain.at(400, 303)) - luminance(shaded.at(400, 303));
    EXPECT_LT(luminance(shaded.at(505, 260)), luminance(plain.at(505, 260))) << light;
    EXPECT_EQ(shaded.at(400, 330), plain.at(400, 330)) << light;
    EXPECT_EQ(shaded.at(400, 250), plain.at(400, 250)) << "the pop-up itself is not darkened";
    // The dark look's shadow is the stronger one (alpha 110 against 40).
    if (!light) {
      EXPECT_GT(darker, 60);
    } else {
      EXPECT_TRUE(darker > 15 && darker < 60) << darker;
    }
  }
}

TEST(WindowTheme, FlatButtonsDimAndRefuseClicksWhenDisabled) {
  NEED_DISPLAY();
  KitWindow w;
  kit::apply_theme(false);
  bool enabled = true, clicked = false;
  kit::Response r;
  w.draw = [&] {
    ImGui::SetCursorScreenPos({100, 100});
    ImGui::BeginDisabled(!enabled);
    r = kit::flat_button("flat", "Redeem a code");
    ImGui::EndDisabled();
    clicked = clicked || r.clicked;
  };
  auto const on = w.run(3);
  enabled = false;
  auto const off = w.run(2);
  float const mx = (r.min.x + r.max.x) / 2;
  EXPECT_EQ(r.max.y - r.min.y, 30) << "the controls' least height";
  // The label's ink is fainter in the disabled button.
  int const my = int((r.min.y + r.max.y) / 2);
  auto ink = [&](Pixels const& p) {
    int best = 0;
    for (int x = int(r.min.x) + 8; x < int(r.max.x) - 8; ++x) best = std::max(best, luminance(p.at(x, my)));
    return best;
  };
  EXPECT_LT(ink(off), ink(on) - 60);
  // The corner lies outside the 15-point rounding.
  EXPECT_EQ(on.at(int(r.min.x) + 1, int(r.min.y) + 1), on.at(int(r.min.x) - 10, int(r.min.y) - 10));
  w.mouse = {mx, (r.min.y + r.max.y) / 2};
  w.run(1);
  w.down = true;
  w.run(1);
  w.down = false;
  w.run(2);
  EXPECT_FALSE(clicked);
  enabled = true;
  w.run(1);
  w.down = true;
  w.run(1);
  w.down = false;
  w.run(2);
  EXPECT_TRUE(clicked);
}

TEST(WindowTheme, AdapterOfTheTestDisplay) {
  NEED_DISPLAY();
  KitWindow w;
  auto const& a = w.runner().adapter();
  EXPECT_EQ(a.backend, "OpenGL");
  EXPECT_EQ(a.name, w.runner().renderer_name());
  ASSERT_NE(a.name.find("llvmpipe"), std::string::npos) << a.name << ": the tests' display renders in software";
  if (glfwExtensionSupported("GLX_MESA_query_renderer")) {
    EXPECT_EQ(a.kind, window::DeviceKind::cpu) << "Mesa says llvmpipe is not accelerated";
  }
  EXPECT_TRUE(kit::is_software_adapter(a.name, a.kind == window::DeviceKind::cpu));
  EXPECT_EQ(app::device_kind_name(a.kind), a.kind == window::DeviceKind::cpu ? "Cpu" : "Other");
}

// The start of _NET_WM_ICON as xprop prints it: "= 256, 256" (width and
// height of the first picture) for a set icon, "not found" for none.
std::string icon_property(GLFWwindow* native) {
  auto const id = glfwGetX11Window(native);
  std::string cmd = "xprop -id " + std::to_string(id) + " -len 16 -f _NET_WM_ICON 32c _NET_WM_ICON 2>&1";
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    std::array<char, 256> buf;
    while (auto n = std::fread(buf.data(), 1, buf.size(), f)) out.append(buf.data(), n);
    pclose(f);
  }
  return out;
}

TEST(WindowTheme, WindowCarriesTheProgramIcon) {
  NEED_DISPLAY();
  if (std::system("command -v xprop >/dev/null 2>&1") != 0) GTEST_SKIP() << "xprop is not installed";
  ASSERT_EQ(window::icon_pictures.size(), 1u);
  window::WindowOptions wo;
  ASSERT_TRUE(window::set_icon_from_png(wo, window::icon_pictures.front().bytes));
  EXPECT_EQ(wo.icon_width, 256);
  EXPECT_EQ(wo.icon_height, 256);
  {
    KitWindow w(wo);
    w.run(1);
    auto const prop = icon_property(w.runner().native());
    EXPECT_NE(prop.find("= 256, 256"), std::string::npos) << prop;
  }
  // Bytes that are no picture leave the window without an icon.
  unsigned char const junk[] = {0x89, 'P', 'N', 'G', 0, 1, 2, 3};
  window::WindowOptions bad;
  EXPECT_FALSE(window::set_icon_from_png(bad, junk));
  EXPECT_TRUE(bad.icon_rgba.empty());
  KitWindow w(bad);
  w.run(1);
  EXPECT_NE(icon_property(w.runner().native()).find("not found"), std::string::npos);
}

TEST(WindowTheme, BannerActionIsAFramelessButton) {
  NEED_DISPLAY();
  Harness h({.service_problem = 0, .prepare_state = {}});
  auto px = h.run(3);
  h.save("banner-repair-rest");
  auto const item = kit::find_item("banner-button");
  ASSERT_TRUE(item);
  ImVec2 const min = item->min, max = item->max;
  // Beside the label, inside the button: the banner's own fill shows, no pill.
  int const y = int((min.y + max.y) / 2);
  auto const banner_fill = px.at(int(min.x) - 30, y);
  EXPECT_EQ(px.at(int(min.x) + 3, y), banner_fill);
  EXPECT_EQ(px.at(int(max.x) - 3, y), banner_fill);
  // Under the pointer it shows the hover backdrop.
  h.mouse_to((min.x + max.x) / 2, float(y));
  px = h.run(2);
  h.save("banner-repair-hover");
  EXPECT_NE(px.at(int(min.x) + 3, y), banner_fill);
}

}  // namespace
}  // namespace qel::gui::test

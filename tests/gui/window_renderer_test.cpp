// Which renderer the window gets, from the variable, "renderer.txt" and the
// software marker; the Vulkan renderer's own choices; both renderers drawing
// the same home screen.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "harness/harness.hpp"
#include "home_support.hpp"
#include "qel-gui/app/graphics_mode.hpp"
#include "qel-gui/app/renderer_choice.hpp"
#include "qel-gui/app/window/vulkan_choice.hpp"
#include "qel-gui/screens/home.hpp"
#include "qel-gui/shell/software_opengl.hpp"
#include "file_text.hpp"
#include "log_lines.hpp"
#include "qel-observe/log_capture.hpp"

namespace qel::gui::app {
namespace {

TEST(WindowRenderer, WordFileAndMarker) {
  auto const dir = std::filesystem::temp_directory_path() / ("qel-renderer-" + std::to_string(getpid()));
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> file;
    bool marker;
    shell::Renderer want;
  };
  using enum shell::Renderer;
  Case const cases[] = {
      {std::nullopt, " OpenGL \n", false, OpenGl},
      {std::nullopt, "Vulkan", true, GpuBackend},  // a word decides; the marker is not looked at
      {std::string(""), "opengl", true, OpenGl},   // an empty variable: the file is not read, the marker counts
      {std::string(""), "opengl", false, GpuBackend},
      {std::string("GL"), std::nullopt, false, OpenGl},
      {std::string("glfw"), std::nullopt, false, OpenGl},
      {std::nullopt, std::nullopt, true, OpenGl},
      {std::nullopt, std::nullopt, false, GpuBackend},
      {std::string("d3d12"), std::nullopt, true, GpuBackend},
      // A variable that is not UTF-8 counts as unset; a file that is not
      // gives no word.
      {std::string("\xff" "gl"), "OpenGL", false, OpenGl},
      {std::string("\xff"), std::nullopt, true, OpenGl},
      {std::nullopt, "\xff", true, OpenGl},
      {std::nullopt, "opengl\xc3", false, GpuBackend},
  };
  for (auto const& c : cases) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    if (c.file) std::ofstream(dir / "renderer.txt") << *c.file;
    if (c.marker) std::ofstream(dir / "gl-software.txt") << "1";
    auto const got = choose_renderer(c.env, dir);
    EXPECT_EQ(got.renderer, c.want) << (c.env ? *c.env : "(unset)") << " / " << (c.file ? *c.file : "(no file)");
    EXPECT_EQ(got.gl_software_existed, c.marker);
  }
  std::filesystem::remove_all(dir);
  EXPECT_EQ(normalize_renderer_name("\u3000 OpenGL\t"), "opengl");
  EXPECT_EQ(renderer_name(OpenGl), "OpenGL");
  EXPECT_EQ(renderer_name(GpuBackend), "Vulkan");
}

TEST(WindowRenderer, LowPowerRequestPrefersTheIntegratedGpu) {
  using window::AdapterCandidate;
  using enum window::DeviceKind;
  struct Case {
    std::vector<AdapterCandidate> adapters;
    std::optional<std::size_t> want;
  };
  Case const cases[] = {
      {{{discrete, true}, {integrated, true}}, 1},
      {{{cpu, true}, {discrete, true}}, 1},
      {{{cpu, true}, {virtual_gpu, true}}, 1},
      {{{other, true}, {cpu, true}}, 1},
      {{{integrated, false}, {discrete, true}}, 1},  // one that cannot show into the window is passed over
      {{{integrated, true}, {integrated, true}}, 0},  // the driver's order among equals
      {{{cpu, true}}, 0},
      {{{discrete, false}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(window::pick_low_power_adapter(cases[i].adapters), cases[i].want) << "case " << i;
}

TEST(WindowRenderer, PresentModeFollowsTheNoVsyncSwitch) {
  using enum window::PresentMode;
  struct Case {
    std::vector<window::PresentMode> offered;
    bool no_vsync;
    window::PresentMode want;
  };
  Case const cases[] = {
      {{fifo, mailbox, immediate, fifo_relaxed}, false, fifo},
      {{fifo, mailbox, immediate}, true, immediate},
      {{fifo, mailbox}, true, mailbox},
      {{mailbox, fifo_relaxed, fifo}, true, mailbox},
      {{fifo, fifo_relaxed}, true, fifo},
      {{fifo}, false, fifo},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(window::pick_present_mode(cases[i].offered, cases[i].no_vsync), cases[i].want) << "case " << i;
}

TEST(WindowRenderer, SurfaceFormatIsEightBitUnormFirst) {
  using enum window::SurfaceFormat;
  struct Case {
    std::vector<window::SurfaceFormat> offered;
    std::optional<std::size_t> want;
  };
  Case const cases[] = {
      {{bgra8_srgb, bgra8_unorm}, 1}, {{rgba8_srgb, rgba8_unorm, bgra8_unorm}, 2}, {{rgba8_srgb, rgba8_unorm}, 1},
      {{other, bgra8_srgb}, 0},       {{rgba8_srgb, bgra8_srgb}, 1},               {{}, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(window::pick_surface_format(cases[i].offered), cases[i].want) << "case " << i;
}

// The home screen with a plan and the Japanese flag of the chosen node, drawn
// by each renderer; the two pictures agree but for antialiasing at edges.
TEST(WindowRenderer, BothRenderersDrawTheSameHomeScreen) {
  NEED_DISPLAY();
  std::map<window::GraphicsApi, window::Pixels> shots;
  for (auto api : {window::GraphicsApi::opengl, window::GraphicsApi::vulkan}) {
    bool const vulkan = api == window::GraphicsApi::vulkan;
    char const* const name = vulkan ? "renderer-home-vulkan" : "renderer-home-opengl";
    test::Harness h({.prepare_state = {}, .api = api});
    auto const& a = h.runner().adapter();
    EXPECT_EQ(a.backend, vulkan ? "Vulkan" : "OpenGL");
    ASSERT_NE(a.name.find("llvmpipe"), std::string::npos) << a.name << ": the tests' display renders in software";
    if (vulkan) {
      // Lavapipe says what it is: the adapter report finds the software rasteriser.
      EXPECT_EQ(a.kind, window::DeviceKind::cpu);
      EXPECT_EQ(device_kind_name(a.kind), "Cpu");
    }
    h.app().account.emplace();
    test::member_with_plan(*h.app().account);
    auto px = h.run(4);
    h.save(name);
    ASSERT_EQ(px.width, 960) << name;
    ASSERT_EQ(px.height, 680) << name;
    // The flag is a picture of the renderer's own: white field, red disc.
    auto const& r = screens::last_home_rects();
    ASSERT_GT(r.flag_max.x, r.flag_min.x) << name;
    auto const centre = px.at(int(r.flag_min.x + 19), int(r.flag_min.y + 13));
    auto const corner = px.at(int(r.flag_min.x) + 4, int(r.flag_min.y) + 4);
    EXPECT_GT(centre.r, 150) << name;
    EXPECT_LT(centre.g, 90) << name;
    EXPECT_GT(corner.g, 200) << name;
    shots[api] = std::move(px);
  }
  auto const& gl = shots[window::GraphicsApi::opengl];
  auto const& vk = shots[window::GraphicsApi::vulkan];
  long apart = 0;
  for (int y = 0; y < gl.height; ++y)
    for (int x = 0; x < gl.width; ++x) {
      auto const p = gl.at(x, y), q = vk.at(x, y);
      int const d = std::max({std::abs(p.r - q.r), std::abs(p.g - q.g), std::abs(p.b - q.b)});
      apart += d > 24;
    }
  double const share = double(apart) / (double(gl.width) * gl.height);
  EXPECT_LT(share, 0.01) << "OpenGL and Vulkan pictures differ in " << apart << " pixels";
}

// The staging of the bundled software OpenGL: nothing happens without the
// library beside the program (always so on Linux), nothing without a folder
// for the copy; a copy that fails warns and leaves GALLIUM_DRIVER alone.
TEST(WindowRenderer, SoftwareOpenGlStaging) {
  auto const root = std::filesystem::temp_directory_path() / ("qel-staging-" + std::to_string(getpid()));
  struct Case {
    char const* name;
    bool program_known;
    bool library;
    enum { fine, state_is_a_file, target_is_a_folder } state;
    bool staged;
    std::vector<std::string> lines;
  };
  Case const cases[] = {
      {"no program folder", false, true, Case::fine, false, {}},
      {"no bundled library", true, false, Case::fine, false, {}},
      {"state folder cannot hold gl", true, true, Case::state_is_a_file, false, {}},
      {"copy refused", true, true, Case::target_is_a_folder, false, {"2 could not stage the bundled OpenGL error="}},
      {"staged", true, true, Case::fine, true, {"3 using bundled software OpenGL (Mesa llvmpipe) dir="}},
  };
  for (auto const& c : cases) {
    std::filesystem::remove_all(root);
    auto const program = root / "program", state = root / "state";
    std::filesystem::create_directories(program);
    if (c.library) std::ofstream(program / shell::kBundledOpenGlName) << "mesa";
    if (c.state == Case::state_is_a_file) std::ofstream(state) << "x";
    if (c.state == Case::target_is_a_folder) std::filesystem::create_directories(state / "gl" / shell::kStagedOpenGlName / "x");
    ::unsetenv("GALLIUM_DRIVER");
    observe::CaptureDispatcher capture;
    {
      observe::ScopedDispatcher scope(capture);
      shell::stage_software_opengl(state, c.program_known ? std::optional(program) : std::nullopt);
    }
    auto const lines = qel::test::level_lines(capture, "qel_gui::mesa");
    ASSERT_EQ(lines.size(), c.lines.size()) << c.name;
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(c.lines[i])) << c.name << ": " << lines[i];
    char const* gallium = std::getenv("GALLIUM_DRIVER");
    EXPECT_EQ(gallium ? std::string(gallium) : std::string(), c.staged ? "llvmpipe" : "") << c.name;
    auto const copy = state / "gl" / shell::kStagedOpenGlName;
    EXPECT_EQ(std::filesystem::is_regular_file(copy), c.staged) << c.name;
    if (c.staged) {
      EXPECT_EQ(qel::test::file_text(copy), "mesa") << c.name;
    }
    if (c.state == Case::fine && !c.staged) {
      EXPECT_FALSE(std::filesystem::exists(state / "gl")) << c.name;
    }
  }
  ::unsetenv("GALLIUM_DRIVER");
  std::filesystem::remove_all(root);
}

// A Vulkan renderer that cannot set ImGui's backend up again after the
// fonts changed, or cannot upload the font texture, can draw nothing: the
// window closes at once with one error line, and the runner keeps the error
// for the start's failure path instead of showing blank frames.
TEST(WindowRenderer, AVulkanStepThatFailsClosesTheWindowWithOneLine) {
  NEED_DISPLAY();
  using enum window::RendererStep;
  struct Case {
    char const* name;
    window::RendererStep step;
    int good_calls;     // of that step before it fails (the window's start makes one init_imgui)
    int frames_before;  // drawn before the fonts change
    char const* error;
  };
  Case const cases[] = {
      {"ImGui's backend after a font change", init_imgui, 1, 3, "ImGui's Vulkan backend did not start"},
      {"the first font upload", upload_fonts, 0, 0, "the font texture could not be uploaded"},
      {"a font upload after a change", upload_fonts, 1, 3, "the font texture could not be uploaded"},
  };
  struct Blank final : window::WindowApp {
    void frame(window::FrameContext&) override {
      ImGui::Begin("blank");
      ImGui::TextUnformatted("text");
      ImGui::End();
    }
  } app;
  for (auto const& c : cases) {
    int calls = 0;
    window::WindowOptions wo;
    wo.api = window::GraphicsApi::vulkan;
    wo.fixed_frame_seconds = 1.0 / 60;
    wo.renderer_fault = [&](window::RendererStep s) { return s == c.step && calls++ >= c.good_calls; };
    auto opened = window::WindowRunner::open(wo);
    ASSERT_TRUE(opened) << c.name << ": " << opened.error().display();
    test::keep_window_libraries();
    auto& w = **opened;
    observe::CaptureDispatcher capture;
    {
      observe::ScopedDispatcher scope(capture);
      for (int i = 0; i < c.frames_before; ++i) ASSERT_TRUE(w.step(app)) << c.name << ": frame " << i;
      w.fonts_changed();
      EXPECT_FALSE(w.step(app)) << c.name;
      EXPECT_FALSE(w.step(app)) << c.name;
      w.run(app);  // returns at once: the window is closed
    }
    EXPECT_TRUE(w.closed()) << c.name;
    EXPECT_EQ(w.frames_drawn(), std::uint64_t(c.frames_before)) << c.name;
    ASSERT_TRUE(w.failure()) << c.name;
    EXPECT_NE(w.failure()->display().find(c.error), std::string::npos) << c.name << ": " << w.failure()->display();
    auto const lines = qel::test::level_lines(capture, "qel_gui");
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_TRUE(lines[0].starts_with("1 the renderer cannot draw the window; it closes error=")) << lines[0];
  }
}

}  // namespace
}  // namespace qel::gui::app

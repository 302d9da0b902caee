#pragma once
// Runs the App, or a bare frame function, in a real window under a private
// Xvfb: frames on a fixed clock, input injected as GLFW events, pixels read
// back, probed and saved as PNG in the build folder.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel-gui/app/app.hpp"
#include "qel-gui/app/window/runner.hpp"
#include "qel-gui/platform/fake_platform.hpp"
#include "qel-gui/connection/service_check.hpp"
#include "qel-gui/shell/placement.hpp"

namespace qel::gui::test {

// An X server of the test's own on a free display; DISPLAY points at it.
// Empty text when one could be started, else why not (the test skips).
std::string ensure_display();

// Skips the test when no X server could be started.
#define NEED_DISPLAY()                                                  \
  do {                                                                  \
    if (auto why = ::qel::gui::test::ensure_display(); !why.empty())    \
      GTEST_SKIP() << why;                                              \
  } while (0)

class Harness {
 public:
  struct Options {
    int width = 960;
    int height = 680;
    kit::Language language = kit::Language::en;
    std::uint8_t service_problem = app::no_service_problem;
    std::function<void(std::filesystem::path const&)> prepare_state;  // fixture files
    // The renderer; QEL_TEST_RENDERER=vulkan runs every window test on Vulkan.
    window::GraphicsApi api = default_api();
  };
  static window::GraphicsApi default_api();
  // The App's service link and shell hooks; without an endpoint the App
  // has no runtime and no link.
  struct Link {
    std::optional<std::string> service_endpoint{};
    std::vector<records::RunInfo> runs{};  // what the start-up check found
    bool kill_switch_engaged = false;       // as the start-up check found it
    app::ShellHooks hooks{};
    // Instead of hooks: the program's own (program_hooks), with a recording
    // desktop, no exit watchdog and this elevation program.
    bool program_hooks = false;
    std::filesystem::path elevator = kPkexec;
    // Starts the App's runtime threads (empty: std::thread).
    core::ThreadSpawner runtime_spawn{};
  };

  explicit Harness(Options options);
  Harness(Options options, Link link);
  ~Harness();

  app::App& app() { return *app_; }
  window::WindowRunner& runner() { return *runner_; }
  std::filesystem::path const& state_folder() const { return state_; }
  // What the program hooks handed to the desktop (addresses, folders).
  platform::FakePlatform& desktop() { return *desktop_; }
  // Exit watchdogs the program hooks started.
  int exit_watchdogs() const { return *watchdogs_; }

  // Runs n frames; returns the pixels of the last one.
  window::Pixels run(int frames = 3);
  // Saves the last frame as PNG under the screenshot folder; the path.
  std::filesystem::path save(std::string const& name) const;

  // Input, seen by the next frame.
  // A press and its release as the window reports them; the press shows in
  // the next frame, the release in the one after.
  void key(int glfw_key, int mods = 0);
  // One key event or typed text through the window's own GLFW callbacks, as
  // they arrive from the system; nothing runs a frame.
  void key_event(int glfw_key, int action, int mods = 0);
  void text(std::string_view utf8);
  void mouse_to(float x, float y);
  void mouse_button(bool down);
  void click(float x, float y);  // press and release over two frames

  window::FrameContext const& last_frame() const { return last_; }
  // Reading pixels back costs a few milliseconds a frame; timing runs turn it off.
  void set_capture(bool on) { capture_ = on; }

 private:
  class Recorder;
  std::filesystem::path state_;
  std::unique_ptr<window::WindowRunner> runner_;
  std::unique_ptr<platform::FakePlatform> desktop_ = std::make_unique<platform::FakePlatform>();
  std::shared_ptr<int> watchdogs_ = std::make_shared<int>(0);
  std::unique_ptr<shell::PlacementSaver> saver_;
  std::unique_ptr<app::App> app_;
  std::unique_ptr<Recorder> recorder_;
  window::Pixels pixels_;
  window::FrameContext last_;
  std::optional<std::pair<float, float>> mouse_;
  bool mouse_down_ = false;
  bool capture_ = true;  // no frame has run since
  bool last_of_run_ = true;  // only the frame run() returns is read back
};

// Runs frames, 10 ms apart, until `done()` holds or `limit` has passed: for
// what background work (a service check, a request) brings to the window.
bool frames_until(Harness& h, std::function<bool()> const& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(5));

// Keeps the GL driver's libraries loaded for a window a test opens itself
// (see the harness's own window).
void keep_window_libraries();
// The folder screenshots are saved in.
std::filesystem::path screenshots();

// A probe of a region: the share of pixels within a distance of a colour.
double share_near(window::Pixels const& p, int x0, int y0, int x1, int y1, window::Pixels::Rgba colour, int tolerance);
// The PNG writer behind the harness (stb_image_write).
bool write_png(std::filesystem::path const& path, window::Pixels const& pixels);

}  // namespace qel::gui::test

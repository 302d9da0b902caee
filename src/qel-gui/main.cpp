// The QEL program: the shell's start-up steps, then the window runner with
// the App inside it until the window closes.

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <GLFW/glfw3.h>
#include <fmt/format.h>
#include <stb_image_write.h>

#include "qel-core/async/clock.hpp"
#include "qel-core/fs.hpp"
#include "qel-gui/app/app.hpp"
#include "qel-gui/app/program_hooks.hpp"
#include "qel-gui/app/renderer_choice.hpp"
#include "qel-gui/app/window/icon_data.hpp"
#include "qel-gui/app/window/runner.hpp"
#include "qel-gui/kit/items.hpp"
#include "qel-gui/link/endpoint.hpp"
#include "qel-gui/platform/color_scheme.hpp"
#include "qel-gui/platform/linux_platform.hpp"
#include "qel-gui/screens/plans_widgets.hpp"
#include "qel-gui/shell/log_sink.hpp"
#include "qel-gui/shell/placement.hpp"
#include "qel-gui/shell/single_instance.hpp"
#include "qel-gui/shell/software_opengl.hpp"
#include "qel-gui/shell/startup.hpp"
#include "qel-observe/log.hpp"

namespace {

using namespace qel;
using namespace qel::gui;

// The log window reads the sink's ring through a copy.
class SinkLines final : public app::LogLines {
 public:
  explicit SinkLines(std::shared_ptr<shell::LogSink> sink) : sink_(std::move(sink)) {}
  std::vector<std::string> snapshot() const override { return sink_ ? sink_->recent_lines() : std::vector<std::string>{}; }

 private:
  std::shared_ptr<shell::LogSink> sink_;
};

std::optional<std::string> env(char const* name) {
  char const* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// Test hooks, after each frame: QEL_FRAME_CAPTURE names where the fifth
// frame is written as PNG; QEL_ITEM_REPORT where the window's place on the
// screen and the rectangles of the frame's controls are written, so that a
// test drives the program by its controls rather than by guessed pixels.
// True when the fifth frame is to be captured.
bool set_test_hooks(window::WindowRunner& runner) {
  auto const capture = env("QEL_FRAME_CAPTURE");
  auto const report = env("QEL_ITEM_REPORT");
  bool const capturing = capture && !capture->empty();
  if (!capturing && !(report && !report->empty())) return false;
  runner.set_frame_hook([capture = capturing ? *capture : std::string(), report = report.value_or("")](
                            window::WindowRunner& w) {
    std::error_code ec;
    if (!capture.empty() && w.frames_drawn() == 5) {
      auto const px = w.read_pixels();
      auto const tmp = capture + ".part";
      if (stbi_write_png(tmp.c_str(), px.width, px.height, 4, px.rgba.data(), px.width * 4))
        std::filesystem::rename(tmp, capture, ec);
    }
    if (!report.empty()) {
      int x = 0, y = 0, width = 0, height = 0;
      glfwGetWindowPos(w.native(), &x, &y);
      glfwGetWindowSize(w.native(), &width, &height);
      std::string text = fmt::format("frame {}\nwindow {} {} {} {}\n", w.frames_drawn(), x, y, width, height);
      for (auto const& i : kit::recorded_items())
        text += fmt::format("item {} {:.0f} {:.0f} {:.0f} {:.0f} {:d}\n", i.id, i.min.x, i.min.y, i.max.x, i.max.y,
                            i.enabled);
      for (auto const& i : screens::plans_kit::drawn_items())
        if (!i.id.empty())
          text += fmt::format("item {} {:.0f} {:.0f} {:.0f} {:.0f} {:d}\n", i.id, i.min.x, i.min.y, i.max.x,
                              i.max.y, i.enabled);
      (void)core::write_file_atomically(report, text, 0644);
    }
  });
  return capturing;
}

Result<void> run_window(shell::Renderer renderer, shell::WindowOptions const& o, shell::StartValues v) {
  window::WindowOptions wo;
  wo.width = int(o.width);
  wo.height = int(o.height);
  wo.min_width = int(o.min_width);
  wo.min_height = int(o.min_height);
  if (o.position) wo.position = std::pair{int(o.position->first), int(o.position->second)};
  wo.maximized = o.maximized;
  // The GPU backend is Vulkan here; it always asks for the low-power
  // adapter. The no-vsync switch is the GPU backend's alone: OpenGL keeps
  // vertical sync.
  wo.api = renderer == shell::Renderer::GpuBackend ? window::GraphicsApi::vulkan : window::GraphicsApi::opengl;
  bool const no_vsync = env("QEL_PRESENT") == "novsync";
  wo.no_vsync = renderer == shell::Renderer::GpuBackend && no_vsync;
  // A picture that does not decode leaves the window without an icon.
  if (!window::icon_pictures.empty()) (void)window::set_icon_from_png(wo, window::icon_pictures.front().bytes);
  observe::log_info("qel_gui",
                    {observe::Field{"renderer", std::string(app::renderer_name(renderer))},
                     observe::Field{"no_vsync", no_vsync ? "true" : "false"}},
                    "window renderer");
  auto runner = window::WindowRunner::open(wo);
  if (!runner) return fail(std::move(runner.error()));
  auto& w = **runner;

  shell::PlacementSaver saver(v.state_folder, core::system_clock());
  app::StartValues sv;
  sv.state_folder = v.state_folder;
  sv.language = kit::Language(std::min<int>(v.language, 2));
  sv.log = std::make_shared<SinkLines>(v.log);
  sv.software_rendering_marker = v.gl_software_existed;
  if (v.service_check.problem) sv.service_problem = std::uint8_t(*v.service_check.problem);
  // Only the default renderer reports its adapter; a run that asked for
  // OpenGL keeps the software marker as it found it.
  if (renderer == shell::Renderer::GpuBackend) sv.adapter = w.adapter();
  sv.service_endpoint = gui::service_endpoint();
  sv.service_log = [sink = v.log](std::string const& line) {
    if (sink) sink->write_service_line(line);
  };
  if (v.service_check.status) {
    sv.runs = v.service_check.status->runs;
    sv.kill_switch_engaged = v.service_check.status->kill_switch_engaged;
  }
  // The desktop's light or dark preference, read off the frame thread. The
  // first answer is awaited briefly so the first frame has the right look.
  // Without a thread for it the desktop gives no answer: the start goes on
  // (a system short of threads then ends on the runtime's failed start).
  gui::platform::ColorSchemeWatcher scheme(gui::platform::desktop_color_scheme(), std::chrono::seconds(2),
                                           [&w] { w.wake(); });
  if (auto watching = scheme.start(); watching)
    (void)scheme.wait_first(std::chrono::milliseconds(300));
  else
    observe::log_warn("qel_gui", {observe::Field{"error", watching.error().display()}},
                      "the desktop's light or dark preference cannot be followed");
  static gui::platform::LinuxPlatform browser;
  app::ProgramParts parts{.window = w, .saver = saver, .desktop = browser, .elevator = app::elevator_from_env(),
                          .exit_watchdog = {}};
  auto hooks = app::program_hooks(parts);
  hooks.system_theme = [&scheme] {
    switch (scheme.current()) {
      case gui::platform::ColorScheme::dark: return kit::SystemTheme::dark;
      case gui::platform::ColorScheme::light: return kit::SystemTheme::light;
      case gui::platform::ColorScheme::none: break;
    }
    return kit::SystemTheme::none;
  };
  app::App app(std::move(sv), std::move(hooks));
  // The failed-start message and exit code of a window that cannot open.
  if (auto const& failure = app.start_failure()) return fail(*failure);
  app.focus_request_pending = &shell::focus_request_pending();
  app.exit_begun = &shell::exit_begun();
  w.fonts_changed();
  // A second start: show, restore and focus, from the watcher's thread.
  shell::start_focus_requests(v.state_folder, [queue = w.command_queue()] {
    queue->push(window::WindowCommand::show);
    queue->push(window::WindowCommand::restore);
    queue->push(window::WindowCommand::focus);
  });
  bool const capture = set_test_hooks(w);
  w.step(app);  // the first frame at once, without waiting for input
  while (capture && w.frames_drawn() < 5 && w.step(app)) {
  }
  w.run(app);
  // A renderer that stopped drawing ends the start as one that never drew.
  if (auto const& failure = w.failure()) return fail(*failure);
  return {};
}

}  // namespace

int main() {
  gui::platform::LinuxPlatform desktop;
  shell::StartupSeams seams(desktop);
  seams.choose_renderer = [](std::filesystem::path const& folder) {
    auto choice = app::choose_renderer(env("QEL_RENDERER"), folder);
    if (choice.renderer == shell::Renderer::OpenGl) shell::stage_software_opengl(folder, shell::own_program_folder());
    return choice;
  };
  seams.run_window = run_window;
  int const code = shell::run_startup(seams);
  std::exit(code);
}

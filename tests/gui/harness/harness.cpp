#include "harness/harness.hpp"
#include "qel-gui/app/program_hooks.hpp"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stb_image_write.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "qel-gui/kit/fonts.hpp"

extern char** environ;

namespace qel::gui::test {
namespace {

// libGL loads its driver and unloads it again at the end; a leak report
// from an unloaded library names no module, so the leak checker could not
// tell the driver's process-long allocations from ours. Kept loaded, they
// carry the library's name, which the suppression list matches.
void keep_loaded_libraries() {
  std::vector<std::string> names;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        if (info->dlpi_name && *info->dlpi_name) static_cast<std::vector<std::string>*>(out)->push_back(info->dlpi_name);
        return 0;
      },
      &names);
  for (auto const& name : names) dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

struct Xvfb {
  pid_t pid = 0;
  std::string error;
  Xvfb() {
    if (access("/usr/bin/Xvfb", X_OK) != 0) {
      error = "Xvfb is not installed (package xvfb)";
      return;
    }
    // Xvfb picks a free display itself and writes its number to the pipe.
    int fds[2];
    if (pipe(fds) != 0) {
      error = "no pipe for Xvfb";
      return;
    }
    std::string const fd = std::to_string(fds[1]);
    // -noreset: the server would otherwise reset when its last client goes,
    // and a window opened during the reset finds no display.
    char const* argv[] = {"/usr/bin/Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten",
                          "tcp", "-noreset", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    int const rc = posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      pid = 0;
      error = "could not start Xvfb";
      return;
    }
    std::string number;
    pollfd pfd{fds[0], POLLIN, 0};
    while (poll(&pfd, 1, 10000) > 0) {
      char buf[16];
      auto const n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, std::size_t(n));
      if (number.find('\n') != std::string::npos) break;
    }
    close(fds[0]);
    auto const end = number.find_first_not_of("0123456789");
    number = number.substr(0, end);
    if (number.empty()) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      pid = 0;
      error = "Xvfb did not start";
      return;
    }
    setenv("DISPLAY", (":" + number).c_str(), 1);
  }
  ~Xvfb() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

std::filesystem::path screenshot_folder() {
  std::filesystem::path p = QEL_SCREENSHOT_DIR;
  std::filesystem::create_directories(p);
  return p;
}

}  // namespace

void keep_window_libraries() { keep_loaded_libraries(); }
std::filesystem::path screenshots() { return screenshot_folder(); }

std::string ensure_display() {
  static Xvfb server;
  return server.error;
}

bool write_png(std::filesystem::path const& path, window::Pixels const& p) {
  // Screenshots are for looking at, not keeping: no row filter and the
  // lightest deflate are still lossless and take a fraction of the time.
  stbi_write_png_compression_level = 1;
  stbi_write_force_png_filter = 0;
  return stbi_write_png(path.c_str(), p.width, p.height, 4, p.rgba.data(), p.width * 4) != 0;
}

double share_near(window::Pixels const& p, int x0, int y0, int x1, int y1, window::Pixels::Rgba c, int tol) {
  long hit = 0, all = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      auto const v = p.at(x, y);
      ++all;
      if (std::abs(v.r - c.r) <= tol && std::abs(v.g - c.g) <= tol && std::abs(v.b - c.b) <= tol) ++hit;
    }
  return all ? double(hit) / double(all) : 0.0;
}

// Keeps the runner's frame context for the test to read.
class Harness::Recorder : public window::WindowApp {
 public:
  Recorder(app::App& app, window::FrameContext& last) : app_(app), last_(last) {}
  bool prepare_frame() override { return app_.prepare_frame(); }
  void frame(window::FrameContext& f) override {
    app_.frame(f);
    last_ = f;
  }
  void after_render() override { app_.after_render(); }

 private:
  app::App& app_;
  window::FrameContext& last_;
};

window::GraphicsApi Harness::default_api() {
  char const* v = std::getenv("QEL_TEST_RENDERER");
  return v && std::string_view(v) == "vulkan" ? window::GraphicsApi::vulkan : window::GraphicsApi::opengl;
}

Harness::Harness(Options o) : Harness(std::move(o), Link{}) {}

Harness::Harness(Options o, Link link) {
  state_ = std::filesystem::temp_directory_path() /
           ("qel-harness-" + std::to_string(getpid()) + "-" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(state_);
  if (o.prepare_state) o.prepare_state(state_);
  window::WindowOptions wo;
  wo.width = o.width;
  wo.height = o.height;
  wo.min_width = std::min(780, o.width);
  wo.min_height = std::min(560, o.height);
  wo.fixed_frame_seconds = 1.0 / 60;
  wo.no_vsync = true;
  wo.api = o.api;
  auto r = window::WindowRunner::open(wo);
  if (!r) throw std::runtime_error(r.error().display());
  runner_ = std::move(*r);
  keep_loaded_libraries();
  app::StartValues sv;
  sv.state_folder = state_;
  sv.language = o.language;
  sv.service_problem = o.service_problem;
  // As a run that asked for OpenGL: no adapter report, no marker file.
  sv.service_endpoint = std::move(link.service_endpoint);
  sv.runs = std::move(link.runs);
  sv.kill_switch_engaged = link.kill_switch_engaged;
  sv.runtime_spawn = std::move(link.runtime_spawn);
  saver_ = std::make_unique<shell::PlacementSaver>(state_, core::system_clock());
  if (link.program_hooks)
    link.hooks = app::program_hooks({.window = *runner_,
                                     .saver = *saver_,
                                     .desktop = *desktop_,
                                     .elevator = link.elevator,
                                     .exit_watchdog = [n = watchdogs_] { ++*n; }});
  app_ = std::make_unique<app::App>(std::move(sv), std::move(link.hooks));
  app_->low_graphics = true;  // no animation: frames are the same every run
  runner_->fonts_changed();
  recorder_ = std::make_unique<Recorder>(*app_, last_);
  runner_->set_input_hook([this] {
    ImGuiIO& io = ImGui::GetIO();
    if (mouse_) io.MousePos = {mouse_->first, mouse_->second};
    io.MouseDown[0] = mouse_down_;
  });
  runner_->set_frame_hook([this](window::WindowRunner& w) {
    if (capture_ && last_of_run_) w.read_pixels(pixels_);
  });
}

Harness::~Harness() {
  app_.reset();
  runner_.reset();
  std::error_code ec;
  std::filesystem::remove_all(state_, ec);
}

window::Pixels Harness::run(int frames) {
  for (int i = 0; i < frames; ++i) {
    glfwPollEvents();
    last_of_run_ = i == frames - 1;
    runner_->step(*recorder_);
  }
  return pixels_;
}

std::filesystem::path Harness::save(std::string const& name) const {
  auto const path = screenshot_folder() / (name + ".png");
  write_png(path, pixels_);
  return path;
}

void Harness::key_event(int glfw_key, int action, int mods) {
  // The callback GLFW itself calls for the window: the program's own path.
  GLFWkeyfun const installed = glfwSetKeyCallback(runner_->native(), nullptr);
  glfwSetKeyCallback(runner_->native(), installed);
  if (installed) installed(runner_->native(), glfw_key, glfwGetKeyScancode(glfw_key), action, mods);
}

void Harness::text(std::string_view utf8) {
  GLFWcharfun const installed = glfwSetCharCallback(runner_->native(), nullptr);
  glfwSetCharCallback(runner_->native(), installed);
  if (!installed) return;
  for (auto cp : kit::code_points(utf8)) installed(runner_->native(), cp);
}

void Harness::key(int glfw_key, int mods) {
  // Keys typed before are seen first, each in its frame.
  while (runner_->keys_pending()) run(1);
  // The backend reads modifiers from the modifier keys themselves.
  bool const shift = (mods & GLFW_MOD_SHIFT) != 0;
  if (shift) key_event(GLFW_KEY_LEFT_SHIFT, GLFW_PRESS, mods);
  key_event(glfw_key, GLFW_PRESS, mods);
  key_event(glfw_key, GLFW_RELEASE, mods);
  if (shift) key_event(GLFW_KEY_LEFT_SHIFT, GLFW_RELEASE, 0);
}

void Harness::mouse_to(float x, float y) { mouse_ = std::pair{x, y}; }
void Harness::mouse_button(bool down) { mouse_down_ = down; }

void Harness::click(float x, float y) {
  mouse_to(x, y);
  run(1);
  mouse_button(true);
  run(1);
  mouse_button(false);
  run(1);
}

bool frames_until(Harness& h, std::function<bool()> const& done, std::chrono::milliseconds limit) {
  auto const until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    h.run(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace qel::gui::test

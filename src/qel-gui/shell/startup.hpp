#pragma once
// The start-up sequence as steps, each callable alone, and run_startup
// that chains them. The window itself (renderer choice, creation, frame
// loop) comes in as callbacks from the window runner.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qel-core/error.hpp"
#include "qel-gui/platform/desktop_platform.hpp"
#include "qel-gui/platform/lock_file.hpp"
#include "qel-gui/shell/log_sink.hpp"
#include "qel-gui/shell/placement.hpp"
#include "qel-gui/shell/settings_files.hpp"
#include "qel-gui/shell/single_instance.hpp"
#include "qel-gui/shell/startup_service_check.hpp"

namespace qel::gui::shell {

inline constexpr const char* kStateDirVariable = "QEL_STATE_DIR";
inline constexpr const char* kScreenshotVariable = "QEL_SCREENSHOT";
inline constexpr const char* kLockFileName = "qel.lock";

// What App::new is given.
struct StartValues {
  std::filesystem::path state_folder;
  Language language = 0;
  std::shared_ptr<LogSink> log;
  bool gl_software_existed = false;
  StartupServiceCheck service_check;
};

struct WindowOptions {
  float width = 960;  // inner size, points
  float height = 680;
  float min_width = 780;
  float min_height = 600;
  std::optional<std::pair<float, float>> position;  // outer, from "window.txt"
  bool maximized = false;
  bool decorated = false;  // the program draws its own title bar and edges
  bool transparent = false;
};

enum class Renderer { OpenGl, GpuBackend };

struct RendererChoice {
  Renderer renderer = Renderer::OpenGl;
  bool gl_software_existed = false;
};

// Step 1: QEL_STATE_DIR as given (also when empty), else the platform's
// folder; created with its parents, a failure ignored.
std::filesystem::path resolve_state_folder(const platform::EnvReader& env, platform::DesktopPlatform& platform);

// Step 2: "language.txt", else the system's first language.
Language pick_language(const std::filesystem::path& state_folder, platform::DesktopPlatform& platform);

// Step 3: the machine-wide lock, then "qel.lock". second_start when the
// lock said another copy runs; lock holds "qel.lock" for a first start.
struct SingleInstance {
  bool second_start = false;
  platform::LockFile lock;
};
SingleInstance single_instance_step(const std::filesystem::path& state_folder, platform::DesktopPlatform& platform);
// A second start whose request the running copy answered as exiting: the
// step again every 100 ms until the copy has ended, for as long as its exit
// may take (20 s); a second start still when it did not end.
SingleInstance wait_for_exiting_copy(const std::filesystem::path& state_folder, platform::DesktopPlatform& platform,
                                     const BlockingTime& time = {});

// Step 8: the window options; "window.txt" ignored while screenshotting.
WindowOptions window_options(const std::filesystem::path& state_folder, bool screenshot);

// "Lumivex could not start." by language.
std::string_view failed_start_line(Language language);

struct StartupSeams {
  explicit StartupSeams(platform::DesktopPlatform& p) : platform(p) {}
  platform::DesktopPlatform& platform;
  platform::EnvReader env = platform::process_env();
  BlockingTime time;
  // Process-wide log subscriber and crash hook; tests leave them off.
  bool install_process_hooks = true;
  std::function<StartupServiceCheck()> check_service = [] { return check_service_at_start(); };
  // The renderer decision and the software OpenGL staging, given the state
  // folder.
  std::function<RendererChoice(const std::filesystem::path&)> choose_renderer;
  // Runs the window until its event loop ends.
  std::function<Result<void>(Renderer, const WindowOptions&, StartValues)> run_window;
};

// The whole sequence; the exit code for the process (0, or 1 when the
// window could not be created after the retry). The caller ends the
// process with it at once.
int run_startup(StartupSeams& seams);

}  // namespace qel::gui::shell

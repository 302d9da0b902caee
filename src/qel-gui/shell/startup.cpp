/*
 * Carries the program from launch to the end of its window. run_startup settles the state folder
 * first, because the language, the lock, the log and the window placement are all read from or
 * written to it. A second start leaves before the log is opened, so it adds nothing to the running
 * copy's log. The service probe and the renderer choice then feed the window callback, whose
 * result decides the exit code.
 */
#include "qel-gui/shell/startup.hpp"

#include <thread>

#include "qel-gui/link/ipc_client.hpp"
#include "qel-gui/shell/crash_record.hpp"
#include "qel-gui/shell/exit_sequence.hpp"
#include "qel-observe/log.hpp"

namespace qel::gui::shell {

namespace fs = std::filesystem;

fs::path resolve_state_folder(const platform::EnvReader& env, platform::DesktopPlatform& platform) {
  // An empty QEL_STATE_DIR is taken as given: the files then land in the
  // working folder, as the variable asked.
  fs::path folder = [&] {
    if (auto v = env(kStateDirVariable)) return fs::path(*v);
    return platform.state_folder();
  }();
  (void)platform::create_private_folder(folder);
  return folder;
}

Language pick_language(const fs::path& state_folder, platform::DesktopPlatform& platform) {
  return read_language(state_folder, [&] { return platform.preferred_language(); });
}

SingleInstance single_instance_step(const fs::path& state_folder, platform::DesktopPlatform& platform) {
  SingleInstance r;
  auto machine = platform.acquire_machine_lock();
  // Either outcome ends the step before "qel.lock" is touched. Any other outcome, a failure
  // included, leaves the decision to the file lock.
  if (machine == platform::MachineLockOutcome::AlreadyHeld || machine == platform::MachineLockOutcome::AccessDenied) {
    r.second_start = true;
    return r;
  }
  r.lock = platform::LockFile::open_and_lock(state_folder / kLockFileName);
  // Only a lock held elsewhere counts as a second start; a lock file that fails in another way
  // does not stop the program from starting.
  r.second_start = r.lock.outcome() == platform::LockFile::Outcome::HeldElsewhere;
  return r;
}

SingleInstance wait_for_exiting_copy(const fs::path& state_folder, platform::DesktopPlatform& platform,
                                     const BlockingTime& time) {
  auto sleep = time.sleep ? time.sleep : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  const auto start = time.now();
  for (;;) {
    auto instance = single_instance_step(state_folder, platform);
    // The time is tested after the attempt, so the lock is tried at least once, and once more when
    // the last sleep has passed the limit.
    if (!instance.second_start || time.now() - start >= kExitWatchdogDelay) return instance;
    sleep(kFocusAskEvery);
  }
}

WindowOptions window_options(const fs::path& state_folder, bool screenshot) {
  WindowOptions o;
  // A screenshot keeps the default 960 by 680 and no position, so its size does not depend on how
  // the window was last left.
  if (screenshot) return o;
  if (auto p = read_window_placement(state_folder)) {
    o.position = std::pair{p->x, p->y};
    o.width = p->width;
    o.height = p->height;
    o.maximized = p->maximized;
  }
  return o;
}

std::string_view failed_start_line(Language language) {
  switch (language) {
    case 1: return "Lumivex无法启动。";
    case 2: return "Lumivex無法啟動。";
    default: return "Lumivex could not start.";
  }
}

int run_startup(StartupSeams& seams) {
  auto folder = resolve_state_folder(seams.env, seams.platform);
  Language language = pick_language(folder, seams.platform);

  auto instance = single_instance_step(folder, seams.platform);
  if (instance.second_start) {
    // Any answer but exiting ends this start with code 0, leaving the running copy to serve the
    // user.
    if (notify_running_instance(folder, language, seams.platform, seams.time) != FocusAnswer::exiting) return 0;
    // Replaces the failed attempt, so a lock won during the wait is held for as long as the window
    // runs.
    instance = wait_for_exiting_copy(folder, seams.platform, seams.time);
    if (instance.second_start) {
      seams.platform.show_error_box(std::string(already_running_text(language)));
      return 0;
    }
  }

  auto log = open_log_file(folder);
  auto log_path = folder / kLogFileName;
  if (seams.install_process_hooks) {
    install_program_log(log);
    // The hook keeps a reference to the platform, which must therefore outlive it.
    install_crash_hook(CrashHookSettings{folder / kCrashFileName, log_path, language,
                                         [&p = seams.platform](const std::string& t) { p.show_error_box(t); }, {}});
  }
  observe::log_info("qel_gui", {observe::Field{"version", std::string(kDesktopVersion)}}, "QEL started");

  auto check = seams.check_service ? seams.check_service() : StartupServiceCheck{};
  auto options = window_options(folder, seams.env(kScreenshotVariable).has_value());
  auto choice = seams.choose_renderer ? seams.choose_renderer(folder) : RendererChoice{};

  // Each window attempt takes its own StartValues, so the retry does not depend on what the first
  // attempt did with its copy; both share one log.
  auto values = [&] { return StartValues{folder, language, log, choice.gl_software_existed, check}; };
  auto result = seams.run_window(choice.renderer, options, values());
  // Only OpenGL has a fallback. After a failed retry, result holds the second error, which the box
  // shows; the first is found in the log alone.
  if (!result && choice.renderer == Renderer::OpenGl) {
    observe::log_warn("qel_gui", {observe::Field{"error", result.error().display()}},
                      "OpenGL is not usable; trying Vulkan next");
    result = seams.run_window(Renderer::GpuBackend, options, values());
  }
  if (result) {
    // Gives up "qel.lock" once the window has ended, so the next start can take it. On the failure
    // path it stays held until the function returns.
    instance.lock.close();
    return 0;
  }
  observe::log_error("qel_gui", {observe::Field{"error", result.error().display()}}, "the window could not be created");
  seams.platform.show_error_box(
      fmt::format("{}\n\n{}\n\n{}", failed_start_line(language), result.error().display(), log_path.string()));
  return 1;
}

}  // namespace qel::gui::shell

// The frame's smaller duties: starting a downloaded update, the other-VPN
// check every 20 s while idle, collecting the diagnostics job and sampling
// the traffic rate.

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "qel-core/async/thread_start.hpp"
#include "qel-gui/app/app.hpp"
#include "qel-gui/app/logic.hpp"
#include "qel-gui/connection/start.hpp"
#include "qel-gui/link/finished_task.hpp"
#include "qel-observe/log.hpp"

// POSIX leaves it to the program to declare environ.
extern char** environ;

namespace qel::gui::app {

using observe::Field;

namespace {

constexpr auto kVpnCheckSpacing = std::chrono::seconds(20);
constexpr Repaint kDiagnosticsRepaint{300};
// With samples at least one second apart, 60 of them span about a minute or more.
constexpr std::size_t kTrafficSamples = 60;
constexpr std::string_view kDiagTarget = "qel_gui::diag";

std::string errno_text(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

}  // namespace

std::vector<std::string> installer_powershell_args() {
  // PowerShell expands the variable to a single argument value, so a path with spaces or quotes
  // needs no escaping.
  return {"-NoProfile", "-NonInteractive", "-Command", "Start-Process -FilePath $env:QEL_INSTALLER"};
}

std::string update_start_failed_text(TextLanguage lang, const std::string& error) {
  static constexpr std::array<const char*, 3> texts{"The update could not be started", "无法启动更新程序",
                                                    "無法啟動更新程式"};
  // lang.column() indexes the three texts and so has to be 0 to 2, in the order English,
  // simplified and traditional Chinese.
  return std::string(texts[lang.column()]) + ": " + error;
}

// Success means that the process was started, not that the installer did its work: the exit status
// is collected on another thread and dropped.
Result<void> launch_installer(const std::filesystem::path& program) {
  // The verified file sits in the private update folder, readable by its
  // owner only; starting it needs the owner's execute bit as well.
  if (::chmod(program.c_str(), S_IRWXU) != 0) return fail(errno_text(errno));
  std::vector<std::string> env_text;
  const std::string assignment = std::string(kInstallerVariable) + "=";
  // An inherited QEL_INSTALLER is left out so that the child sees one value. The compared prefix
  // ends in "=", so a longer name such as QEL_INSTALLER_X is kept.
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, assignment.c_str(), assignment.size()) != 0) env_text.emplace_back(*e);
  env_text.push_back(assignment + program.string());
  // Pointers are taken only once env_text is complete: a later push_back could move the strings
  // and leave these pointers dangling. The closing null is what ends the list for posix_spawn.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = program.string();
  std::array<char*, 2> argv{arg0.data(), nullptr};

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // An empty mask, because a spawned process otherwise inherits the signals blocked in the calling
  // thread.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Its own session: the installer outlives the window and its terminal.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, arg0.c_str(), nullptr, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of promising errno, hence rc in the text.
  if (rc != 0) return fail(errno_text(rc));
  // Without a thread it stays unreaped until the window exits, which it is
  // about to.
  (void)core::start_detached([pid] {
    int status = 0;
    // Only an interrupted wait is repeated; any other error ends the loop, and the thread with it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  return {};
}

void start_waiting_update(App& app, FrameHost& host) {
  auto installer = host.take_waiting_installer();
  if (!installer) return;
  auto started = host.start_installer(*installer);
  if (started) {
    observe::log_info(kGuiTarget, {Field{"installer", installer->string()}}, "updating");
    // Set before the window is closed, so that no close question comes up; it also keeps
    // follow_when_idle from picking up a running connection in the meantime.
    app.quit_confirmed = true;
    host.close_window();
    return;
  }
  const auto error = started.error().display();
  observe::log_error(kGuiTarget, {Field{"error", error}}, "the installer could not be started");
  app.connection.connection_notice = Worded::of([&](TextLanguage lang) { return update_start_failed_text(lang, error); });
}

void collect_other_vpns(App& app, FrameHost& host) {
  if (app.vpn_check_task && app.vpn_check_task->is_finished()) {
    auto handle = std::move(*app.vpn_check_task);
    app.vpn_check_task.reset();
    auto found = collect_finished(handle);
    // A failed check counts as an empty list, so names found earlier disappear then too.
    auto names = found ? std::move(*found) : std::vector<std::string>{};
    if (names != app.other_vpns) {
      if (!names.empty()) {
        observe::log_info(kGuiTarget, {Field{"vpns", fmt::format("{}", fmt::join(names, ", "))}},
                          "another VPN is up on this computer");
      } else {
        observe::log_info(kGuiTarget, "no other VPN is up any more");
      }
      app.other_vpns = std::move(names);
    }
  }
  // One check at a time, and none is begun beside a connection; one already running is still
  // collected above.
  if (app.vpn_check_task || app.connection.connection) return;
  const auto now = host.clock().now();
  // A clock that went backwards fails the first comparison and leads to a check at once instead of
  // a long wait. Otherwise whole seconds count: 19.9 s is 19 and still too early.
  if (app.vpn_scan_started_at && now >= *app.vpn_scan_started_at &&
      std::chrono::duration_cast<std::chrono::seconds>(now - *app.vpn_scan_started_at) < kVpnCheckSpacing)
    return;
  app.vpn_scan_started_at = now;
  app.vpn_check_task = host.start_vpn_check();
}

std::optional<Repaint> collect_diagnostics(App& app, FrameHost& host) {
  if (!app.diagnostics_task) return std::nullopt;
  if (!app.diagnostics_task->is_finished()) return kDiagnosticsRepaint;
  auto handle = std::move(*app.diagnostics_task);
  // The slot is emptied before the result is read, so every way out below leaves no task behind.
  app.diagnostics_task.reset();
  auto written = collect_finished(handle);
  if (!written) {
    const auto error = written.error().display();
    observe::log_error(kGuiTarget, {Field{"error", error}}, "the diagnostics package could not be written");
    app.diagnostics_result = std::unexpected(error);
    return std::nullopt;
  }
  observe::log_info(kGuiTarget, {Field{"path", written->string()}}, "diagnostics package written");
  // Failing to show the file is only logged; the package exists, so the result below is still its
  // path.
  if (auto shown = host.show_in_file_manager(*written); !shown)
    observe::log_error(kDiagTarget, {Field{"error", shown.error().display()}}, "the file manager could not be opened");
  app.diagnostics_result = std::move(*written);
  return std::nullopt;
}

void sample_traffic(App& app, FrameHost& host) {
  const auto& watches = *host.service_link().watches();
  // Counters kept from another service process, or none yet, would read as
  // a burst of everything that process ever carried.
  if (!watches.traffic_known.load()) return;
  const auto counters = watches.traffic.get();
  const auto now = host.clock().now();
  auto& f = app.connection;
  // The first known counters become the baseline, and later samples leave it alone while it is
  // set.
  if (!f.traffic_baseline) f.traffic_baseline = counters;
  auto take_reference = [&] {
    f.last_sample_at = now;
    f.sampled = counters;
  };
  if (!f.last_sample_at) return take_reference();
  const float dt = std::chrono::duration<float>(now - *f.last_sample_at).count();
  // Too early leaves the reference untouched, so short frames add up: at 500 ms each, every second
  // one yields a sample. The negated test also turns away a NaN.
  if (!(dt >= 1.0f)) return;
  auto& history = f.rate_samples;
  if (history.size() >= kTrafficSamples) history.pop_front();
  auto grown = [](std::uint64_t now_count, std::uint64_t before) {
    // Counters that fell, as after a restart, give 0; the unsigned subtraction would wrap to a
    // huge rate.
    return now_count >= before ? static_cast<float>(now_count - before) : 0.0f;
  };
  // Growth divided by the real interval: rx going from 5000 to 8000 in 2 s is stored as 1500 per
  // second.
  history.emplace_back(grown(counters.rx, f.sampled.rx) / dt, grown(counters.tx, f.sampled.tx) / dt);
  take_reference();
}

}  // namespace qel::gui::app

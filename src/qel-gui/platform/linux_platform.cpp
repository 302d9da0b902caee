#include "qel-gui/platform/linux_platform.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "qel-core/async/thread_start.hpp"
#include "qel-observe/log.hpp"
#include "qel-platform/linux/process_runner.hpp"
#include "qel-platform/system_tool.hpp"

namespace qel::gui::platform {

namespace fs = std::filesystem;
using qel::platform::CommandRequest;

LinuxPlatform::LinuxPlatform(EnvReader env, fs::path lock_folder)
    : env_(std::move(env)), lock_folder_(std::move(lock_folder)) {
  if (lock_folder_.empty()) {
    std::error_code ec;
    lock_folder_ = fs::is_directory("/run/lock", ec) ? fs::path("/run/lock") : fs::temp_directory_path(ec);
  }
}

LinuxPlatform::~LinuxPlatform() = default;  // the machine lock lives until the process ends

fs::path LinuxPlatform::state_folder() { return state_folder_from(env_); }

std::optional<std::string> LinuxPlatform::preferred_language() { return language_from_env(env_); }

MachineLockOutcome lock_machine_file(const fs::path& path, int& fd) {
  // Readable by all: another user's start can open it only for reading,
  // and its lock attempt then tells "held" from "not ours".
  mode_t old = ::umask(022);
  int f = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  ::umask(old);
  if (f < 0 && (errno == EACCES || errno == EPERM)) {
    f = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (f < 0) return (errno == EACCES || errno == EPERM) ? MachineLockOutcome::AccessDenied : MachineLockOutcome::Unavailable;
    // Someone else's file: held by their copy, or left by one that ended.
    bool held = ::flock(f, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(f);
    return held ? MachineLockOutcome::AccessDenied : MachineLockOutcome::Unavailable;
  }
  if (f < 0) return MachineLockOutcome::Unavailable;
  if (::flock(f, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(f);
    return err == EWOULDBLOCK ? MachineLockOutcome::AlreadyHeld : MachineLockOutcome::Unavailable;
  }
  fd = f;
  return MachineLockOutcome::Acquired;
}

MachineLockOutcome LinuxPlatform::acquire_machine_lock() {
  if (machine_lock_fd_ >= 0) return MachineLockOutcome::Acquired;
  return lock_machine_file(lock_folder_ / kMachineLockName, machine_lock_fd_);
}

CommandRequest error_box_request(const std::string& text) {
  return CommandRequest{"zenity", {"--error", "--no-markup", "--title=Lumivex", "--text", text}, std::nullopt};
}

CommandRequest opener_request(const std::string& target) {
  return CommandRequest{"xdg-open", {target}, std::nullopt};
}

void LinuxPlatform::show_error_box(const std::string& text) {
  bool display = env_("DISPLAY") || env_("WAYLAND_DISPLAY");
  if (display && qel::platform::system_tool_command("zenity")) {
    // The box stays until the user closes it: no time limit of the runner.
    qel::platform::ProcessRunner runner(qel::platform::ProcessRunnerOptions{std::chrono::hours(24 * 365), {}, 64 * 1024});
    auto req = error_box_request(text);
    auto out = qel::platform::run_command_blocking(runner, req.tool, req.args);
    // Any other end (no display after all, a box closed by its window
    // button) also writes the text below, so it is never lost.
    if (out) return;
  }
  std::fprintf(stderr, "Lumivex: %s\n", text.c_str());
}

Result<void> LinuxPlatform::shell_open(const std::string& target) {
  auto program = qel::platform::system_tool_command("xdg-open");
  if (!program) return std::unexpected(std::move(program.error()));
  // Not waited for by the caller: a thread of its own reaps the opener.
  return core::start_detached([target] {
    qel::platform::ProcessRunner runner(qel::platform::ProcessRunnerOptions{std::chrono::minutes(10), {}, 64 * 1024});
    auto req = opener_request(target);
    auto out = qel::platform::run_command_blocking(runner, req.tool, req.args);
    if (!out) observe::log_warn("qel_gui", {observe::Field{"error", out.error().display()}}, "the opener reported a failure");
  });
}

}  // namespace qel::gui::platform

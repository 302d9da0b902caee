#pragma once
// The real desktop platform on Linux: the state folder from the XDG rules,
// the language from the locale variables, a flock on a file in a folder all
// users share as the machine-wide lock, zenity (when installed and a display
// is there) or standard error as the message box, xdg-open as the opener.

#include <filesystem>
#include <memory>

#include "qel-gui/platform/desktop_platform.hpp"
#include "qel-platform/command_runner.hpp"

namespace qel::gui::platform {

inline constexpr const char* kMachineLockName = "QEL-desktop-single-instance.lock";

class LinuxPlatform final : public DesktopPlatform {
 public:
  // lock_folder: where the machine-wide lock file lives ("/run/lock", else
  // the temporary folder, when empty).
  explicit LinuxPlatform(EnvReader env = process_env(), std::filesystem::path lock_folder = {});
  ~LinuxPlatform() override;

  std::filesystem::path state_folder() override;
  std::optional<std::string> preferred_language() override;
  MachineLockOutcome acquire_machine_lock() override;
  void show_error_box(const std::string& text) override;
  Result<void> shell_open(const std::string& target) override;

 private:
  EnvReader env_;
  std::filesystem::path lock_folder_;
  int machine_lock_fd_ = -1;  // kept open for the life of the process
};

// The machine-wide lock on one file: created readable by all so that the
// lock of another user's copy is seen as AccessDenied, never followed
// through a link. fd receives the held descriptor on Acquired.
MachineLockOutcome lock_machine_file(const std::filesystem::path& path, int& fd);

// zenity's argument vector for an error box with the text (markup off).
qel::platform::CommandRequest error_box_request(const std::string& text);
// xdg-open with the target as its one argument.
qel::platform::CommandRequest opener_request(const std::string& target);

}  // namespace qel::gui::platform

#pragma once
// What the desktop shell asks of the host, behind one interface: the
// per-user state folder, the user's interface language, the machine-wide
// single-instance lock, the blocking error box and handing an address to
// the desktop's opener. linux_platform.hpp is the real backend,
// fake_platform.hpp the tests' one.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "qel-core/error.hpp"

namespace qel::gui::platform {

// The environment as the shell reads it; none for an unset variable.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;
EnvReader process_env();

// How taking the machine-wide lock went, in the two outcomes that mean
// "another copy runs" and everything else.
enum class MachineLockOutcome : std::uint8_t {
  Acquired,       // first start: the lock is held until the process ends
  AlreadyHeld,    // a copy of this user runs (the mutex's "already exists")
  AccessDenied,   // the lock belongs to another user (the mutex's "access denied")
  Unavailable,    // the lock could not be made at all: counts as a first start
};

class DesktopPlatform {
 public:
  virtual ~DesktopPlatform() = default;
  // The per-user state folder (not created here).
  virtual std::filesystem::path state_folder() = 0;
  // The user's first preferred interface language as a tag ("zh-TW"), or
  // none when the system names none.
  virtual std::optional<std::string> preferred_language() = 0;
  // Takes the machine-wide single-instance lock; a held lock lives as long
  // as the process.
  virtual MachineLockOutcome acquire_machine_lock() = 0;
  // A blocking error message box captioned "Lumivex"; returns when closed.
  virtual void show_error_box(const std::string& text) = 0;
  // Hands target to the desktop's opener without waiting for it; fails
  // only when the opener could not be started.
  virtual Result<void> shell_open(const std::string& target) = 0;
};

// The per-user folder rule: LOCALAPPDATA, else XDG_STATE_HOME when it is an
// absolute path, else HOME + "/.local/state"; then "QEL". Relative to the
// working folder only when none of them is set.
std::filesystem::path state_folder_from(const EnvReader& env);

// The first language the locale variables name, in the order LANGUAGE
// (its first entry of the colon list), LC_ALL, LC_MESSAGES, LANG, with
// ".codeset" and "@modifier" cut off; "C" and "POSIX" name none.
std::optional<std::string> language_from_env(const EnvReader& env);

// Creates the folder with its missing parents; the folders made here get
// mode 0700, so the state of one user is not readable by others.
Result<void> create_private_folder(const std::filesystem::path& folder);

}  // namespace qel::gui::platform

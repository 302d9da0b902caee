#pragma once
// The shell hooks of the QEL program, made in one place so that the window
// tests run the same ones: the placement saver, the exit watchdog, the
// desktop's opener, the clipboard, the window's wake-up, the usage queue
// and the elevated service installation.

#include <filesystem>
#include <functional>

#include "qel-gui/app/app.hpp"
#include "qel-gui/platform/desktop_platform.hpp"
#include "qel-gui/connection/service_check.hpp"
#include "qel-gui/shell/placement.hpp"

namespace qel::gui::window {
class WindowRunner;
}

namespace qel::gui::app {

// The environment variable naming another program to run the service's
// installation with rights instead of pkexec.
inline constexpr char const* kElevatorVariable = "QEL_ELEVATOR";

struct ProgramParts {
  window::WindowRunner& window;
  shell::PlacementSaver& saver;
  // Opens addresses in the browser and folders in the file manager.
  platform::DesktopPlatform& desktop;
  // Runs "<elevator> <service program> install-service".
  std::filesystem::path elevator = kPkexec;
  // Ends a stuck exit; the program's own watchdog unless a test stands in.
  std::function<void()> exit_watchdog;
};

// Every hook set. The parts must outlive the App.
ShellHooks program_hooks(ProgramParts const& parts);

// The elevation program: the variable's value when it names an absolute
// path, else pkexec.
std::filesystem::path elevator_from_env();

}  // namespace qel::gui::app

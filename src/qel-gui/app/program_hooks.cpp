/*
 * Binds the App's shell callbacks to the concrete window, placement saver, desktop and clipboard,
 * so the App itself calls only plain functions. It also picks the program that gives the service
 * installation its rights.
 */
#include "qel-gui/app/program_hooks.hpp"

#include <GLFW/glfw3.h>

#include <cstdlib>

#include "qel-gui/app/app_host.hpp"
#include "qel-gui/app/window/runner.hpp"
#include "qel-gui/shell/exit_sequence.hpp"
#include "qel-gui/shell/open_url.hpp"

namespace qel::gui::app {

ShellHooks program_hooks(ProgramParts const& parts) {
  ShellHooks hooks;
  // The lambdas capture these addresses and not parts itself, so the struct may be a temporary
  // while the objects it refers to may not.
  auto* saver = &parts.saver;
  auto* window = &parts.window;
  auto* desktop = &parts.desktop;
  hooks.save_window_placement = [saver](std::string const& line) { saver->frame(line); };
  hooks.on_exit = [saver] { saver->save(); };
  hooks.start_exit_watchdog = parts.exit_watchdog ? parts.exit_watchdog : [] { (void)shell::start_exit_watchdog(); };
  hooks.wake_window = [window] { window->wake(); };
  hooks.open_url = [desktop](std::string const& url) { shell::open_url(*desktop, url); };
  hooks.shell_open = [desktop](std::string const& target) { return desktop->shell_open(target); };
  // The native handle is read once, here, so the window has to exist already.
  hooks.set_clipboard = [native = window->native()](std::string const& text) {
    glfwSetClipboardString(native, text.c_str());
  };
  hooks.record_telemetry = [](App& app, std::string const& event, std::string const& properties) {
    app.queue_usage_event(event, properties);
  };
  hooks.start_service_install = [elevator = parts.elevator](App& app) {
    // Without a host the request does nothing.
    if (auto* host = app.host()) gui::start_service_install(app.connection, *host, elevator);
  };
  return hooks;
}

std::filesystem::path elevator_from_env() {
  char const* v = std::getenv(kElevatorVariable);
  // Only the leading slash is tested, not whether the file exists; "bin/run" falls back to pkexec.
  if (v && *v == '/') return v;
  return kPkexec;
}

}  // namespace qel::gui::app

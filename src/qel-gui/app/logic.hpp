#pragma once
// The per-frame logic: what the App's background work left behind is taken
// in, the tunnel is watched, connections are handed over and made again,
// and the screens' requests are acted on. Everything here runs on the UI
// thread and never waits; work is started on the runtime and collected in a
// later frame, once its task has finished.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qel-core/async/task.hpp"
#include "qel-gui/account/node_choice.hpp"
#include "qel-gui/connection/host.hpp"
#include "qel-gui/link/connection_state.hpp"

namespace qel::gui::app {

class App;

// What the per-frame logic asks of the App's surroundings besides the
// connection host: the checks it starts, the programs it starts, the window
// and the account model's parts. The App's host implements it; tests fake it.
class FrameHost : public ConnectionHost {
 public:
  // The reachability check through the tunnel; delayed waits 5 s first.
  virtual core::JoinHandle<CheckResult> start_reach_check(bool delayed) = 0;
  // The names of other VPNs that are up, found on the blocking side.
  virtual core::JoinHandle<std::vector<std::string>> start_vpn_check() = 0;
  // Starts the verified installer without waiting for it.
  virtual Result<void> start_installer(const std::filesystem::path& installer) = 0;
  // Shows a written file in the file manager, without waiting.
  virtual Result<void> show_in_file_manager(const std::filesystem::path& file) = 0;
  // Closes the window without the close question (the caller set quit_confirmed).
  virtual void close_window() = 0;

  // The account model (all of it does nothing without accounts).
  virtual void poll_account_events(bool connection_task) = 0;
  virtual std::optional<std::filesystem::path> take_waiting_installer() = 0;
  virtual bool take_node_change_request() = 0;
  virtual bool take_connect_request() = 0;
  virtual bool take_open_plans_request() = 0;
  virtual void start_plans_load() = 0;
  virtual Latencies latencies() const = 0;
  virtual SetAside set_aside() const = 0;
  // Skipped by the automatic choice and by node moves for 600 s.
  virtual void set_node_aside(const std::string& id) = 0;
  // The user's choice as a move changes it ("node.txt" is written by the caller).
  virtual void set_chosen_node(std::string id) = 0;
  virtual std::string node_display_name(const records::Node& node, TextLanguage lang) const = 0;
};

// A repaint wanted after this delay at the latest.
using Repaint = std::chrono::milliseconds;

// One frame of the logic, in its fixed order; the repaint it asks for.
Repaint run_frame_logic(App& app, FrameHost& host);

// The steps the frame runs besides the link's own.
void start_waiting_update(App& app, FrameHost& host);
void collect_other_vpns(App& app, FrameHost& host);
// A repaint while the job runs.
std::optional<Repaint> collect_diagnostics(App& app, FrameHost& host);
void sample_traffic(App& app, FrameHost& host);

// The update start as the other platform has it: PowerShell with the path
// in QEL_INSTALLER only, never inside the command text.
std::vector<std::string> installer_powershell_args();
inline constexpr const char* kInstallerVariable = "QEL_INSTALLER";
// Starts program by argv with QEL_INSTALLER set to its path beside the
// inherited environment; a thread of its own reaps it.
Result<void> launch_installer(const std::filesystem::path& program);

// "The update could not be started: {error}" in the interface language.
std::string update_start_failed_text(TextLanguage lang, const std::string& error);

}  // namespace qel::gui::app

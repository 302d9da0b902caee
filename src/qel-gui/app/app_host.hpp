#pragma once
// The App as the connection logic sees it: the runtime, the service link,
// the settings read at start and the account model's parts (empty while
// the App runs without accounts).

#include <memory>
#include <string>
#include <vector>

#include "qel-gui/app/logic.hpp"
#include "qel-gui/app/runtime.hpp"
#include "qel-gui/connection/host.hpp"
#include "qel-gui/shell/settings_files.hpp"
#include "qel-platform/linux/process_runner.hpp"

namespace qel::gui::app {

class App;

// The connection settings of the settings files.
LinkSettings link_settings(shell::Settings const& s);

class AppHost final : public FrameHost {
 public:
  AppHost(App& app, std::string endpoint, LogSink service_log, std::size_t threads = 0, core::ThreadSpawner spawn = {});
  ~AppHost() override;

  boost::asio::any_io_executor executor() override { return runtime_->executor(); }
  ClientShared& service_link() override { return link_; }
  core::Clock& clock() override { return core::system_clock(); }
  TextLanguage language() const override;
  std::filesystem::path state_folder() const override;
  LinkSettings settings() const override;
  std::string link_text() const override;
  // The account model's parts; none while the App runs without accounts.
  std::shared_ptr<control::ControlPlane> control_plane() const override;
  std::vector<records::Node> nodes() const override;
  std::optional<std::string> chosen_node_id() const override;
  std::optional<records::Node> pick_node() const override;
  std::vector<std::string>& recent_nodes() override { return recent_; }
  Telemetry* telemetry() override;
  void save_settings() override;
  void on_version_refused() override;
  void start_event_upload() override;
  void start_account_load() override;
  qel::platform::CommandRunner& command_runner() override { return runner_; }
  Result<std::filesystem::path> own_program() const override;
  void post_notice(Worded words) override;

  core::JoinHandle<CheckResult> start_reach_check(bool delayed) override;
  core::JoinHandle<std::vector<std::string>> start_vpn_check() override;
  Result<void> start_installer(const std::filesystem::path& installer) override;
  Result<void> show_in_file_manager(const std::filesystem::path& file) override;
  void close_window() override;
  void poll_account_events(bool connection_task) override;
  std::optional<std::filesystem::path> take_waiting_installer() override;
  bool take_node_change_request() override;
  bool take_connect_request() override;
  bool take_open_plans_request() override;
  void start_plans_load() override;
  Latencies latencies() const override;
  SetAside set_aside() const override;
  void set_node_aside(const std::string& id) override;
  void set_chosen_node(std::string id) override;
  std::string node_display_name(const records::Node& node, TextLanguage lang) const override;

  AppRuntime& runtime() { return *runtime_; }

 private:
  App* app_;
  // The runtime goes last, so that tasks parked on it end before the link
  // they borrow.
  ClientShared link_;
  qel::platform::ProcessRunner runner_;
  std::vector<std::string> recent_;
  std::unique_ptr<AppRuntime> runtime_;
};

}  // namespace qel::gui::app

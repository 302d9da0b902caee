#pragma once
// What the connection logic needs of the App besides its connection fields:
// the runtime, the service link, the clock, the settings, the account
// model's parts and the hooks into the account model and the settings
// files. The App implements it; tests fake it.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "qel-control/control_plane.hpp"
#include "qel-records/node.hpp"
#include "qel-records/options.hpp"
#include "qel-core/async/clock.hpp"
#include "qel-gui/connection/texts.hpp"
#include "qel-gui/link/client_shared.hpp"
#include "qel-platform/command_runner.hpp"

namespace qel::gui {

class Telemetry;

// The connection settings as the App keeps them.
struct LinkSettings {
  std::uint8_t split_mode = 0;  // 0 full, 1 include, else exclude
  std::string split_networks;   // one network per line
  bool bypass_local = true;
  std::string local_networks;
  records::Transport transport = records::Transport::Auto;
  bool kill_switch = false;
  bool adblock = false;
  bool port_forward = false;
};

class ConnectionHost {
 public:
  virtual ~ConnectionHost() = default;

  // The App's multi-thread runtime, where every task is spawned.
  virtual boost::asio::any_io_executor executor() = 0;
  virtual ClientShared& service_link() = 0;
  virtual core::Clock& clock() = 0;
  virtual TextLanguage language() const = 0;
  virtual std::filesystem::path state_folder() const = 0;
  virtual LinkSettings settings() const = 0;
  virtual std::string link_text() const = 0;

  // The account model; the App uses accounts exactly when it has a
  // control-plane client.
  virtual std::shared_ptr<control::ControlPlane> control_plane() const = 0;
  bool uses_accounts() const { return control_plane() != nullptr; }
  virtual std::vector<records::Node> nodes() const = 0;
  virtual std::optional<std::string> chosen_node_id() const = 0;
  // The automatic choice among the allowed nodes, or none.
  virtual std::optional<records::Node> pick_node() const = 0;
  // Most recent first, at most 3; "recent.txt" holds it.
  virtual std::vector<std::string>& recent_nodes() = 0;
  // None without accounts.
  virtual Telemetry* telemetry() = 0;

  // Writes every settings file; errors are the App's to ignore.
  virtual void save_settings() = 0;
  virtual void on_version_refused() = 0;
  virtual void start_event_upload() = 0;
  virtual void start_account_load() = 0;

  // For the service installation: the runner of elevated commands, the
  // running program's own path (or why it is not known), and the App's
  // passing notice: shown for a while from now, in the language of the
  // moment it is shown.
  virtual qel::platform::CommandRunner& command_runner() = 0;
  virtual Result<std::filesystem::path> own_program() const = 0;
  virtual void post_notice(Worded words) = 0;
};

}  // namespace qel::gui

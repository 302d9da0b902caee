#include "qel-gui/app/app_host.hpp"

#include "qel-gui/account/starters.hpp"
#include "qel-gui/app/app.hpp"

namespace qel::gui::app {

LinkSettings link_settings(shell::Settings const& s) {
  LinkSettings l;
  l.split_mode = std::uint8_t(s.split);
  l.split_networks = s.split_networks_text;
  l.bypass_local = s.bypass_local;
  l.local_networks = s.local_networks_text;
  l.transport = s.transport == shell::TransportChoice::Quic  ? client::Transport::Udp
                : s.transport == shell::TransportChoice::Tls ? client::Transport::Tcp
                                                             : client::Transport::Auto;
  l.kill_switch = s.kill_switch;
  l.adblock = s.adblock;
  l.port_forward = s.port_forward;
  return l;
}

AppHost::AppHost(App& app, std::string endpoint, LogSink service_log, std::size_t threads)
    : app_(&app),
      link_(std::move(endpoint), std::move(service_log)),
      runtime_(std::make_unique<AppRuntime>(threads)) {}

// The runtime first: its threads stop and what is parked on it is destroyed
// while the link still exists.
AppHost::~AppHost() { runtime_.reset(); }

TextLanguage AppHost::language() const { return {std::uint8_t(app_->language), app_->cjk_loaded()}; }
std::filesystem::path AppHost::state_folder() const { return app_->state_folder; }
LinkSettings AppHost::settings() const { return link_settings(app_->settings); }
std::string AppHost::link_text() const { return app_->link; }
void AppHost::save_settings() { shell::save_settings(app_->state_folder, app_->settings); }

std::shared_ptr<client::ControlPlane> AppHost::control_plane() const {
  return app_->account ? app_->account->control_plane : nullptr;
}
std::vector<client::Node> AppHost::nodes() const {
  return app_->account ? app_->account->nodes : std::vector<client::Node>{};
}
std::optional<std::string> AppHost::chosen_node_id() const {
  return app_->account ? app_->account->chosen_node : std::nullopt;
}
std::optional<client::Node> AppHost::pick_node() const {
  if (!app_->account) return std::nullopt;
  auto const* n = gui::pick_node(*app_->account);
  return n ? std::optional(*n) : std::nullopt;
}
Telemetry* AppHost::telemetry() { return app_->account ? app_->account->telemetry.get() : nullptr; }
void AppHost::on_version_refused() {
  if (app_->account) account::on_version_refused(*app_->account);
}
void AppHost::start_event_upload() {
  if (app_->account) account::start_event_upload(*app_->account);
}
void AppHost::start_account_load() {
  if (app_->account) account::start_account_load(*app_->account);
}

Result<std::filesystem::path> AppHost::own_program() const {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("the running program's path is not known: " + ec.message());
  return p;
}

void AppHost::post_notice(std::string text) { app_->connection.connection_notice = std::move(text); }

}  // namespace qel::gui::app

/*
 * Answers the connection logic's questions from the App's current fields, so a changed setting or
 * account is seen by the next call. Calls that need the account model test for it first and fall
 * back to an empty value, none, false or no action, which lets the same logic run in link mode.
 * Requests waiting in the account are taken by swapping them out, so one request is acted on once.
 * Longer checks are spawned on the runtime's executor and come back as join handles.
 */
#include "qel-gui/app/app_host.hpp"

#include "qel-platform/coro_warnings.hpp"

#include "qel-gui/app/app.hpp"
#include "qel-gui/account/reach.hpp"
#include "qel-gui/account/regions.hpp"
#include "qel-gui/account/starters.hpp"
#include "qel-gui/connection/other_vpn.hpp"
#include "qel-gui/connection/start.hpp"
#include "qel-gui/platform/linux_platform.hpp"

namespace qel::gui::app {

// Returns a copy, so later edits to the App's settings do not reach it. The split mode crosses as
// its number, which ties the order of that enum's values to what the link expects. For the
// transport, Quic gives Udp, Tls gives Tcp and any other choice gives Auto.
LinkSettings link_settings(shell::Settings const& s) {
  LinkSettings l;
  l.split_mode = std::uint8_t(s.split);
  l.split_networks = s.split_networks_text;
  l.bypass_local = s.bypass_local;
  l.local_networks = s.local_networks_text;
  l.transport = s.transport == shell::TransportChoice::Quic  ? records::Transport::Udp
                : s.transport == shell::TransportChoice::Tls ? records::Transport::Tcp
                                                             : records::Transport::Auto;
  l.kill_switch = s.kill_switch;
  l.adblock = s.adblock;
  l.port_forward = s.port_forward;
  return l;
}

// The App is kept as a plain pointer and must outlive the host. Its state_folder has to be set
// already, because the recent nodes are read from it here. Members are built in declaration order,
// so the link, the runner and the list exist before the runtime.
AppHost::AppHost(App& app, std::string endpoint, LogSink service_log, std::size_t threads, core::ThreadSpawner spawn)
    : app_(&app),
      link_(std::move(endpoint), std::move(service_log)),
      recent_(read_recent_nodes(app.state_folder)),
      runtime_(std::make_unique<AppRuntime>(threads, std::move(spawn))) {}

// The runtime first: its threads stop and what is parked on it is destroyed
// while the link still exists.
AppHost::~AppHost() { runtime_.reset(); }

TextLanguage AppHost::language() const { return app_->text_language(); }
std::filesystem::path AppHost::state_folder() const { return app_->state_folder; }
LinkSettings AppHost::settings() const { return link_settings(app_->settings); }
std::string AppHost::link_text() const { return app_->link; }
void AppHost::save_settings() { shell::save_settings(app_->state_folder, app_->settings); }

// Hands out shared ownership: a task holding the result keeps the control plane alive even if the
// account is dropped meanwhile.
std::shared_ptr<control::ControlPlane> AppHost::control_plane() const {
  return app_->account ? app_->account->control_plane : nullptr;
}
std::vector<records::Node> AppHost::nodes() const {
  return app_->account ? app_->account->nodes : std::vector<records::Node>{};
}
std::optional<std::string> AppHost::chosen_node_id() const {
  return app_->account ? app_->account->chosen_node : std::nullopt;
}
// The gui:: qualifier matters, since the bare name would find this member. The node pointed to is
// copied, so the result stays valid when the account's list changes.
std::optional<records::Node> AppHost::pick_node() const {
  if (!app_->account) return std::nullopt;
  auto const* n = gui::pick_node(*app_->account);
  return n ? std::optional(*n) : std::nullopt;
}
// Borrowed from the account, which keeps ownership; do not hold it beyond the account's life.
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

// Reads the kernel's link to the running executable, which depends neither on argv[0] nor on the
// working directory. The error_code overload turns a failure into a Result instead of an
// exception.
Result<std::filesystem::path> AppHost::own_program() const {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("the running program's path is not known: " + ec.message());
  return p;
}

// Replaces any notice still showing. The final true sets about_service.
void AppHost::post_notice(Worded words) { app_->notice = App::Notice{std::move(words), app_->now(), true}; }

namespace {

// Parameters are taken by value because the coroutine may run after its caller has returned.
// Without a control plane it reports reached and names resolving, so link mode never looks like a
// network failure.
boost::asio::awaitable<CheckResult> reach_check(std::shared_ptr<control::ControlPlane> control, ReachOptions options,
                                                bool delayed) {
  if (!control) co_return CheckResult{true, true};
  ControlPlaneReach reach;
  if (delayed) {
    // An awaitable does no work until it is awaited, and it can only be moved, hence the std::move
    // at co_await.
    auto checking = reach_check_after_delay(std::move(control), std::move(options));
    reach = co_await std::move(checking);
  } else {
    auto checking = reach_check_now(std::move(control), std::move(options));
    reach = co_await std::move(checking);
  }
  co_return CheckResult{reach.reached, reach.names_resolve};
}

}  // namespace

// The control plane is fetched before the spawn, so the task holds its own share and does not read
// the App. The pool behind blocking() belongs to the runtime.
core::JoinHandle<CheckResult> AppHost::start_reach_check(bool delayed) {
  return core::spawn(executor(), reach_check(control_plane(), ReachOptions{&runtime_->blocking()}, delayed));
}

// runner_ is declared before runtime_ and the destructor stops the runtime first, so the runner
// outlives the check.
core::JoinHandle<std::vector<std::string>> AppHost::start_vpn_check() {
  return core::spawn(executor(), detect_other_vpn(runner_));
}

Result<void> AppHost::start_installer(const std::filesystem::path& installer) { return launch_installer(installer); }

// The file manager opens the folder the package was written to.
// Through the shell's hook, which tests leave empty so that no program starts.
Result<void> AppHost::show_in_file_manager(const std::filesystem::path& file) {
  // Calling an empty std::function would throw, so a missing hook becomes an error result.
  if (!app_->hooks().shell_open) return std::unexpected(Error("no file manager is set up"));
  return app_->hooks().shell_open(file.parent_path().string());
}

void AppHost::close_window() { app_->logic_close_request = true; }

void AppHost::start_plans_load() {
  if (app_->account) account::start_plans_load(*app_->account);
}

void AppHost::poll_account_events(bool connection_task) {
  if (app_->account) account::poll_account_events(*app_->account, connection_task);
}
// The exchange leaves none behind, so a second call does not hand over the same installer again.
std::optional<std::filesystem::path> AppHost::take_waiting_installer() {
  return app_->account ? std::exchange(app_->account->update_file, std::nullopt) : std::nullopt;
}
// Reading clears the flag: with a change pending, the first call returns true and the next returns
// false until it is raised again.
bool AppHost::take_node_change_request() {
  return app_->account && std::exchange(app_->account->node_change_pending, false);
}
bool AppHost::take_connect_request() { return app_->account && std::exchange(app_->account->connect_requested, false); }
bool AppHost::take_open_plans_request() { return app_->account && std::exchange(app_->account->plans_requested, false); }
Latencies AppHost::latencies() const { return app_->account ? app_->account->latencies : Latencies{}; }
SetAside AppHost::set_aside() const { return app_->account ? app_->account->set_aside : SetAside{}; }
void AppHost::set_node_aside(const std::string& id) {
  if (app_->account) gui::set_node_aside(*app_->account, id);
}
// Changes the choice in memory only; nothing is written to disk here.
void AppHost::set_chosen_node(std::string id) {
  if (app_->account) app_->account->chosen_node = std::move(id);
}
std::string AppHost::node_display_name(const records::Node& node, TextLanguage lang) const {
  if (!app_->account) return node.name;
  return gui::node_display_name(static_cast<int>(lang.column()), node, app_->account->nodes);
}

}  // namespace qel::gui::app

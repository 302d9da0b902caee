#pragma once
// The application object: everything a frame draws from and changes. The
// window runner owns it and calls frame() once per frame on the UI thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "qel-records/message.hpp"
#include "qel-gui/account/state.hpp"
#include "qel-core/async/thread_start.hpp"
#include "qel-gui/app/window/viewport.hpp"
#include "qel-gui/connection/texts.hpp"
#include "qel-gui/kit/fonts.hpp"
#include "qel-gui/kit/texts.hpp"
#include "qel-gui/kit/theme.hpp"
#include "qel-gui/link/connection_state.hpp"
#include "qel-gui/shell/settings_files.hpp"

namespace qel::gui::app {

// The recent log lines as the log window shows them: a copy taken under the
// ring's lock, so that nothing is drawn while the lock is held.
class LogLines {
 public:
  virtual ~LogLines() = default;
  virtual std::vector<std::string> snapshot() const = 0;
};

// No service problem.
inline constexpr std::uint8_t no_service_problem = 255;

// 0 no connection task, 1 ending or not yet connected, 2 connected.
enum class ConnectionLook : std::uint8_t { none = 0, pending = 1, connected = 2 };
// The colour of the connection's state where the window draws it (the dot,
// the map, the tint, the status line): the look's, and amber for a network
// the kill switch holds, whether a run keeps the hold or none does.
enum class StateShade : std::uint8_t { idle = 0, pending = 1, connected = 2 };

struct Headline {
  std::string title;
  std::optional<std::string> subtitle;
  bool has_target = false;
  std::optional<std::string> flag_code;  // two letters, of the node in use
};

enum class SettingsPage : std::uint8_t {
  Home, Transport, SplitTunnel, KillSwitch, AdBlock, PortForward, Language, Appearance, Plans
};
std::string_view settings_page_name(SettingsPage page);

struct StartValues {
  std::filesystem::path state_folder;
  kit::Language language = kit::Language::en;
  std::shared_ptr<LogLines const> log;
  bool software_rendering_marker = false;
  std::uint8_t service_problem = no_service_problem;
  // The adapter the default renderer got; none when the run asked for
  // OpenGL (the adapter report is then skipped).
  std::optional<window::AdapterInfo> adapter;
  // The service link: none leaves the App without runtime and link (screen
  // tests stand connections up by hand).
  std::optional<std::string> service_endpoint;
  std::function<void(std::string const& line)> service_log;
  // The runs the start-up service check found; the App follows them.
  std::vector<records::RunInfo> runs;
  // Starts the runtime's threads; empty: std::thread (tests make it fail).
  core::ThreadSpawner runtime_spawn;
  // The kill switch engaged as the start-up check found it.
  bool kill_switch_engaged = false;
};

class App;

// Side effects the App asks of the shell. The program's own set comes from
// program_hooks (program_hooks.hpp) and sets every one; a test may leave
// one empty, which then does nothing.
struct ShellHooks {
  std::function<void(std::string const& line)> save_window_placement;
  // A usage event ("click" with its properties, ...); the program queues it
  // for the control plane.
  std::function<void(App& app, std::string const& event, std::string const& properties)> record_telemetry;
  // The user asked for the service to be (re)installed: the banner's
  // "Repair" and the settings row.
  std::function<void(App& app)> start_service_install;
  std::function<void(std::string const& text)> set_clipboard;
  // Hands a folder or an address to the desktop's opener, not waited for.
  std::function<Result<void>(std::string const& target)> shell_open;
  std::function<void()> on_exit;  // the last placement save
  // The exit watchdog, started first on exit (tests leave it out).
  std::function<void()> start_exit_watchdog;
  // Wakes the window's event loop; safe from any thread.
  std::function<void()> wake_window;
  // Opens a web address in the browser (a new order's payment page).
  std::function<void(std::string const& url)> open_url;
  // The desktop's light or dark preference as last read; one cheap call
  // per frame (the reading runs elsewhere).
  std::function<kit::SystemTheme()> system_theme;
};

class AppHost;

class App final : public window::WindowApp {
 public:
  // Builds the App inside a live ImGui context (after the window exists).
  // A start that cannot go on leaves start_failure set.
  explicit App(StartValues start, ShellHooks hooks = {});
  ~App() override;

  bool prepare_frame() override;
  void frame(window::FrameContext& frame) override;
  void after_render() override;
  void on_exit() override;

  // Per-frame logic (logic.cpp), before the UI step.
  void logic();
  void update(window::FrameContext& frame);

  // -- State (names as the rest of the program uses them) --
  std::filesystem::path state_folder;
  kit::Language language;
  std::shared_ptr<LogLines const> program_log;
  std::optional<std::uint64_t> dismissed_announcement;
  std::optional<account::AccountState> account;  // absent: link mode
  std::string link;
  shell::Settings settings;
  kit::Theme theme = kit::Theme::system;
  kit::SystemTheme system_theme = kit::SystemTheme::none;
  bool applied_light = false;
  bool low_graphics = false;
  // The service banner's code lives in connection.service_state (255: none).
  // The link's connection fields: the run the window starts or follows.
  ConnectionFields connection;
  // A connection task exists: a run the window starts or follows.
  bool has_connection_task() const { return connection.connection.has_value(); }

  // -- Per-frame logic: the watchdog, hand-over, reconnection and jobs --
  // Node moves since traffic last got through or the user last connected.
  std::uint8_t node_moves = 0;
  // The passing notice (a node move, a failed installation): the home
  // card shows it for 20 s from when it was set; one about the service
  // shows on the settings screen's service row too.
  struct Notice {
    Worded words;
    Instant set_at;
    bool about_service = false;
  };
  std::optional<Notice> notice;
  // The notice while it passes; once 20 s are over it is dropped (a time
  // that cannot be measured counts as not over).
  Notice const* passing_notice();
  TextLanguage text_language() const { return {std::uint8_t(language), cjk_loaded()}; }
  // Start a connection as soon as no connection task is left.
  bool reconnect_after_end = false;
  std::optional<Instant> connected_since;
  // Other VPNs last found up, and the check that looks for them.
  std::vector<std::string> other_vpns;
  std::optional<core::JoinHandle<std::vector<std::string>>> vpn_check_task;
  std::optional<Instant> vpn_scan_started_at;
  // The diagnostics job the settings screen starts, and its outcome: the
  // written package, or the failure's text.
  std::optional<core::JoinHandle<std::filesystem::path>> diagnostics_task;
  std::optional<std::expected<std::filesystem::path, std::string>> diagnostics_result;
  // The logic asks the window to close (after an update started); the UI
  // step passes it on.
  bool logic_close_request = false;

  std::string reported_page;
  // The placement line of the last frame; the shell's saver decides when
  // it is written.
  std::optional<std::string> placement_text;
  bool settings_open = false, log_open = false, node_list_hidden = false;
  bool close_question_open = false, quit_confirmed = false, glyphs_centred = false;
  SettingsPage shown_settings_page = SettingsPage::Home;
  // Enter in the link field this frame: the home card's Connect takes it.
  bool link_submitted = false;
  bool window_focused = true;
  // Node panel: the search text as typed and the regions shown open; for
  // this run only.
  std::string node_search;
  std::set<std::string, std::less<>> expanded_regions;
  // Set by the focus watcher when a second start asked for the window.
  std::atomic<bool>* focus_request_pending = &own_focus_flag_;
  // Raised as the exit begins, so that the focus watcher takes no more
  // requests for a window that is gone.
  std::atomic<bool>* exit_begun = &own_exit_flag_;

  kit::FontSet& fonts() { return *fonts_; }
  bool cjk_loaded() const { return fonts_ && fonts_->has_cjk(); }
  // The interface language as texts use it (English without a Chinese font).
  kit::Language ui_language() const { return cjk_loaded() ? language : kit::Language::en; }
  std::string_view tr(kit::TextId id) const { return kit::text(id, language, cjk_loaded()); }

  ConnectionLook look() const;
  StateShade shade() const;
  Headline headline() const;
  std::string page_name() const;
  // Why App::new failed (the runtime's threads, the device identity, the
  // control-plane client): the window must not open with this App.
  std::optional<Error> const& start_failure() const { return start_failure_; }
  // The runtime and service link; none without a service endpoint.
  AppHost* host() { return host_.get(); }
  ShellHooks& hooks() { return hooks_; }
  ShellHooks const& hooks() const { return hooks_; }
  // Usage events go through the shell's hook.
  void record_event(std::string const& name, std::string const& properties);
  // Queues a usage event for the control plane (the program's hook); dropped
  // without the account model or with usage statistics off.
  void queue_usage_event(std::string const& name, std::string const& properties);
  // The user asked for the service to be installed.
  void start_service_install();
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };

  // Rectangles of the last frame's title-bar buttons (tests probe them).
  struct ChromeRects {
    float close_x0 = 0, maximize_x0 = 0, minimize_x0 = 0, bar_bottom = 0;
  } chrome;

 private:
  void follow_theme();
  void acknowledge_focus_request();
  void report_page();
  void refresh_on_focus(bool focused);
  void track_placement(window::ViewportInfo const& v);
  void centre_glyphs();
  ShellHooks hooks_;
  void report_crash();
  // Account model: opened when a control-plane address is known.
  void open_account_model();
  // The repaint the account's tasks and timers ask for, from any thread:
  // the earliest deadline (steady clock ticks), or none (max).
  std::shared_ptr<std::atomic<std::int64_t>> account_repaint_ =
      std::make_shared<std::atomic<std::int64_t>>(std::numeric_limits<std::int64_t>::max());
  std::unique_ptr<kit::FontSet> fonts_;
  // After the connection fields: its runtime stops before they go.
  std::unique_ptr<AppHost> host_;
  bool exited_ = false;
  bool crash_reported_ = false;
  std::optional<Error> start_failure_;
  // The repaint the per-frame logic asks for, applied by the UI step.
  std::optional<std::chrono::milliseconds> logic_repaint_;
  std::atomic<bool> own_focus_flag_{false};
  std::atomic<bool> own_exit_flag_{false};
  bool repaint_ = false;
};

// The placement line for this frame, or none when the rectangles are unknown.
std::optional<std::string> placement_line(window::ViewportInfo const& v, std::optional<std::string> const& last);

// Fingerprint of an announcement: FNV-1a over the trimmed text.
std::uint64_t announcement_fingerprint(std::string_view trimmed);

}  // namespace qel::gui::app

#include "qel-gui/app/app.hpp"

#include <imgui.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "qel-gui/account/starters.hpp"
#include "qel-gui/account/state_setup.hpp"
#include "qel-gui/account/telemetry_upload.hpp"
#include "qel-gui/app/app_host.hpp"
#include "qel-gui/app/graphics_mode.hpp"
#include "qel-gui/app/logic.hpp"
#include "qel-control/control_plane.hpp"
#include "qel-gui/connection/follow.hpp"
#include "qel-gui/connection/outcome.hpp"
#include "qel-gui/kit/animation.hpp"
#include "qel-gui/kit/focus.hpp"
#include "qel-gui/kit/shadow.hpp"
#include "qel-gui/screens/chrome.hpp"
#include "qel-gui/screens/close_question.hpp"
#include "qel-gui/screens/dialog_show.hpp"
#include "qel-gui/screens/layout.hpp"
#include "qel-gui/screens/log_window.hpp"
#include "qel-gui/screens/plans_prompts.hpp"
#include "qel-gui/connection/service_check.hpp"
#include "qel-gui/connection/texts.hpp"
#include "qel-gui/shell/crash_record.hpp"
#include "qel-gui/shell/exit_sequence.hpp"
#include "qel-gui/shell/placement.hpp"
#include "qel-gui/shell/settings_files.hpp"
#include "qel-observe/log.hpp"

namespace qel::gui::app {
namespace {

constexpr std::string_view target = "qel_gui";

std::optional<std::string> read_text(std::filesystem::path const& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

std::string_view trim(std::string_view s) {
  auto const b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// "announcement-dismissed.txt": hexadecimal of at most 64 bits, either
// case, one optional "+" before it.
std::optional<std::uint64_t> parse_fingerprint(std::optional<std::string> const& text) {
  if (!text) return std::nullopt;
  auto t = trim(*text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    int const d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (d < 0 || v > (std::numeric_limits<std::uint64_t>::max() >> 4)) return std::nullopt;
    v = v * 16 + std::uint64_t(d);
  }
  return v;
}

}  // namespace

std::string_view settings_page_name(SettingsPage page) {
  static constexpr std::string_view names[] = {"Home",        "Transport", "SplitTunnel", "KillSwitch", "AdBlock",
                                               "PortForward", "Language",  "Appearance",  "Plans"};
  return names[std::size_t(page)];
}

std::uint64_t announcement_fingerprint(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::optional<std::string> placement_line(window::ViewportInfo const& v, std::optional<std::string> const& last) {
  if (v.maximized) return shell::maximized_line(last);
  if (!v.outer || !v.inner) return std::nullopt;
  return shell::placement_line(v.outer->x, v.outer->y, v.inner->width, v.inner->height);
}

App::App(StartValues start, ShellHooks hooks)
    : state_folder(std::move(start.state_folder)),
      language(start.language),
      program_log(std::move(start.log)),
      hooks_(std::move(hooks)) {
  // Appearance.
  theme = kit::Theme(std::uint8_t(shell::read_theme(state_folder)));
  if (hooks_.system_theme) system_theme = hooks_.system_theme();
  applied_light = kit::effective_light(theme, system_theme);
  kit::apply_theme(applied_light);
  observe::log_info(target, {observe::Field{"theme", std::string(kit::theme_word(theme))},
                             observe::Field{"light", applied_light ? "true" : "false"}},
                    "appearance");
  std::optional<std::string> env;
  if (char const* v = std::getenv("QEL_LOW_GFX")) env = v;
  low_graphics = decide_graphics_mode(start.adapter, start.software_rendering_marker, state_folder, env).low_graphics;
  dismissed_announcement = parse_fingerprint(read_text(state_folder / "announcement-dismissed.txt"));
  if (auto l = read_text(state_folder / "link.txt")) link = std::string(trim(*l));
  settings = shell::read_settings(state_folder);
  connection.service_state = start.service_problem;
  if (start.service_endpoint) {
    host_ = std::make_unique<AppHost>(*this, std::move(*start.service_endpoint), std::move(start.service_log), 0,
                                      std::move(start.runtime_spawn));
    if (auto const& e = host_->runtime().start_error()) {
      start_failure_ = Error(*e);
      host_.reset();
    } else {
      connection.last_check_start = host_->clock().now();
      open_account_model();
    }
  }
  // Fonts last: the atlas is built into the live context.
  std::optional<std::string> windir;
  if (char const* w = std::getenv("WINDIR")) windir = w;
  fonts_ = std::make_unique<kit::FontSet>(language, windir);
  // The glyph centring of the first frame is measured from the face itself,
  // so the atlas is baked once, already centred.
  if (auto c = fonts_->ink_centre("国连接"), l = fonts_->ink_centre("HE"); c && l) {
    float const shift = -(*c + *l) / 2;
    if (std::fabs(shift) >= 0.01f) fonts_->set_vertical_offset(std::clamp(shift, -0.3f, 0.3f));
  }
  fonts_->install();
  // Last: a connection the service already runs is followed.
  if (host_ && !start_failure_ && !start.runs.empty()) follow_running_connection(connection, *host_, start.runs);
  // The service holds the network with no run: the card says so from the first frame.
  if (host_ && !start_failure_ && start.kill_switch_engaged && start.runs.empty())
    connection.stray_hold = held_without_run_words();
}

App::~App() = default;

void App::open_account_model() {
  auto addresses = account::control_addresses(state_folder, account::built_in_control_plane());
  if (addresses.empty()) return;
  observe::log_info(target, {observe::Field{"control", addresses}}, "using accounts");
  account::WindowAccountSetup setup;
  setup.addresses = std::move(addresses);
  setup.model.state_folder = state_folder;
  setup.model.runtime = account::executor_runtime(host_->executor(), host_->runtime().blocking());
  // A request with a delay (the account's timers, made in this frame's
  // logic) only moves the deadline, which the UI step hands to the loop;
  // only an immediate one (a task's event, from another thread) wakes the
  // sleeping loop. Waking for every delayed request would draw a frame for
  // each, and each frame asks again.
  setup.model.ui_context = [at = account_repaint_, wake = hooks_.wake_window](std::chrono::milliseconds after) {
    auto const deadline = (std::chrono::steady_clock::now() + after).time_since_epoch().count();
    auto seen = at->load();
    while (deadline < seen && !at->compare_exchange_weak(seen, deadline)) {
    }
    if (after <= std::chrono::milliseconds(0) && wake) wake();
  };
  setup.model.open_url = [this](std::string const& url) {
    if (hooks_.open_url) hooks_.open_url(url);
  };
  setup.model.clock = &host_->clock();
  static constexpr std::string_view codes[] = {"en", "zh-Hans", "zh-Hant"};
  setup.language_code = std::string(codes[std::min<std::size_t>(std::size_t(language), 2)]);
  setup.usage_statistics = settings.usage_statistics;
  auto opened = account::open_window_account(account, std::move(setup));
  if (!opened) {
    // No identity or no control-plane client: the start fails, as a window
    // that cannot be created does.
    account.reset();
    start_failure_ = std::move(opened.error());
    return;
  }
  account::start_account(*account);
  record_event("app_start", opened->first_run ? "{\"first_run\":true}" : "{\"first_run\":false}");
  report_crash();
}

void App::record_event(std::string const& name, std::string const& properties) {
  if (hooks_.record_telemetry) hooks_.record_telemetry(*this, name, properties);
}

void App::queue_usage_event(std::string const& name, std::string const& properties) {
  if (!account || !account->telemetry) return;
  auto props = nlohmann::ordered_json::parse(properties, nullptr, false);
  if (!props.is_discarded()) account->telemetry->record(name, std::move(props));
}

void App::start_service_install() {
  if (hooks_.start_service_install) hooks_.start_service_install(*this);
}

void App::report_crash() {
  // Without the account model the record waits for a start that has one.
  if (crash_reported_ || !account) return;
  crash_reported_ = true;
  if (!hooks_.record_telemetry) return;
  auto const report = shell::take_crash_report(state_folder);
  if (!report) return;
  record_event("crash", shell::crash_event_properties(*report));
}

bool App::prepare_frame() { return fonts_->rebuild_if_needed(); }

void App::frame(window::FrameContext& frame) {
  logic();
  update(frame);
}

namespace {

shell::TaskEnd awaiting(core::JoinHandle<void> task) {
  return [task = std::move(task)]() -> boost::asio::awaitable<void> {
    auto joined = task.join();
    (void)co_await std::move(joined);
  };
}

// Takes a connection out of its slot and ends it as the exit does: the kill
// switch released, the run asked to stop, then the task awaited.
std::optional<shell::TaskEnd> take_for_exit(std::optional<ActiveConnection>& slot) {
  if (!slot) return std::nullopt;
  auto stop = slot->stop;
  auto task = slot->task;
  slot.reset();
  stop.release->store(true);
  stop.token.cancel();
  return awaiting(std::move(task));
}

// The hold with no run the card offers to release: let go of on the way
// out as the runs are (a release the user already asked for is awaited).
std::optional<shell::TaskEnd> release_for_exit(ConnectionFields& fields, ConnectionHost& host) {
  if (fields.stray_hold && !fields.stray_release) release_stray_hold(fields, host);
  fields.stray_hold.reset();
  auto release = std::exchange(fields.stray_release, std::nullopt);
  if (!release) return std::nullopt;
  return awaiting(std::move(*release));
}

}  // namespace

void App::after_render() { kit::add_popup_shadows(); }

void App::on_exit() {
  if (std::exchange(exited_, true)) return;
  exit_begun->store(true);
  if (hooks_.start_exit_watchdog) hooks_.start_exit_watchdog();
  shell::ExitSteps steps;
  steps.save_placement = hooks_.on_exit;
  if (account && account->telemetry && account->control_plane) {
    auto telemetry = account->telemetry;
    auto control = account->control_plane;
    steps.queued_events = [telemetry] { return telemetry->events().size(); };
    steps.has_session = [control] { return control->session().has_value(); };
    steps.upload_events = [telemetry, control]() -> boost::asio::awaitable<void> {
      auto uploading = upload_events(*control, *telemetry);
      co_await std::move(uploading);
    };
  }
  std::optional<ActiveConnection> held;
  steps.take_held_connection = [&]() -> std::optional<shell::TaskEnd> {
    if (!connection.parked_hold) return std::nullopt;
    held = std::move(connection.parked_hold->record);
    connection.parked_hold.reset();
    return take_for_exit(held);
  };
  steps.take_current_connection = [&] { return take_for_exit(connection.connection); };
  steps.release_stray_hold = [this]() -> std::optional<shell::TaskEnd> {
    return release_for_exit(connection, *host_);
  };
  if (!host_) {
    if (steps.save_placement) steps.save_placement();
    return;
  }
  shell::run_exit_steps(host_->executor(), host_->clock(), steps);
}

void App::logic() {
  report_crash();
  if (!host_) return;
  // Idle, the window still wakes up so that the timers are served without
  // input; less often with nothing running in low graphics.
  logic_repaint_ = run_frame_logic(*this, *host_);
}

ConnectionLook App::look() const {
  if (auto const& run = connection.connection) {
    if (run->stop.token.is_cancelled()) return ConnectionLook::pending;
    bool const up = std::holds_alternative<records::phase::Connected>(run->status.get().phase);
    return up ? ConnectionLook::connected : ConnectionLook::pending;
  }
  return ConnectionLook::none;
}

App::Notice const* App::passing_notice() {
  if (!notice) return nullptr;
  auto const age = now() - notice->set_at;
  if (age.count() >= 0 && age >= std::chrono::seconds(20)) {
    notice.reset();
    return nullptr;
  }
  return &*notice;
}

StateShade App::shade() const {
  switch (look()) {
    case ConnectionLook::connected: return StateShade::connected;
    case ConnectionLook::pending: return StateShade::pending;
    case ConnectionLook::none: break;
  }
  // The network held with no run behind the card is drawn as a followed
  // hold is; the card still reads no connection (its failure line shows).
  return connection.stray_hold ? StateShade::pending : StateShade::idle;
}

std::string App::page_name() const {
  if (settings_open) return "settings/" + std::string(settings_page_name(shown_settings_page));
  if (log_open) return "log";
  return "home";
}

void App::acknowledge_focus_request() {
  if (focus_request_pending->exchange(false)) {
    std::error_code ec;
    std::filesystem::remove(state_folder / "focus-request-v2", ec);
  }
}

void App::follow_theme() {
  if (hooks_.system_theme) system_theme = hooks_.system_theme();
  bool const light = kit::effective_light(theme, system_theme);
  if (light == applied_light) return;
  applied_light = light;
  kit::apply_theme(light);
  repaint_ = true;
}

void App::report_page() {
  auto name = page_name();
  if (name == reported_page) return;
  reported_page = name;
  if (account) record_event("page_view", "{\"page\":\"" + name + "\"}");
}

void App::refresh_on_focus(bool focused) {
  if (focused && !window_focused && account && !account->signing_in) {
    if (account->me && !account->session_refused) {
      if (now() - account->last_load_at >= std::chrono::seconds(5)) account::start_account_load(*account);
    } else if (account->last_error) {
      account->retry_at.reset();
      account::start_account(*account);
    }
  }
  window_focused = focused;
}

void App::track_placement(window::ViewportInfo const& v) {
  auto line = placement_line(v, placement_text);
  if (!line) return;
  placement_text = std::move(line);
  // Every frame: the saver writes a changed line at most every 5 s.
  if (hooks_.save_window_placement) hooks_.save_window_placement(*placement_text);
}

void App::centre_glyphs() {
  if (!cjk_loaded() || glyphs_centred) return;
  glyphs_centred = true;
  repaint_ = true;
  auto const chinese = fonts_->ink_centre("国连接");
  auto const latin = fonts_->ink_centre("HE");
  if (!chinese || !latin) return;
  float shift = -(*chinese + *latin) / 2;
  if (std::fabs(shift) < 0.01f) return;
  shift = std::clamp(shift, -0.3f, 0.3f);
  observe::log_info(target,
                    {observe::Field{"chinese", fmt::format("{:.3f}", *chinese)},
                     observe::Field{"latin", fmt::format("{:.3f}", *latin)},
                     observe::Field{"shift", fmt::format("{:.3f}", shift)}},
                    "system font glyphs moved to the middle of the line");
  // The atlas was baked with this offset already when the App was built
  // (the same glyph boxes give the same shift), so nothing is baked twice.
  if (fonts_->vertical_offset() != shift) fonts_->set_vertical_offset(shift);
}

void App::update(window::FrameContext& frame) {
  kit::key_focus().begin_frame();
  centre_glyphs();
  acknowledge_focus_request();
  follow_theme();
  auto const connection_look = look();
  auto const connection_shade = shade();
  report_page();
  refresh_on_focus(frame.viewport.focused);
  track_placement(frame.viewport);
  auto const head = headline();

  screens::begin_root();
  screens::draw_chrome(*this, frame, connection_shade);
  screens::draw_content(*this, frame, connection_look, connection_shade, head);
  screens::end_root();
  // The account's prompts (order failure, purchase, order state, reminder,
  // update) lie above the main screens: windows begun before the root one
  // would sit under it.
  bool prompt_quit = false;
  screens::account_prompts(*this, prompt_quit);
  if (prompt_quit) frame.requests.close = true;
  if (log_open) screens::log_window(*this);
  // account dialogs
  screens::show_dialog(*this, frame);

  // Close request, last.
  if (frame.viewport.close_requested && has_connection_task() && !quit_confirmed) {
    frame.requests.cancel_close = true;
    close_question_open = true;
  }
  if (close_question_open) screens::close_question(*this, frame);
  kit::key_focus().end_frame();
  // New glyphs, the centred font or a new look show in the next frame.
  if (std::exchange(repaint_, false) || fonts_->pending()) frame.requests.repaint_within(std::chrono::milliseconds(0));
  if (auto const r = std::exchange(logic_repaint_, std::nullopt)) frame.requests.repaint_within(*r);
  // Whatever turned in this frame turns on at the animation's own rate.
  if (kit::take_animation()) frame.requests.repaint_within(kit::animation_tick(low_graphics));
  if (std::exchange(logic_close_request, false)) frame.requests.close = true;
  if (auto const at = account_repaint_->exchange(std::numeric_limits<std::int64_t>::max());
      at != std::numeric_limits<std::int64_t>::max()) {
    auto const left = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(at)) -
                      std::chrono::steady_clock::now();
    frame.requests.repaint_within(std::max(std::chrono::milliseconds(0),
                                           std::chrono::duration_cast<std::chrono::milliseconds>(left)));
  }
}

}  // namespace qel::gui::app

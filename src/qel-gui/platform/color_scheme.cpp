/*
 * Finds out whether the desktop prefers dark or light and keeps the answer current for other
 * threads. Sources form a chain in which none passes the question on: first the portal over D-Bus,
 * then GTK's settings files. ColorSchemeWatcher asks the chain through poll, which stores the
 * answer in an atomic, releases wait_first and then reports a change. Its mutex guards just the
 * two flags, stopping_ and answered_, and is not held during a read, so a slow source does not
 * block a waiter past its limit.
 */
#include "qel-gui/platform/color_scheme.hpp"

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace qel::gui::platform {
namespace {

constexpr char const* kPortal = "org.freedesktop.portal.Desktop";
constexpr char const* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr char const* kSettings = "org.freedesktop.portal.Settings";
constexpr char const* kNamespace = "org.freedesktop.appearance";
constexpr char const* kKey = "color-scheme";

// sd-bus needs the error initialised before a call; the destructor frees what the call put there
// on each way out.
struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&e); }
};

struct Reply {
  sd_bus_message* m = nullptr;
  ~Reply() { sd_bus_message_unref(m); }
};

// Keeps one connection between reads. A null bus_ means not connected, and the next read then
// tries to open it.
class PortalSource final : public ColorSchemeSource {
 public:
  PortalSource(std::optional<std::string> address, std::chrono::milliseconds timeout)
      : address_(std::move(address)), timeout_(timeout) {}
  ~PortalSource() override { sd_bus_flush_close_unref(bus_); }

  ColorScheme read() override {
    if (!bus_ && !open()) return ColorScheme::none;
    // ReadOne is the current method; portals before version 2 only have
    // Read, whose answer is wrapped in one more variant.
    if (auto v = call("ReadOne", 1)) return portal_scheme_value(*v);
    // A timeout or lost connection in call has cleared bus_, so there is nothing to send Read on,
    // and a portal that hangs costs one timeout rather than two. An error reply, such as for an
    // unknown method, keeps the bus and goes on to Read.
    if (!bus_) return ColorScheme::none;
    if (auto v = call("Read", 2)) return portal_scheme_value(*v);
    return ColorScheme::none;
  }

 private:
  bool open() {
    sd_bus* bus = nullptr;
    int r = 0;
    if (address_) {
      r = sd_bus_new(&bus);
      if (r >= 0) r = sd_bus_set_address(bus, address_->c_str());
      // Makes sd-bus introduce itself to the bus daemon, which a connection started from a bare
      // address does not do by itself.
      if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
      if (r >= 0) r = sd_bus_start(bus);
    } else {
      r = sd_bus_open_user(&bus);
    }
    if (r < 0) {
      // Also right for null, which is what a failed creation leaves; a later failed step leaves a
      // bus to release.
      sd_bus_flush_close_unref(bus);
      return false;
    }
    // sd-bus counts in microseconds: 500 ms becomes 500000.
    sd_bus_set_method_call_timeout(bus, std::uint64_t(timeout_.count()) * 1000);
    bus_ = bus;
    return true;
  }

  // variants is how many variant layers surround the number. A reply of another shape gives no
  // value but keeps the connection.
  std::optional<std::uint32_t> call(char const* method, int variants) {
    BusError error;
    Reply reply;
    int r = sd_bus_call_method(bus_, kPortal, kPortalPath, kSettings, method, &error.e, &reply.m, "ss", kNamespace,
                               kKey);
    if (r < 0) {
      // A reply that is an error keeps the bus; a broken or timed-out
      // connection is opened again next time.
      if (!sd_bus_error_is_set(&error.e) || sd_bus_error_has_name(&error.e, SD_BUS_ERROR_NO_REPLY) ||
          sd_bus_error_has_name(&error.e, SD_BUS_ERROR_DISCONNECTED)) {
        sd_bus_flush_close_unref(bus_);
        bus_ = nullptr;
      }
      return std::nullopt;
    }
    // Each turn opens one layer: ReadOne's answer is a variant holding the number, Read's a
    // variant holding a variant holding it.
    for (int i = 0; i < variants; ++i) {
      char type = 0;
      char const* contents = nullptr;
      if (sd_bus_message_peek_type(reply.m, &type, &contents) <= 0 || type != SD_BUS_TYPE_VARIANT) return std::nullopt;
      if (sd_bus_message_enter_container(reply.m, SD_BUS_TYPE_VARIANT, contents) <= 0) return std::nullopt;
    }
    std::uint32_t value = 0;
    // Zero means the end of the message, so it counts as a failure like a negative result.
    if (sd_bus_message_read_basic(reply.m, SD_BUS_TYPE_UINT32, &value) <= 0) return std::nullopt;
    return value;
  }

  std::optional<std::string> address_;
  std::chrono::milliseconds timeout_;
  sd_bus* bus_ = nullptr;
};

// The result points into s and lives no longer than its text. Stripping \r lets files with CRLF
// line ends parse the same.
std::string_view trim(std::string_view s) {
  auto const b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Changes ASCII letters alone, whatever the locale; the bytes of other UTF-8 characters stay as
// they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

class GtkSource final : public ColorSchemeSource {
 public:
  explicit GtkSource(std::filesystem::path home) : home_(std::move(home)) {}
  ColorScheme read() override {
    for (char const* dir : {"gtk-4.0", "gtk-3.0"}) {
      std::ifstream in(home_ / dir / "settings.ini", std::ios::binary);
      if (!in) continue;
      std::ostringstream s;
      s << in.rdbuf();
      // A GTK 4 file that states nothing lets the GTK 3 file answer. Both are opened afresh at
      // each read, so an edit shows at the next one.
      if (auto const scheme = gtk_settings_scheme(s.str()); scheme != ColorScheme::none) return scheme;
    }
    return ColorScheme::none;
  }

 private:
  std::filesystem::path home_;
};

class FirstAnswer final : public ColorSchemeSource {
 public:
  FirstAnswer(std::unique_ptr<ColorSchemeSource> a, std::unique_ptr<ColorSchemeSource> b)
      : a_(std::move(a)), b_(std::move(b)) {}
  // The first source is asked again at each read, so it takes over as soon as it has an answer.
  // Either pointer may be null.
  ColorScheme read() override {
    if (a_)
      if (auto const s = a_->read(); s != ColorScheme::none) return s;
    return b_ ? b_->read() : ColorScheme::none;
  }

 private:
  std::unique_ptr<ColorSchemeSource> a_, b_;
};

class NoAnswer final : public ColorSchemeSource {
 public:
  ColorScheme read() override { return ColorScheme::none; }
};

}  // namespace

std::unique_ptr<ColorSchemeSource> portal_color_scheme(std::optional<std::string> bus_address,
                                                       std::chrono::milliseconds timeout) {
  return std::make_unique<PortalSource>(std::move(bus_address), timeout);
}

ColorScheme portal_scheme_value(std::uint32_t value) {
  if (value == 1) return ColorScheme::dark;
  if (value == 2) return ColorScheme::light;
  return ColorScheme::none;
}

std::unique_ptr<ColorSchemeSource> gtk_color_scheme(std::filesystem::path home) {
  return std::make_unique<GtkSource>(std::move(home));
}

ColorScheme gtk_settings_scheme(std::string_view text) {
  std::optional<bool> prefer_dark;
  std::optional<std::string> theme;
  bool in_settings = false;
  std::size_t pos = 0;
  // The last line ends at text.size(), which puts pos one past it and ends the loop; an empty text
  // takes one turn with an empty line.
  while (pos <= text.size()) {
    auto const end = std::min(text.find('\n', pos), text.size());
    auto const line = trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[') {
      // Any other section header turns reading off until [Settings] comes again. Within it, a
      // later valid value replaces an earlier one.
      in_settings = line == "[Settings]";
      continue;
    }
    if (!in_settings) continue;
    auto const eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto const key = trim(line.substr(0, eq));
    auto const value = lower(trim(line.substr(eq + 1)));
    if (key == "gtk-application-prefer-dark-theme") {
      if (value == "1" || value == "true") prefer_dark = true;
      else if (value == "0" || value == "false") prefer_dark = false;
    } else if (key == "gtk-theme-name" && !value.empty()) {
      theme = value;
    }
  }
  // An unset optional does not equal true. The theme is still asked after an explicit false, so
  // false with "Yaru-dark" gives dark.
  if (prefer_dark == true) return ColorScheme::dark;
  // "Adwaita-dark", "Yaru-dark", "Adwaita:dark".
  if (theme && theme->find("dark") != std::string::npos) return ColorScheme::dark;
  // Tests whether the preference was stated, not its value: at this point it is unset or false,
  // and false means light.
  if (prefer_dark || theme) return ColorScheme::light;
  return ColorScheme::none;
}

std::optional<std::filesystem::path> config_home() {
  // An empty variable counts as unset.
  if (char const* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return std::filesystem::path(x);
  if (char const* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h) / ".config";
  return std::nullopt;
}

std::unique_ptr<ColorSchemeSource> first_answer(std::unique_ptr<ColorSchemeSource> first,
                                                std::unique_ptr<ColorSchemeSource> second) {
  return std::make_unique<FirstAnswer>(std::move(first), std::move(second));
}

std::unique_ptr<ColorSchemeSource> desktop_color_scheme() {
  auto const home = config_home();
  return first_answer(portal_color_scheme(),
                      home ? gtk_color_scheme(*home) : std::unique_ptr<ColorSchemeSource>(new NoAnswer()));
}

ColorSchemeWatcher::ColorSchemeWatcher(std::unique_ptr<ColorSchemeSource> source, std::chrono::milliseconds interval,
                                       std::function<void()> on_change)
    : source_(std::move(source)), interval_(interval), on_change_(std::move(on_change)) {}

ColorSchemeWatcher::~ColorSchemeWatcher() {
  {
    // Setting the flag under the mutex keeps the thread from missing the wake-up between its check
    // of stopping_ and its sleep. The join then keeps the members alive until the thread is done
    // with them.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Result<void> ColorSchemeWatcher::start(core::ThreadSpawner const& spawn) {
  // A second start while the thread exists succeeds and does nothing.
  if (thread_.joinable()) return {};
  auto thread = core::start_thread([this] { run(); }, spawn);
  if (!thread) return std::unexpected(std::move(thread.error()));
  thread_ = std::move(*thread);
  return {};
}

bool ColorSchemeWatcher::poll() {
  auto const now = source_ ? source_->read() : ColorScheme::none;
  // The answer is stored before answered_ is set, so a caller released by wait_first reads it from
  // current(). A first answer of none is no change, yet still counts as answered.
  bool const changed = current_.exchange(now) != now;
  {
    std::lock_guard lock(mutex_);
    answered_ = true;
  }
  wake_.notify_all();
  // Called without the mutex, so the callback may use the watcher's wait_first or current.
  if (changed && on_change_) on_change_();
  return changed;
}

bool ColorSchemeWatcher::wait_first(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // answered_ is not reset, so later calls return at once; with no thread started and no poll, the
  // whole limit passes.
  return wake_.wait_for(lock, limit, [this] { return answered_; });
}

void ColorSchemeWatcher::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // poll locks the same mutex, so holding it here would deadlock.
    lock.unlock();
    poll();
    lock.lock();
    // poll notifies this condition too; the predicate keeps such wake-ups from cutting the pause
    // short. The pause follows the read, so a 0.5 s read with a 2 s interval repeats about every
    // 2.5 s.
    wake_.wait_for(lock, interval_, [this] { return stopping_; });
  }
}

}  // namespace qel::gui::platform

#pragma once
// The desktop's light or dark preference. A source answers one question,
// possibly after a short bounded wait, so it is only ever asked from the
// watcher's own thread; the frame reads the watcher's last answer, which
// is one atomic load.
//
// Sources: the desktop portal's "org.freedesktop.appearance" "color-scheme"
// setting over the session bus, then GTK's settings.ini where the portal
// gives no answer.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "qel-core/async/thread_start.hpp"
#include "qel-core/error.hpp"

namespace qel::gui::platform {

enum class ColorScheme : std::uint8_t { none, dark, light };

class ColorSchemeSource {
 public:
  virtual ~ColorSchemeSource() = default;
  // May block for a bounded time; never call it on the frame thread.
  virtual ColorScheme read() = 0;
};

// The portal over the session bus (address none: the user's own bus). A
// call that takes longer than the timeout counts as no answer; a lost bus
// is opened again at the next read. Not thread-safe: one reader thread.
std::unique_ptr<ColorSchemeSource> portal_color_scheme(std::optional<std::string> bus_address = std::nullopt,
                                                       std::chrono::milliseconds timeout = std::chrono::milliseconds(500));
// The portal's value of "color-scheme": 1 prefers dark, 2 prefers light,
// anything else states no preference.
ColorScheme portal_scheme_value(std::uint32_t value);

// GTK 4's, then GTK 3's settings.ini under the configuration folder.
std::unique_ptr<ColorSchemeSource> gtk_color_scheme(std::filesystem::path config_home);
// One settings.ini text: gtk-application-prefer-dark-theme on, or a theme
// name that says dark, is dark; the preference off or another theme name is
// light; a file naming neither gives no answer.
ColorScheme gtk_settings_scheme(std::string_view ini_text);
// $XDG_CONFIG_HOME, else $HOME/.config; none when neither is set.
std::optional<std::filesystem::path> config_home();

// The first source that answers.
std::unique_ptr<ColorSchemeSource> first_answer(std::unique_ptr<ColorSchemeSource> first,
                                                std::unique_ptr<ColorSchemeSource> second);
// The desktop's sources in order: the portal, then GTK's settings.
std::unique_ptr<ColorSchemeSource> desktop_color_scheme();

// Asks its source now and then on a thread of its own and keeps the last
// answer. on_change runs on that thread after the answer changed (the
// window wakes up to follow it).
class ColorSchemeWatcher {
 public:
  ColorSchemeWatcher(std::unique_ptr<ColorSchemeSource> source, std::chrono::milliseconds interval,
                     std::function<void()> on_change = {});
  // Stops the thread and waits for it; a read in progress is let finish.
  ~ColorSchemeWatcher();
  ColorSchemeWatcher(ColorSchemeWatcher const&) = delete;
  ColorSchemeWatcher& operator=(ColorSchemeWatcher const&) = delete;

  // Starts the thread, whose first read comes at once; the system's error
  // when it refuses the thread (the answer then stays none).
  Result<void> start(core::ThreadSpawner const& spawn = {});
  // One read; true when the answer changed. The thread's step; tests call it
  // without a thread.
  bool poll();
  // Waits at most this long for the first answer; true when it came.
  bool wait_first(std::chrono::milliseconds limit);
  ColorScheme current() const { return current_.load(); }

 private:
  void run();

  std::unique_ptr<ColorSchemeSource> source_;
  std::chrono::milliseconds interval_;
  std::function<void()> on_change_;
  std::atomic<ColorScheme> current_{ColorScheme::none};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool answered_ = false;
  std::thread thread_;
};

}  // namespace qel::gui::platform

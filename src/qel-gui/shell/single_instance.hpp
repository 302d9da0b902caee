#pragma once
// One copy of the program per user: a second start leaves
// "focus-request-v2" in the state folder and waits up to 3 s for the
// running copy's "focus-requests" thread to take it; the running copy
// raises focus_request_pending and brings its window forward.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <thread>
#include <string_view>

#include "qel-core/async/thread_start.hpp"
#include "qel-gui/platform/desktop_platform.hpp"
#include "qel-gui/shell/settings_files.hpp"

namespace qel::gui::shell {

inline constexpr const char* kFocusRequestFileName = "focus-request-v2";
inline constexpr auto kFocusAnswerWait = std::chrono::seconds(3);
inline constexpr auto kFocusAskEvery = std::chrono::milliseconds(100);
inline constexpr auto kFocusWatchEvery = std::chrono::milliseconds(500);

// "Lumivex is already running, possibly for another user of this computer."
std::string_view already_running_text(Language language);

// Time for the blocking loops: now() and a sleep; the real one by default.
struct BlockingTime {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep;  // default: this thread sleeps
};

// What a copy that has begun its exit writes into a request it will not
// take: the second start then waits for the copy to end instead.
inline constexpr std::string_view kExitingAnswer = "exiting";

enum class FocusAnswer : std::uint8_t {
  taken,    // the running copy brings its window forward
  exiting,  // the running copy is ending: the start waits for its lock
  none,     // nobody took it: the already-running box was shown
};

// On a second start's main thread: writes the request, waits for it to be
// taken or answered as exiting, else removes it and shows the
// already-running box.
FocusAnswer notify_running_instance(const std::filesystem::path& state_folder, Language language,
                                    platform::DesktopPlatform& platform, const BlockingTime& time = {});

// The process-wide flag the frame update takes.
std::atomic<bool>& focus_request_pending();
// Raised when this copy begins its exit: from then on it takes no request.
std::atomic<bool>& exit_begun();

// One pass of the watcher: deletes the request file; when one was there and
// the flag was clear, raises the flag, logs "another start asked for the
// window" and calls bring_forward (show, restore, focus, repaint). True when
// bring_forward was called. Once exiting is raised a request is not taken
// but answered with kExitingAnswer.
bool take_focus_request(const std::filesystem::path& request_path, const std::function<void()>& bring_forward,
                        const std::atomic<bool>& exiting = exit_begun());

// Removes a stale request, then starts the thread "focus-requests" running
// take_focus_request every 500 ms for the life of the process. Only the
// first call in a process starts it (App::new may run twice); later calls
// return true without starting another. False when the thread could not be
// started (logged).
bool start_focus_requests(const std::filesystem::path& state_folder, std::function<void()> bring_forward);

// Starts the watcher thread behind start_focus_requests, with no guard
// against a second one. A thread that cannot be started logs the warning
// "second starts cannot bring the window forward" with its error and gives
// false; spawn (default std::thread) starts it.
bool start_focus_watcher(const std::filesystem::path& state_folder, std::function<void()> bring_forward,
                         const core::ThreadSpawner& spawn = {});

// The frame update's side: when the flag is set, clears it, deletes the
// request file again and returns true (the window should come forward).
bool handle_focus_request(const std::filesystem::path& state_folder);

}  // namespace qel::gui::shell

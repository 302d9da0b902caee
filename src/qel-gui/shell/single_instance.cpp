/*
 * Two copies of the program talk through one request file in the state folder. The second start
 * writes it and polls: if the file vanishes, the running copy took it, and if its content changes
 * to the exiting answer, that copy is ending. In the running copy a watcher thread deletes the
 * file and raises an atomic flag, which handle_focus_request later clears. Once the exit flag is
 * up, the watcher answers requests instead of deleting them.
 */
#include "qel-gui/shell/single_instance.hpp"

#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include <pthread.h>

#include "qel-core/fs.hpp"
#include "qel-observe/log.hpp"

namespace qel::gui::shell {

namespace fs = std::filesystem;

std::string_view already_running_text(Language language) {
  switch (language) {
    case 1: return "Lumivex已在运行(可能是这台电脑的另一位用户打开的)。";
    case 2: return "Lumivex已在執行中(可能是這台電腦的另一位使用者開啟的)。";
    default: return "Lumivex is already running, possibly for another user of this computer.";
  }
}

namespace {

// The request's content, read no further than the answer is long.
bool answered_exiting(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // One byte longer than the seven-letter answer, so longer content fills all eight and compares
  // unequal. A file that cannot be opened leaves the text empty, which is no answer either.
  std::string text(kExitingAnswer.size() + 1, '\0');
  in.read(text.data(), std::streamsize(text.size()));
  text.resize(std::size_t(in.gcount()));
  return text == kExitingAnswer;
}

}  // namespace

FocusAnswer notify_running_instance(const fs::path& state_folder, Language language,
                                    platform::DesktopPlatform& platform, const BlockingTime& time) {
  auto sleep = time.sleep ? time.sleep : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  auto path = state_folder / kFocusRequestFileName;
  if (core::write_file_atomically(path, std::string_view("1"), 0644)) {
    auto start = time.now();
    while (time.now() - start < kFocusAnswerWait) {
      // Sleeping first gives the watcher time to act; with 100 ms steps in 3 s there are about 30
      // looks at most.
      sleep(kFocusAskEvery);
      std::error_code ec;
      (void)fs::symlink_status(path, ec);
      if (ec) return FocusAnswer::taken;  // taken by the running copy
      if (answered_exiting(path)) {
        fs::remove(path, ec);
        return FocusAnswer::exiting;
      }
    }
    std::error_code ec;
    // Withdrawn so that the watcher cannot pull the window forward after the user has been shown
    // the error box.
    fs::remove(path, ec);
  }
  platform.show_error_box(std::string(already_running_text(language)));
  return FocusAnswer::none;
}

std::atomic<bool>& focus_request_pending() {
  static std::atomic<bool> pending{false};
  return pending;
}

std::atomic<bool>& exit_begun() {
  static std::atomic<bool> begun{false};
  return begun;
}

bool take_focus_request(const fs::path& request_path, const std::function<void()>& bring_forward,
                        const std::atomic<bool>& exiting) {
  if (exiting.load()) {
    // The window is gone already: a start that handed its request to this
    // copy would get none. It is told to wait for the end instead.
    std::error_code ec;
    // The content check keeps each later pass from writing the same answer again.
    if (fs::exists(request_path, ec) && !answered_exiting(request_path))
      (void)core::write_file_atomically(request_path, kExitingAnswer, 0644);
    return false;
  }
  std::error_code ec;
  // Deleting is both the test for a request and the reply to the waiting start, so it comes before
  // the flag is looked at.
  if (!fs::remove(request_path, ec) || ec) return false;
  if (focus_request_pending().exchange(true)) return false;  // an earlier one is still being handled
  observe::log_info("qel_gui", "another start asked for the window");
  // Called with the flag already raised, so a frame it sets off finds the request pending.
  if (bring_forward) bring_forward();
  return true;
}

bool start_focus_watcher(const fs::path& state_folder, std::function<void()> bring_forward,
                         const core::ThreadSpawner& spawn) {
  auto path = state_folder / kFocusRequestFileName;
  std::error_code ec;
  fs::remove(path, ec);  // left over from an earlier run: must not pull the window forward now
  // Path and callback are held by the closure because the thread outlives this call. The loop has
  // no end, so whatever the callback uses must stay valid for the life of the process.
  auto body = [path, bring_forward = std::move(bring_forward)] {
    pthread_setname_np(pthread_self(), "focus-requests");
    for (;;) {
      std::this_thread::sleep_for(kFocusWatchEvery);
      take_focus_request(path, bring_forward);
    }
  };
  auto started = core::start_detached(std::move(body), spawn);
  if (!started)
    observe::log_warn("qel_gui", {observe::Field{"error", started.error().display()}},
                      "second starts cannot bring the window forward");
  return started.has_value();
}

bool start_focus_requests(const fs::path& state_folder, std::function<void()> bring_forward) {
  static std::mutex mu;
  static bool started = false;
  std::lock_guard g(mu);
  if (started) return true;
  // A failed start leaves the flag false, so a later call tries again. The lock is held meanwhile,
  // so two callers cannot both start a thread.
  started = start_focus_watcher(state_folder, std::move(bring_forward));
  return started;
}

bool handle_focus_request(const fs::path& state_folder) {
  // Test and clear are one atomic step, so a request raised in between is not lost.
  if (!focus_request_pending().exchange(false)) return false;
  std::error_code ec;
  // A request that came in since the watcher's last pass is served by this same raise, and its
  // sender sees the file gone.
  fs::remove(state_folder / kFocusRequestFileName, ec);
  return true;
}

}  // namespace qel::gui::shell

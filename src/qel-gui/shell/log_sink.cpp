/*
 * Program events pass a level and target filter, are laid out as one text line each, and go to a
 * sink that appends them to a file descriptor and then to a bounded ring in memory. Service lines
 * reach the same two places by a path of their own, without filter or time stamp. The file lock is
 * released before the ring lock is taken, so lines from different threads may stand in a different
 * order in the two. The dispatcher and the service callback share the sink's ownership.
 */
#include "qel-gui/shell/log_sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "qel-core/utf8.hpp"
#include "qel-observe/logging_setup.hpp"

namespace qel::gui::shell {

namespace fs = std::filesystem;

LogSink::~LogSink() {
  if (fd_ >= 0) ::close(fd_);
}

void LogSink::write(std::string_view buffer) {
  {
    std::lock_guard g(file_mu_);
    if (fd_ >= 0) {
      // One write per event keeps its text whole among other threads'.
      std::size_t done = 0;
      // A short write goes on from where it stopped: if 60 of 100 bytes were taken, the next call
      // passes the last 40. The lock is held throughout, so no other line gets in between.
      while (done < buffer.size()) {
        ssize_t n = ::write(fd_, buffer.data() + done, buffer.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
    }
  }
  push_lines(qel::utf8_lossy(buffer));
}

void LogSink::push_lines(std::string_view text) {
  std::lock_guard g(ring_mu_);
  while (!text.empty()) {
    // Text after the last line feed still counts as a line: "a\r\n\nb" adds "a" and "b".
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (ring_.size() >= kRecentLines) ring_.pop_front();
    ring_.emplace_back(line);
  }
}

void LogSink::add_line(std::string_view line) { push_lines(qel::utf8_lossy(line)); }

void LogSink::write_service_line(std::string_view line) {
  // Marked as the service's in the file and in the log window alike; one
  // line of the file each, so the program's next line starts on its own.
  const std::string text = fmt::format("[service] {}", line);
  {
    std::lock_guard g(file_mu_);
    if (fd_ >= 0) {
      const std::string with_break = text + "\n";
      (void)!::write(fd_, with_break.data(), with_break.size());
    }
  }
  std::lock_guard g(ring_mu_);
  if (ring_.size() >= kRecentLines) ring_.pop_front();
  // Added directly, not through push_lines, so a line feed inside the text does not split the
  // entry.
  ring_.emplace_back(qel::utf8_lossy(text));
}

std::vector<std::string> LogSink::recent_lines() const {
  std::lock_guard g(ring_mu_);
  return {ring_.begin(), ring_.end()};
}

std::string LogSink::recent_text() const {
  auto lines = recent_lines();
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::shared_ptr<LogSink> open_log_file(const fs::path& state_folder) {
  auto path = state_folder / kLogFileName;
  (void)observe::move_aside_if_larger(path, kLogRotateAbove);
  // Opened only after the move, since an open descriptor would follow the moved file.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  return fd >= 0 ? std::make_shared<LogSink>(fd) : std::make_shared<LogSink>();
}

std::string format_program_line(const observe::Event& e, std::chrono::system_clock::time_point at) {
  fmt::memory_buffer out;
  out.append(observe::format_utc_timestamp(at));
  out.push_back(' ');
  out.append(observe::padded_level(e.level));
  out.push_back(' ');
  observe::append_escaped(out, e.message);
  // An empty message has no text to separate, so the first field then follows the level's own
  // space directly.
  bool space = !e.message.empty();
  for (const auto& f : e.fields) {
    if (space) out.push_back(' ');
    space = true;
    out.append(f.name);
    out.push_back('=');
    observe::append_escaped(out, f.value);
  }
  out.push_back('\n');
  return fmt::to_string(out);
}

ProgramLogDispatcher::ProgramLogDispatcher(std::shared_ptr<LogSink> sink, WallClock clock)
    : filter_(observe::desktop_filter()), sink_(std::move(sink)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

void ProgramLogDispatcher::event(const observe::Event& e) {
  // Checked here as well as in enabled(), so an event sent without asking first is dropped before
  // any formatting.
  if (!filter_.enabled(e.level, e.target)) return;
  sink_->write(format_program_line(e, clock_()));
}

void install_program_log(std::shared_ptr<LogSink> sink) {
  auto slots = observe::global_logging_slots();
  auto d = std::make_unique<ProgramLogDispatcher>(std::move(sink));
  // The bridge is installed only by the call whose dispatcher took the slot.
  if (!slots.dispatcher.set(std::move(d))) return;
  (void)slots.bridge.install(observe::desktop_filter().max_level());
}

std::function<void(const std::string&)> service_line_sink(std::shared_ptr<LogSink> sink) {
  return [sink = std::move(sink)](const std::string& line) { sink->write_service_line(line); };
}

}  // namespace qel::gui::shell

#pragma once
// The desktop program's log: "qel.log" in the state folder plus a ring of
// the 500 most recent lines for the log window. The file and the ring have
// a lock each and are never held together. Readers copy the ring under its
// lock and draw the copy, so a log call made while drawing cannot block.

#include <cstddef>
#include <deque>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qel-observe/log.hpp"
#include "qel-observe/log_filter.hpp"
#include "qel-observe/log_sinks.hpp"

namespace qel::gui::shell {

inline constexpr std::size_t kRecentLines = 500;
inline constexpr std::uintmax_t kLogRotateAbove = 1024 * 1024;  // bytes
inline constexpr const char* kLogFileName = "qel.log";

class LogSink {
 public:
  // No file: only the ring.
  LogSink() = default;
  explicit LogSink(int fd) : fd_(fd) {}
  ~LogSink();
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  bool has_file() const { return fd_ >= 0; }
  // One finished event (or any bytes): written to the file in one write,
  // then split into lines for the ring (CR before LF dropped, empty lines
  // skipped, invalid UTF-8 replaced). Failures are ignored.
  void write(std::string_view buffer);
  // The ring, oldest first: a copy taken under the lock.
  std::vector<std::string> recent_lines() const;
  // The ring joined by "\n" (nothing after the last), for Copy.
  std::string recent_text() const;
  // Appends to the ring alone.
  void add_line(std::string_view line);
  // A line of the service's log: "[service] " + line + "\n" to the file,
  // and the same marked text to the ring as one line.
  void write_service_line(std::string_view line);

 private:
  void push_lines(std::string_view text);
  std::mutex file_mu_;
  int fd_ = -1;
  mutable std::mutex ring_mu_;
  std::deque<std::string> ring_;
};

// "qel.log" in the folder, moved aside to "qel.log.old" first when it is
// over 1 MiB, opened for appending. Never fails: without a file the sink
// keeps only the ring.
std::shared_ptr<LogSink> open_log_file(const std::filesystem::path& state_folder);

// The line layout of "qel.log": time stamp, level, message and fields; no
// colours and no target. Control characters are escaped, so one event is
// one line.
std::string format_program_line(const observe::Event& e, std::chrono::system_clock::time_point at);

// The dispatcher of the desktop program: the desktop filter, the layout
// above, into the sink.
class ProgramLogDispatcher final : public observe::Dispatcher {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  explicit ProgramLogDispatcher(std::shared_ptr<LogSink> sink, WallClock clock = {});
  bool enabled(observe::Level level, std::string_view target) const override {
    return filter_.enabled(level, target);
  }
  void event(const observe::Event& e) override;

 private:
  observe::Filter filter_;
  std::shared_ptr<LogSink> sink_;
  WallClock clock_;
};

// Installs the dispatcher process-wide (with the spdlog bridge); a second
// installation is dropped without a word.
void install_program_log(std::shared_ptr<LogSink> sink);

// The service-line sink of the service link (write_service_line).
std::function<void(const std::string&)> service_line_sink(std::shared_ptr<LogSink> sink);

}  // namespace qel::gui::shell

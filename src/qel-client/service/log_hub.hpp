#pragma once
// The service's log lines for windows: every formatted line goes to the
// log file, a ring of recent lines (for the logs request) and a broadcast
// (for windows following the log live).

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qel-core/async/broadcast.hpp"
#include "qel-observe/log_sinks.hpp"

namespace qel::client::service {

inline constexpr std::size_t kRingLines = 2000;
inline constexpr std::size_t kLineChars = 4096;
inline constexpr std::size_t kLiveLines = 1024;
inline constexpr std::size_t kLogsBudget = 409'600;
inline constexpr std::size_t kLineOverhead = 8;

class LogHub {
 public:
  explicit LogHub(std::unique_ptr<observe::LineSink> file = nullptr);

  // The process's hub, made by the first caller; a file handed in later is
  // closed and the existing hub stays.
  static LogHub& global(std::unique_ptr<observe::LineSink> file = nullptr);

  // One formatted event: to the file whole, then each non-blank line (cut
  // to 4096 characters, invalid UTF-8 replaced) to the ring and the live
  // broadcast.
  void write(std::string_view text);
  core::BroadcastReceiver<std::string> subscribe() const { return live_.subscribe(); }

  // The newest lines that fit the logs reply, oldest first. Each line
  // counts as its length in the reply's JSON (escapes included) plus 8.
  std::vector<std::string> recent_lines(std::size_t budget = kLogsBudget) const;

 private:
  std::mutex file_mu_;
  std::unique_ptr<observe::LineSink> file_;
  mutable std::mutex ring_mu_;
  std::deque<std::string> ring_;
  core::BroadcastSender<std::string> live_;
};

// A log output that writes into a hub.
std::unique_ptr<observe::LineSink> hub_sink(LogHub& hub);

// The length of s as a JSON string in the reply, quotes included.
std::size_t escaped_length(std::string_view s);

}  // namespace qel::client::service

#pragma once
// The human-readable log line shared by the console, "service.log" and
// "qel.log":
//
//   2026-12-15T07:41:52.123456Z  INFO session{id=3}:path: qel_client::manager: path is up remote=192.0.2.1:443
//
// Time stamp in UTC with microseconds, the level right-aligned in five
// characters, the enclosing spans with their fields, the target and ": "
// (left out of the service's "service.log" and window lines), the message,
// then the fields as name=value. No thread, file or line.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "qel-observe/log.hpp"

namespace qel::observe {

class LineFormatter {
 public:
  // target: whether the line names the event's target (the console does;
  // the service's sink for windows does not).
  explicit LineFormatter(bool color, bool target = true) : color_(color), target_(target) {}

  // The whole line, ending in "\n". Line breaks and other control
  // characters in the message, span and field values are written escaped
  // ("\n", "\r", "\x1b"), so one event is always one line and remote text
  // cannot drive the terminal.
  std::string format(const Event& e, std::chrono::system_clock::time_point at) const;
  void format_to(fmt::memory_buffer& out, const Event& e, std::chrono::system_clock::time_point at) const;

  bool color() const { return color_; }
  bool target() const { return target_; }

 private:
  bool color_;
  bool target_;
};

// Appends s with line breaks and control characters escaped as the line
// writes them ("\n", "\r", "\x1b"); tabs stay.
void append_escaped(fmt::memory_buffer& out, std::string_view s);

// "YYYY-MM-DDTHH:MM:SS.ffffffZ" in UTC.
std::string format_utc_timestamp(std::chrono::system_clock::time_point at);
// "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view padded_level(Level level);

// Colours are off only when NO_COLOR is set to a non-empty, valid UTF-8
// value. no_color: the variable's value, or nothing when unset.
bool color_enabled(std::optional<std::string_view> no_color);
// The same, reading NO_COLOR from the environment.
bool color_from_environment();
// Colours for a console on fd: NO_COLOR as above, and fd is a terminal.
bool console_color(int fd);

}  // namespace qel::observe

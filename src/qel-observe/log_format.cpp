/*
 * Turns an event into one line of text, optionally coloured with ANSI codes. LineFormatter writes
 * timestamp, level, spans, target, message and fields in that order into a buffer, with small
 * helpers adding style and escaping. Messages and field values are escaped so that a newline
 * inside them cannot split the line. The functions at the end decide whether colour suits the
 * environment and the descriptor.
 */
#include "qel-observe/log_format.hpp"

#include <unistd.h>

#include <cstdlib>
#include <iterator>

#include "qel-core/utf8.hpp"

namespace qel::observe {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_color(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Trace:
      return "\x1b[35m";
  }
  return "";
}

void append(fmt::memory_buffer& out, std::string_view s) { out.append(s.data(), s.data() + s.size()); }

// Wraps s in a colour when colours are on.
void styled(fmt::memory_buffer& out, bool color, std::string_view style, std::string_view s) {
  if (color) append(out, style);
  append(out, s);
  if (color) append(out, kReset);
}

void append_field(fmt::memory_buffer& out, bool color, std::string_view name, std::string_view value) {
  styled(out, color, kItalic, name);
  styled(out, color, kDim, "=");
  append_escaped(out, value);
}

}  // namespace

// Control bytes become visible text, so an ESC in a message prints as \x1b instead of starting a
// terminal sequence. Tabs pass, and so do bytes from 0x80 up, which keeps UTF-8 intact.
// Backslashes are not doubled, so the result cannot be reversed unambiguously.
void append_escaped(fmt::memory_buffer& out, std::string_view s) {
  for (char c : s) {
    // With a signed char, bytes from 0x80 up would be negative and would pass the < 0x20 test.
    auto u = static_cast<unsigned char>(c);
    if (u == '\n') append(out, "\\n");
    else if (u == '\r') append(out, "\\r");
    else if ((u < 0x20 && u != '\t') || u == 0x7f) fmt::format_to(std::back_inserter(out), "\\x{:02x}", u);
    else out.push_back(c);
  }
}

std::string format_utc_timestamp(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  // floor rounds down even before 1970, which keeps the time of day non-negative: one microsecond
  // before the epoch gives 1969-12-31T23:59:59.999999Z, not a negative fraction.
  auto us = floor<microseconds>(at);
  auto day = floor<days>(us);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> tod{us - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count(), tod.subseconds().count());
}

// Each text is five characters wide, so what follows the level lines up.
std::string_view padded_level(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return " WARN";
    case Level::Info:
      return " INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "?????";
}

void LineFormatter::format_to(fmt::memory_buffer& out, const Event& e, std::chrono::system_clock::time_point at) const {
  styled(out, color_, kDim, format_utc_timestamp(at));
  out.push_back(' ');
  styled(out, color_, level_color(e.level), padded_level(e.level));
  out.push_back(' ');
  // Spans run outermost first, each closed by a colon, with one space after the last:
  // "outer:conn{id=7}: ".
  for (const SpanData* s : e.spans) {
    styled(out, color_, kBold, s->name);
    if (!s->fields.empty()) {
      styled(out, color_, kBold, "{");
      bool first = true;
      for (auto& [name, value] : s->fields) {
        if (!first) out.push_back(' ');
        first = false;
        append_field(out, color_, name, value);
      }
      styled(out, color_, kBold, "}");
    }
    out.push_back(':');
  }
  if (!e.spans.empty()) out.push_back(' ');
  if (target_) {
    if (color_) append(out, kDim);
    append(out, e.target);
    out.push_back(':');
    if (color_) append(out, kReset);
    out.push_back(' ');
  }
  append_escaped(out, e.message);
  // An empty message leaves no gap: the space before the first field is written only if message
  // text precedes it.
  bool need_space = !e.message.empty();
  for (auto& f : e.fields) {
    if (need_space) out.push_back(' ');
    need_space = true;
    append_field(out, color_, f.name, f.value);
  }
  out.push_back('\n');
}

std::string LineFormatter::format(const Event& e, std::chrono::system_clock::time_point at) const {
  fmt::memory_buffer buf;
  format_to(buf, e, at);
  return fmt::to_string(buf);
}

bool color_enabled(std::optional<std::string_view> no_color) {
  // Colour goes off only for a value that is set, non-empty and valid UTF-8; other bytes count as
  // if the variable were unset.
  return !(no_color && !no_color->empty() && utf8_valid(*no_color));
}

bool color_from_environment() {
  const char* v = std::getenv("NO_COLOR");
  return color_enabled(v ? std::optional<std::string_view>(v) : std::nullopt);
}

// The terminal check keeps escape codes out of output redirected to a file or pipe.
bool console_color(int fd) { return color_from_environment() && ::isatty(fd) == 1; }

}  // namespace qel::observe

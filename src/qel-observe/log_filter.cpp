/*
 * Parses and names log levels, and decides per target which level applies. Everything rests on the
 * numbering of Level, where a larger number is more verbose: parsing casts to it, and filters
 * compare by it.
 */
#include "qel-observe/log_filter.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "qel-observe/targets.hpp"

namespace qel::observe {

std::optional<Level> parse_level(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kNames = {"error", "warn", "info", "debug", "trace"};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    auto name = kNames[i];
    if (text.size() != name.size()) continue;
    // Only the input is lowered, since the names are lower case already; the size check above
    // keeps std::equal within both texts.
    bool same = std::equal(text.begin(), text.end(), name.begin(), [](char a, char b) {
      return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
    if (same) return static_cast<Level>(i + 1);
  }
  // "+003" loses its sign, then its zeros, and the remaining "3" is Info. "00" shrinks to "0" and
  // is refused, as is a lone "+".
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if (digits.size() != 1 || digits[0] < '1' || digits[0] > '5') return std::nullopt;
  return static_cast<Level>(digits[0] - '0');
}

std::string invalid_level_text(std::string_view text) { return fmt::format("invalid log level `{}`", text); }

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "error";
    case Level::Warn:
      return "warn";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
    case Level::Trace:
      return "trace";
  }
  return "unknown";
}

Filter::Filter(Level default_level, std::vector<FilterRule> rules)
    : default_level_(default_level), rules_(std::move(rules)) {}

Level Filter::level_for(std::string_view target) const {
  const FilterRule* best = nullptr;
  for (auto& r : rules_) {
    // Prefixes compare as plain text, without regard to "::" boundaries. Of equally long matches
    // the first rule wins, because the comparison is strict.
    if (target.starts_with(r.target_prefix) && (!best || r.target_prefix.size() > best->target_prefix.size())) {
      best = &r;
    }
  }
  return best ? best->level : default_level_;
}

Level Filter::max_level() const {
  Level m = default_level_;
  // The default takes part too, so the result is an upper bound for every target.
  for (auto& r : rules_) m = std::max(m, r.level);
  return m;
}

Filter service_filter(Level level) { return Filter(level, {{std::string(kUdpSocketTarget), Level::Error}}); }

Filter desktop_filter() {
  // A target such as "qel_client::manager" matches "qel" and passes at info but not at debug,
  // while an unmatched target needs warn.
  return Filter(Level::Warn, {{"qel", Level::Info}, {std::string(kUdpSocketTarget), Level::Error}});
}

}  // namespace qel::observe

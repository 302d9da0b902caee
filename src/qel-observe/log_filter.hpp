#pragma once
// Level texts and per-target filters.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel-observe/log.hpp"

namespace qel::observe {

// "error", "warn", "info", "debug", "trace" in any ASCII case, or 1 to 5
// with leading zeros and one leading "+" allowed. No trimming; "off" and 0
// are refused.
std::optional<Level> parse_level(std::string_view text);
// "invalid log level `{}`" with the given text.
std::string invalid_level_text(std::string_view text);
// "error", "warn", ... (lower case).
std::string_view level_name(Level level);

struct FilterRule {
  std::string target_prefix;  // matches targets that begin with it
  Level level;
  friend bool operator==(const FilterRule&, const FilterRule&) = default;
};

// A default level plus target rules. An event passes when its level is at
// least as severe as that of the most specific (longest) matching rule, or
// of the default when no rule matches.
class Filter {
 public:
  explicit Filter(Level default_level, std::vector<FilterRule> rules = {});

  bool enabled(Level level, std::string_view target) const { return level <= level_for(target); }
  Level level_for(std::string_view target) const;
  // The most verbose level any rule lets through.
  Level max_level() const;
  Level default_level() const { return default_level_; }
  const std::vector<FilterRule>& rules() const { return rules_; }

  friend bool operator==(const Filter&, const Filter&) = default;

 private:
  Level default_level_;
  std::vector<FilterRule> rules_;
};

// The console and service filter: the level for everything, the UDP socket
// layer held at error.
Filter service_filter(Level level);
// The desktop program's: warnings of everything, information of targets
// beginning "qel", only errors of the UDP socket layer.
Filter desktop_filter();

}  // namespace qel::observe

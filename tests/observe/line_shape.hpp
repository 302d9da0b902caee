#pragma once
// Helpers for checking log lines whose time stamp is the real clock's.

#include <string>
#include <string_view>
#include <vector>

namespace qel::observe::line_checks {

// "YYYY-MM-DDTHH:MM:SS.ffffffZ"
inline bool is_timestamp(std::string_view s) {
  constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
  if (s.size() != shape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (shape[i] == 'd' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != shape[i]) return false;
  }
  return true;
}

// The lines of text with their time stamps checked and cut off; a line
// without a valid stamp is kept whole, prefixed by "NO STAMP: ".
inline std::vector<std::string> without_stamps(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.size() > 28 && is_timestamp(line.substr(0, 27)) && line[27] == ' ') {
      out.emplace_back(line.substr(28));
    } else {
      out.push_back("NO STAMP: " + std::string(line));
    }
  }
  return out;
}

}  // namespace qel::observe::line_checks

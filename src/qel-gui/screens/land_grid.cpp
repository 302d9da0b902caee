/*
 * Turns text into land cells one line at a time: split at blanks, read two floats, take a
 * two-character code. A rejected line is dropped without a report, so the caller just gets a
 * shorter list.
 */
#include "qel-gui/screens/land_grid.hpp"

#include <charconv>

#include "qel-gui/screens/land_grid_data.hpp"

namespace qel::gui::screens {
namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string_view> tokens(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    std::size_t const b = i;
    while (i < line.size() && !space(line[i])) ++i;
    if (i > b) out.push_back(line.substr(b, i - b));
  }
  return out;
}

bool number(std::string_view t, float& out) {
  // The whole token must be used up: "12.5" passes, "12.5x" stops early and fails.
  auto const [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  return ec == std::errc() && p == t.data() + t.size();
}

}  // namespace

std::vector<LandCell> parse_land_grid(std::string_view text) {
  std::vector<LandCell> cells;
  while (!text.empty()) {
    auto const nl = text.find('\n');
    auto line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto const t = tokens(line);
    LandCell c;
    // Tokens after the third are ignored, and the ranges of the two numbers are not checked.
    if (t.size() < 3 || !number(t[0], c.lat) || !number(t[1], c.lon) || t[2].size() != 2) continue;
    c.code = {t[2][0], t[2][1]};
    cells.push_back(c);
  }
  return cells;
}

std::span<LandCell const> load_land_grid() {
  // A function-local static is initialised once, even with several threads calling, and the
  // returned span stays valid until exit.
  static std::vector<LandCell> const grid = parse_land_grid(land_grid_text);
  return grid;
}

}  // namespace qel::gui::screens

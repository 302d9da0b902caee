#pragma once
// The land cells behind the node map, parsed once from the compiled-in text.

#include <array>
#include <span>
#include <string_view>
#include <vector>

namespace qel::gui::screens {

struct LandCell {
  float lat = 0;
  float lon = 0;
  std::array<char, 2> code{};
};

// Lines of "lat lon CC"; a line that does not parse is skipped.
std::vector<LandCell> parse_land_grid(std::string_view text);

// The compiled-in grid, parsed on first use; the same list afterwards.
std::span<LandCell const> load_land_grid();

}  // namespace qel::gui::screens

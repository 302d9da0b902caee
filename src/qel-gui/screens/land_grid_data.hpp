#pragma once
// The compiled-in land grid: "lat lon CC" per line. The text is
// land_grid.txt beside this header, made by scripts/gen-land-grid and
// embedded at build time.

#include <string_view>

namespace qel::gui::screens {

extern std::string_view const land_grid_text;

}  // namespace qel::gui::screens

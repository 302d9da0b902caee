#pragma once
// The compiled-in land grid: "lat lon CC" per line. Only a few known cells
// so far; the full 1.6-degree grid is still to be generated.

#include <string_view>

namespace qel::gui::screens {

inline constexpr std::string_view land_grid_text =
    "-54.4 -72.0 CL\n"
    "-54.4 -67.2 AR\n"
    "22.3 114.2 HK\n"
    "1.3 103.8 SG\n";

}  // namespace qel::gui::screens

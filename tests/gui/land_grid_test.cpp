// The compiled-in land grid: its format, the sorted 1.6-degree part, the
// extra points after it, and a few cells whose place is known.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <set>
#include <string>
#include <utility>

#include "qel-gui/screens/land_grid.hpp"
#include "qel-gui/screens/land_grid_data.hpp"

namespace qel::gui::screens {
namespace {

std::string code(LandCell const& c) { return {c.code[0], c.code[1]}; }

// Tenths of a degree; every value in the text has exactly one decimal.
int tenths(float v) { return static_cast<int>(std::lround(v * 10)); }

bool on_grid(LandCell const& c) { return tenths(c.lat) % 16 == 0 && tenths(c.lon) % 16 == 0; }

bool in_map_window(LandCell const& c) { return c.lat >= -56 && c.lat <= 78 && c.lon >= -180 && c.lon <= 180; }

// The grid part: the longest prefix of on-grid cells in strictly ascending
// (lat, lon) order.
std::size_t grid_length(std::span<LandCell const> cells) {
  std::size_t n = 0;
  // The size test comes first so that cells[n] exists, and n == 0 skips the look back at cells[n -
  // 1]. The comparison is strict, so a repeated cell ends the prefix just as an out-of-order or
  // off-grid one does.
  while (n < cells.size() && on_grid(cells[n]) &&
         (n == 0 || std::pair{tenths(cells[n - 1].lat), tenths(cells[n - 1].lon)} <
                        std::pair{tenths(cells[n].lat), tenths(cells[n].lon)}))
    ++n;
  return n;
}

TEST(LandGrid, TextIsOneCellPerWellFormedLine) {
  std::string_view const text = land_grid_text;
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // A byte above 0x7f fails whether char is signed or not: it is either negative, and so below
  // 0x20, or too large.
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return c == '\n' || (c >= 0x20 && c < 0x7f); }))
      << "ASCII with LF line ends only";
  std::regex const line{R"(-?(0|[1-9][0-9]*)\.[0-9] -?(0|[1-9][0-9]*)\.[0-9] [A-Z]{2})"};
  std::size_t lines = 0;
  for (std::size_t at = 0; at < text.size();) {
    auto const nl = text.find('\n', at);
    std::string const l{text.substr(at, nl - at)};
    EXPECT_TRUE(std::regex_match(l, line)) << "line " << lines + 1 << ": " << l;
    // The pattern accepts a minus before zero, so it is ruled out here. rfind from position 0 can
    // match only at the start of the line, where the latitude stands; the next check covers the
    // longitude.
    EXPECT_NE(l.rfind("-0.0", 0), 0u) << l;
    EXPECT_EQ(l.find(" -0.0 "), std::string::npos) << l;
    ++lines;
    at = nl + 1;
  }
  EXPECT_EQ(load_land_grid().size(), lines) << "every line loads";
}

TEST(LandGrid, SortedGridThenExtraPointsOfOtherCountries) {
  auto const cells = load_land_grid();
  auto const n = grid_length(cells);
  ASSERT_GT(n, 5000u) << "a world of land on the 1.6-degree grid";
  ASSERT_LT(n, cells.size()) << "extra points follow the grid";

  std::set<int> lats, lons;
  std::set<std::string> grid_codes;
  for (auto const& c : cells.first(n)) {
    EXPECT_GE(tenths(c.lat), -544);
    EXPECT_LE(tenths(c.lat), 768);
    EXPECT_GE(tenths(c.lon), -1792);
    EXPECT_LE(tenths(c.lon), 1792);
    lats.insert(tenths(c.lat));
    lons.insert(tenths(c.lon));
    grid_codes.insert(code(c));
  }
  // From -544 to 768 in steps of 16 is 1312 / 16 + 1 = 83 rows, so not one may be empty.
  EXPECT_EQ(lats.size(), 83u) << "land on every grid latitude from -54.4 to 76.8";
  EXPECT_GT(lons.size(), 200u);
  EXPECT_GT(grid_codes.size(), 140u);

  std::set<std::string> extra_codes;
  for (auto const& c : cells.subspan(n)) {
    auto const cc = code(c);
    // grid_codes is complete by now, so a country may have an extra point only when no grid cell
    // carries its code.
    EXPECT_FALSE(grid_codes.contains(cc)) << cc << " has grid cells and an extra point";
    EXPECT_TRUE(extra_codes.insert(cc).second) << cc << " has two extra points";
    // The equality binds both ways: an extra point for AQ must lie outside the window, and one for
    // another country inside it.
    EXPECT_EQ(in_map_window(c), cc != "AQ") << cc << " at " << c.lat << " " << c.lon;
  }
}

TEST(LandGrid, KnownPlaces) {
  auto const cells = load_land_grid();
  // Compares in tenths, so float error cannot hide a cell. An empty string means no cell stands
  // there.
  auto find = [&](float lat, float lon) -> std::string {
    for (auto const& c : cells)
      if (tenths(c.lat) == tenths(lat) && tenths(c.lon) == tenths(lon)) return code(c);
    return "";
  };
  auto near = [&](std::string const& cc, float lat, float lon, float within) {
    return std::any_of(cells.begin(), cells.end(), [&](LandCell const& c) {
      return code(c) == cc && std::abs(c.lat - lat) <= within && std::abs(c.lon - lon) <= within;
    });
  };
  struct Cell {
    float lat, lon;
    char const* code;
  };
  for (auto const& k : {Cell{-54.4f, -70.4f, "CL"}, Cell{-54.4f, -67.2f, "AR"}, Cell{-33.6f, -70.4f, "CL"}, Cell{48.0f, 1.6f, "FR"},
                        Cell{51.2f, 0.0f, "GB"}, Cell{36.8f, 139.2f, "JP"}, Cell{40.0f, -104.0f, "US"},
                        Cell{-24.0f, 134.4f, "AU"}, Cell{24.0f, 4.8f, "DZ"}, Cell{64.0f, -41.6f, "GL"},
                        Cell{-1.6f, 102.4f, "ID"}})
    EXPECT_EQ(find(k.lat, k.lon), k.code) << k.lat << " " << k.lon;
  // Both points are multiples of 1.6, so the empty answer comes from open sea and not from a place
  // off the grid.
  for (auto const& k : {Cell{0.0f, -160.0f, ""}, Cell{40.0f, -40.0f, ""}}) EXPECT_EQ(find(k.lat, k.lon), k.code);

  EXPECT_TRUE(near("SG", 1.35f, 103.8f, 0.3f));
  EXPECT_TRUE(near("HK", 22.35f, 114.15f, 0.3f));
  EXPECT_TRUE(near("MO", 22.15f, 113.55f, 0.3f));
  // -766 is not a multiple of 16, so this is an extra point and not a grid cell.
  EXPECT_EQ(find(-76.6f, 0.0f), "AQ");

  // The map lights up the countries of the region table: each needs a place.
  for (auto const* cc : {"SG", "JP", "HK", "TW", "KR", "US", "CA", "GB", "DE", "FR", "NL", "AU", "MY", "TH", "VN",
                         "PH", "ID", "IN", "AE", "TR", "RU", "BR", "MO", "CN", "XK"})
    EXPECT_TRUE(std::any_of(cells.begin(), cells.end(), [&](LandCell const& c) { return code(c) == cc; })) << cc;
}

}  // namespace
}  // namespace qel::gui::screens

// The kit's pure parts: colours, looks, decisions, geometry, parsing.

#include <gtest/gtest.h>
#include <imgui.h>

#include <cmath>
#include <fstream>

#include "qel-gui/app/app.hpp"
#include "qel-gui/app/window/runner.hpp"
#include "qel-gui/kit/color.hpp"
#include "qel-gui/kit/draw.hpp"
#include "qel-gui/kit/fonts.hpp"
#include "qel-gui/kit/texts.hpp"
#include "qel-gui/kit/theme.hpp"
#include "qel-gui/kit/widgets.hpp"
#include "qel-gui/shell/settings_files.hpp"
#include "qel-gui/screens/chrome.hpp"
#include "qel-gui/screens/land_grid.hpp"
#include "qel-gui/screens/layout.hpp"
#include "qel-gui/screens/log_window.hpp"
#include "qel-gui/screens/node_map.hpp"

namespace qel::gui {
namespace {

using kit::Color;

TEST(WindowKit, ColourScalingAndStraightAlpha) {
  // Scaling rounds half up and takes the alpha along.
  EXPECT_EQ(Color::rgb(0x5b9cff).scaled(0.35f), (Color{32, 55, 89, 89}));
  // Blue shows that the result is rounded and not cut off: 72 * 0.16 = 11.52 becomes 12.
  EXPECT_EQ(Color::rgb(0xe0a848).scaled(0.16f), (Color{36, 27, 12, 41}));
  // Premultiplied white at alpha 18 goes to ImGui as straight white.
  EXPECT_EQ(Color::premul(18, 18, 18, 18).imgui(), IM_COL32(255, 255, 255, 18));
  EXPECT_EQ(Color::straight(0, 0, 0, 13).imgui(), IM_COL32(0, 0, 0, 13));
  EXPECT_EQ((Color{196, 43, 28, 255}).imgui(), IM_COL32(196, 43, 28, 255));
  // With alpha 0 there is nothing to divide by when going back to straight colour, so the result
  // has to be plain 0.
  EXPECT_EQ((Color{0, 0, 0, 0}).imgui(), 0u);
}

TEST(WindowKit, ThemeChoiceAndEffectiveLook) {
  // The stored choice is the shell's; its words give the kit's theme.
  auto const dir = std::filesystem::temp_directory_path() / ("qel-kit-theme-" + std::to_string(getpid()));
  // The process id in the folder name keeps test processes running at the same time out of each
  // other's files.
  std::filesystem::create_directories(dir);
  struct Case {
    std::optional<std::string_view> file;
    kit::Theme theme;
  };
  // Blanks around the word are ignored but case counts: "Dark" is as unknown as "blue", and both
  // fall back to system, as does a missing file.
  for (auto c : {Case{" dark \n", kit::Theme::dark}, Case{"light", kit::Theme::light}, Case{"Dark", kit::Theme::system},
                 Case{"blue", kit::Theme::system}, Case{std::nullopt, kit::Theme::system}}) {
    // Removed first so that the nullopt row meets no file at all, not the one left by the row
    // before.
    std::filesystem::remove(dir / "theme.txt");
    // The temporary stream closes at the end of this statement, which puts the text on disk before
    // read_theme opens the file.
    if (c.file) std::ofstream(dir / "theme.txt") << *c.file;
    // The cast goes through the number, so the shell's theme enum and kit::Theme must keep the
    // same values in the same order.
    EXPECT_EQ(kit::Theme(std::uint8_t(shell::read_theme(dir))), c.theme) << (c.file ? *c.file : "(none)");
  }
  std::filesystem::remove_all(dir);
  // The system's look counts only when the choice is system, and a system that reports none gives
  // dark. An explicit dark wins over a light system.
  EXPECT_FALSE(kit::effective_light(kit::Theme::system, kit::SystemTheme::none));
  EXPECT_TRUE(kit::effective_light(kit::Theme::system, kit::SystemTheme::light));
  EXPECT_FALSE(kit::effective_light(kit::Theme::dark, kit::SystemTheme::light));
}

// The style lives in the ImGui context, so one must exist before apply_theme and GetStyle. Both
// palettes are applied to the same context in turn, which also shows that the second call replaces
// the colours of the first.
TEST(WindowKit, StyleFromEitherPalette) {
  ImGui::CreateContext();
  for (bool light : {false, true}) {
    kit::apply_theme(light);
    auto const& s = ImGui::GetStyle();
    auto u = [](ImVec4 v) { return ImGui::ColorConvertFloat4ToU32(v); };
    EXPECT_EQ(u(s.Colors[ImGuiCol_ChildBg]), (light ? Color::rgb(0xf3f4f8) : Color::rgb(0x1a1a22)).imgui());
    EXPECT_EQ(u(s.Colors[ImGuiCol_Text]), (light ? Color::rgb(0x1b1d26) : Color::rgb(0xf2f2f5)).imgui());
    EXPECT_EQ(s.WindowRounding, 10);
    EXPECT_EQ(s.PopupRounding, 14);
    EXPECT_EQ(s.FrameRounding, 6);
    EXPECT_EQ(s.ItemSpacing.x, 8);
    EXPECT_EQ(kit::light_theme.load(), light);
  }
  // light_theme outlives the context and is true after the loop, so dark is put back for the tests
  // that follow, while there is still a context to style.
  kit::apply_theme(false);
  ImGui::DestroyContext();
}

TEST(WindowKit, SoftwareAdapterAndLowGraphics) {
  // Either sign is enough: a known software renderer's name, or the flag, which makes even
  // "Radeon" count as software.
  EXPECT_TRUE(kit::is_software_adapter("llvmpipe (LLVM 15.0.6, 256 bits)", false));
  EXPECT_TRUE(kit::is_software_adapter("Microsoft Basic Render Driver", false));
  EXPECT_TRUE(kit::is_software_adapter("Radeon", true));
  EXPECT_FALSE(kit::is_software_adapter("Mesa Intel(R) UHD Graphics", false));
  // The software adapter is the default the shell's low-graphics rule starts from.
  auto const dir = std::filesystem::temp_directory_path() / ("qel-kit-gfx-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    bool def;
    std::optional<std::string> env, file;
    bool want;
  };
  // Each row is default, environment, file, expected. A set environment value shuts out the file
  // even when it is no known word: "maybe" with a file of "1" still gives false. Without one the
  // file beats the default, and with neither the default stands.
  for (auto const& c : {Case{false, std::nullopt, "1", true}, Case{true, std::nullopt, "off", false},
                        Case{false, "maybe", "1", false}, Case{false, "", "1", false},
                        Case{true, std::nullopt, "TRUE", true}, Case{true, std::nullopt, std::nullopt, true}}) {
    std::filesystem::remove(dir / "low-graphics.txt");
    if (c.file) std::ofstream(dir / "low-graphics.txt") << *c.file;
    EXPECT_EQ(shell::read_low_graphics(dir, c.env, c.def), c.want);
  }
  std::filesystem::remove_all(dir);
}

TEST(WindowKit, TextTableIsCompleteAndInOrder) {
  auto const t = kit::text_table();
  ASSERT_EQ(t.size(), std::size_t(kit::TextId::count_));
  for (std::size_t i = 0; i < t.size(); ++i) {
    // Row i must hold the text whose id is i. An id added to the enum without its row, or a row
    // put in the wrong place, fails here or at the size check.
    EXPECT_EQ(std::size_t(t[i].id), i);
    EXPECT_FALSE(t[i].en.empty() || t[i].zh_hans.empty() || t[i].zh_hant.empty()) << i;
  }
  EXPECT_EQ(kit::text(kit::TextId::close, kit::Language::zh_hant), "關閉");
  // Without a Chinese font every text is English.
  EXPECT_EQ(kit::text(kit::TextId::close, kit::Language::zh_hans, false), "Close");
}

TEST(WindowKit, FontCandidatesAndUnusableFaces) {
  // The first argument is the Windows folder, if there is one. The language changes the face index
  // of the last candidate: 3 for Traditional Chinese, 2 for English.
  auto const without = kit::cjk_font_candidates(std::nullopt, kit::Language::zh_hant);
  // Fatal on failure, because back() on an empty list would be undefined.
  ASSERT_EQ(without.size(), 3u);
  EXPECT_EQ(without.back().face, 3);  // Traditional face of the Noto collection
  EXPECT_EQ(kit::cjk_font_candidates(std::nullopt, kit::Language::en).back().face, 2);
  auto const with = kit::cjk_font_candidates("C:\\Windows", kit::Language::en);
  ASSERT_EQ(with.size(), 8u);
  EXPECT_EQ(with[1].path.filename(), "msyh.ttf");
  // A readable file that is no font is skipped for the next candidate.
  auto const junk = std::filesystem::temp_directory_path() / "qel-not-a-font.ttf";
  { std::ofstream(junk) << "not a font"; }
  // Candidates are tried in list order, so the junk file has to come first for the skip to be
  // exercised. The test needs DejaVuSans at this path.
  auto f = kit::load_first_font({{junk, 0}, {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 0}});
  std::filesystem::remove(junk);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->path.filename(), "DejaVuSans.ttf");
  EXPECT_FALSE(kit::load_first_font({{"/nonexistent/font.ttc", 0}}));
  // The stray byte 0xff is not valid UTF-8 and yields no code point, not even a replacement
  // character.
  EXPECT_EQ(kit::code_points("a中\xff"), (std::vector<std::uint32_t>{'a', 0x4e2d}));
}

TEST(WindowKit, ConcavePolygonTriangulates) {
  ImVec2 crown[7];
  for (int i = 0; i < 7; ++i) crown[i] = kit::crown_points[i];
  auto const tris = kit::triangulate(crown);
  EXPECT_EQ(tris.size(), 5u * 3);  // n - 2 triangles
  float area = 0;
  for (std::size_t i = 0; i < tris.size(); i += 3) {
    auto a = crown[tris[i]], b = crown[tris[i + 1]], c = crown[tris[i + 2]];
    // Half the cross product of two edges is the triangle's area; fabs makes the winding of each
    // triangle irrelevant.
    area += std::fabs((b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x)) / 2;
  }
  float shoelace = 0;
  for (int i = 0; i < 7; ++i) shoelace += crown[i].x * crown[(i + 1) % 7].y - crown[(i + 1) % 7].x * crown[i].y;
  // The right triangle count alone would not show a bad cut. A triangle laid across a notch or
  // over another one makes the sum larger than the outline's own area, which the shoelace formula
  // gives.
  EXPECT_NEAR(area, std::fabs(shoelace) / 2, 1e-3);
}

TEST(WindowKit, DragMovesAndResizesWithinLimits) {
  using window::ResizeDirection;
  // Position, then size, at the start of the drag; dx and dy are measured from there.
  window::DragGeometry const s{100, 50, 960, 680};
  struct Case {
    std::optional<ResizeDirection> dir;
    int dx, dy;
    window::DragGeometry want;
  };
  // No direction means a move, which keeps the size. East ignores dy. Dragging a west or north
  // edge moves the origin while the opposite edge stays put, also at the minimum: for north_west
  // by 500, the width 960 - 500 = 460 is held at 780, so x advances only 180 to 280 and the right
  // edge remains 1060. Likewise the height stops at 560 and y at 170.
  for (auto c : {Case{std::nullopt, 30, -20, {130, 30, 960, 680}},
                 Case{ResizeDirection::east, 40, 99, {100, 50, 1000, 680}},
                 Case{ResizeDirection::west, 40, 0, {140, 50, 920, 680}},
                 Case{ResizeDirection::north_west, 500, 500, {280, 170, 780, 560}},
                 Case{ResizeDirection::south_east, -10, 20, {100, 50, 950, 700}}})
    EXPECT_EQ(window::drag_geometry(c.dir, s, c.dx, c.dy, 780, 560), c.want);
}

TEST(WindowKit, LayoutAndMapGeometry) {
  EXPECT_NEAR(screens::main_layout(0, 0, 900, 700, false).panel_width, 226.72f, 1e-3);
  // The panel grows with the window but stays within 210 and 260; 900 falls between the two
  // limits, 780 and 3000 land on them.
  EXPECT_EQ(screens::main_layout(0, 0, 780, 700, false).panel_width, 210);
  EXPECT_EQ(screens::main_layout(0, 0, 3000, 700, false).panel_width, 260);
  EXPECT_EQ(screens::main_layout(0, 0, 900, 700, true).left, 14 + 8);
  auto const zones = screens::resize_zones(0, 0, 960, 680);
  // The right-hand zone starts 6 inside the window's edge, 960 - 6. These checks rely on the order
  // of the zones in the array.
  EXPECT_EQ(zones[7].x0, 954);
  EXPECT_EQ(zones[3].direction, window::ResizeDirection::east);
  auto g = screens::map_geometry(0, 0, 720, 200);
  EXPECT_NEAR(g.k, 1.4925f, 1e-3);
  EXPECT_EQ(g.d, 1.0f);
  EXPECT_EQ(screens::map_geometry(0, 0, 900, 400).d, 1.375f);
  // Ten times the size of the case above would give 13.75 by plain scaling; the value is capped at
  // 3.2.
  EXPECT_EQ(screens::map_geometry(0, 0, 9000, 4000).d, 3.2f);
}

TEST(WindowKit, RegionCodes) {
  struct Case {
    char const* region;
    std::optional<std::string> code;
  };
  // A code is two letters standing alone or before a hyphen, returned in capitals. "Japan" must
  // not be cut down to "JA", and a single letter gives nothing.
  for (auto const& c : {Case{"jp-tokyo", "JP"}, Case{"Japan", std::nullopt}, Case{"j", std::nullopt},
                        Case{"jp", "JP"}, Case{" us ", "US"},
                        // Unicode blanks around it, as a pasted text may bring.
                        Case{"\u3000jp-tokyo\u00a0", "JP"}, Case{"\u2003hk\n", "HK"}})
    EXPECT_EQ(region_code(c.region), c.code) << c.region;
}

TEST(WindowKit, ClippedTextDropsWholeCharacters) {
  // One unit per character, "…" included.
  auto const chars = [](std::string_view t) {
    // UTF-8 continuation bytes have the form 10xxxxxx; leaving them out counts characters, so the
    // three bytes of "东" measure 1.
    return float(std::count_if(t.begin(), t.end(), [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; }));
  };
  struct Case {
    std::string_view text;
    float width;
    std::string_view shown;
  } const cases[] = {
      {"东京-#01", 6, "东京-#01"},  // fits whole
      {"东京-#01", 3, "东京…"},     // an ASCII byte behind a CJK character goes alone
      {"东京-#01", 4, "东京-…"},
      {"Tokyo-东京", 7, "Tokyo-…"},
      {"a东b", 2, "a…"},
      {"🇯🇵x", 2, "🇯…"},          // four-byte characters one at a time
      {"东京", 0.5f, "…"},         // not even one character fits
      {"", 0, ""},
  };
  // The ellipsis takes its share of the width: "Tokyo-东京" is 8 wide, so in 7 it keeps six
  // characters plus "…". At 0.5 the ellipsis is still returned although it is wider than the
  // space.
  for (auto const& c : cases) EXPECT_EQ(kit::clip_to_width(c.text, c.width, chars), c.shown) << c.text << " in " << c.width;
}

TEST(WindowKit, LandGridSkipsBadLines) {
  // Of six lines three survive. Dropped are the three-letter code, the line without a code and the
  // one whose latitude is no number. A carriage return at the line end and extra words after the
  // code do no harm.
  auto const cells = screens::parse_land_grid(
      "-54.4 -72.0 CL\r\n1.0 2.0 USA\n3.0 4.0\nx 1.0 AR\n22.3 114.2 HK extra\n1.3 103.8 SG\n");
  ASSERT_EQ(cells.size(), 3u);
  EXPECT_EQ(cells[0].code, (std::array<char, 2>{'C', 'L'}));
  // The second number on a line is the longitude, and HK follows CL directly because skipped lines
  // leave no empty cell.
  EXPECT_FLOAT_EQ(cells[1].lon, 114.2f);
  EXPECT_EQ(cells[2].code, (std::array<char, 2>{'S', 'G'}));
  EXPECT_EQ(screens::load_land_grid().data(), screens::load_land_grid().data());  // parsed once
}

TEST(WindowKit, PlacementLineFingerprintAndCopyText) {
  window::ViewportInfo v;
  v.outer = window::WindowRect{120.5f, 80, 0, 0};
  v.inner = window::WindowRect{0, 0, 960, 680};
  // The line is x, y, width, height and a maximized flag. The position comes from the outer
  // rectangle and the size from the inner one, whose own origin is not used.
  EXPECT_EQ(app::placement_line(v, std::nullopt), "120 80 960 680 0");  // ties to even
  v.maximized = true;
  // While maximized, the earlier line's normal placement is kept and only the flag turns to 1; the
  // current 120 80 is not written. With no earlier line there is no normal placement to keep, so
  // just the word is stored.
  EXPECT_EQ(app::placement_line(v, std::string("100 50 960 680 0")), "100 50 960 680 1");
  EXPECT_EQ(app::placement_line(v, std::nullopt), "maximized");
  v.maximized = false;
  v.outer.reset();
  // Not maximized and without a known outer position, there is no line to give.
  EXPECT_EQ(app::placement_line(v, std::nullopt), std::nullopt);
  EXPECT_EQ(app::announcement_fingerprint(""), 0xcbf29ce484222325ull);
  // Exact values pin the hash, so a change to its steps or constants shows here.
  EXPECT_EQ(app::announcement_fingerprint("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(screens::log_copy_text({}), "");
  // The newline goes between lines only, with none after the last.
  EXPECT_EQ(screens::log_copy_text({"a", "b"}), "a\nb");
}

}  // namespace
}  // namespace qel::gui

// The account views' drawing helpers: the avatar's initial and look, the
// crown's outline, the line icons' fallback, the section gap's space.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <vector>

#include "home_bench.hpp"
#include "qel-gui/kit/theme.hpp"
#include "qel-gui/screens/account_draw.hpp"

namespace qel::gui {
namespace {

using kit::Color;

bool has_colour(ImDrawList const& list, Color c) {
  return std::any_of(list.VtxBuffer.begin(), list.VtxBuffer.end(), [&](auto const& v) { return v.col == c.imgui(); });
}

// Vertices that sample a glyph rather than the white pixel: text was drawn.
int glyph_vertices(ImDrawList const& list) {
  ImVec2 const white = ImGui::GetDrawListSharedData()->TexUvWhitePixel;
  return int(std::count_if(list.VtxBuffer.begin(), list.VtxBuffer.end(),
                           [&](auto const& v) { return v.uv.x != white.x || v.uv.y != white.y; }));
}

TEST(HomeAccountDraw, AvatarInitial) {
  struct Case {
    char const* name;
    char const* initial;
  };
  for (auto c : {Case{"anna", "A"}, Case{"ßen", "SS"}, Case{"émile", "É"}, Case{"...!?", "·"}, Case{"", "·"},
                 Case{"  7up", "7"}, Case{"-zed", "Z"}, Case{"北京", "北"}, Case{"\xff\xfe" "bob", "B"},
                 Case{"ǆemal", "Ǆ"}, Case{"٣ three", "٣"}}) {
    EXPECT_EQ(screens::avatar_initial(c.name), c.initial) << c.name;
  }
}

TEST(HomeAccountDraw, AvatarColoursAndParts) {
  struct Case {
    bool guest, plan;
    Color centre;
    bool figure, initial, badge;
  };
  Case const cases[] = {
      {false, false, Color::rgb(0x7fb3ff), false, true, false},
      {true, false, Color::rgb(0x4a5268), true, false, false},
      {false, true, Color::rgb(0xffdd8a), false, true, true},
      {true, true, Color::rgb(0xffdd8a), true, false, true},  // gold wins, the figure stays, no initial
  };
  test::HomeBench bench;
  kit::apply_theme(false);
  ImGui::GetStyle().AntiAliasedLinesUseTex = false;  // only glyphs sample the atlas
  for (auto const& c : cases) {
    EXPECT_EQ(screens::avatar_colors(c.guest, c.plan).centre, c.centre);
    auto const& list = bench.frame([&](ImDrawList&) { screens::paint_avatar(52, "ann", c.guest, c.plan); });
    EXPECT_TRUE(has_colour(list, c.centre)) << c.guest << c.plan;
    EXPECT_EQ(has_colour(list, Color::straight(255, 255, 255, 210)), c.figure) << c.guest << c.plan;
    EXPECT_EQ(glyph_vertices(list) > 0, c.initial) << c.guest << c.plan;
    // The badge: its ring in the dark surface, the gold, the crown in dark gold.
    EXPECT_EQ(has_colour(list, Color::rgb(0x14141b)), c.badge) << c.guest << c.plan;
    EXPECT_EQ(has_colour(list, Color::rgb(0xf2c14e)), c.badge) << c.guest << c.plan;
  }
  // The square is taken from the layout.
  float taken = 0;
  bench.frame([&](ImDrawList&) {
    float const before = ImGui::GetCursorScreenPos().y;
    screens::paint_avatar(52, "ann", false, false);
    taken = ImGui::GetCursorScreenPos().y - before - ImGui::GetStyle().ItemSpacing.y;
  });
  EXPECT_FLOAT_EQ(taken, 52);
}

TEST(HomeAccountDraw, CrownThroughItsSevenPoints) {
  test::HomeBench bench;
  ImGui::GetStyle().AntiAliasedFill = false;  // no fringe: the vertices are the points
  auto const& list = bench.frame([&](ImDrawList& l) { screens::paint_small_icon(l, {10, 20}, {60, 40}, Color::rgb(0xff0000)); });
  std::vector<ImVec2> const want{{10, 40}, {10, 26}, {24, 31.6f}, {35, 20}, {46, 31.6f}, {60, 26}, {60, 40}};
  for (auto p : want) {
    bool found = std::any_of(list.VtxBuffer.begin(), list.VtxBuffer.end(), [&](auto const& v) {
      return std::abs(v.pos.x - p.x) < 0.01f && std::abs(v.pos.y - p.y) < 0.01f;
    });
    EXPECT_TRUE(found) << p.x << "," << p.y;
  }
  // Nothing beyond the rectangle: the fill has no outline.
  for (auto const& v : list.VtxBuffer) {
    EXPECT_GE(v.pos.x, 9.5f);
    EXPECT_LE(v.pos.x, 60.5f);
  }
}

TEST(HomeAccountDraw, UnknownLineIconDrawsTheIdCard) {
  test::HomeBench bench;
  auto draw = [&](std::uint8_t kind) {
    auto const& list = bench.frame([&](ImDrawList& l) { screens::paint_line_icon(l, {0, 0}, {20, 20}, kind, Color::rgb(0x808080)); });
    std::vector<std::pair<float, float>> pts;
    for (auto const& v : list.VtxBuffer) pts.push_back({v.pos.x, v.pos.y});
    return pts;
  };
  auto const card = draw(0);
  ASSERT_FALSE(card.empty());
  EXPECT_EQ(draw(6), card);
  EXPECT_EQ(draw(255), card);
  // Every known kind is a picture of its own.
  for (std::uint8_t k = 1; k <= 5; ++k) EXPECT_NE(draw(k), card) << int(k);
}

TEST(HomeAccountDraw, SectionGapKeepsItsSpaceInAZeroWidthArea) {
  test::HomeBench bench;
  for (float width : {300.0f, 0.0f}) {
    float moved = 0;
    auto const& list = bench.frame([&](ImDrawList&) {
      ImGui::BeginChild("area", {width == 0 ? 1.0f : width, 100}, false, ImGuiWindowFlags_NoScrollbar);
      if (width == 0) ImGui::PushItemWidth(0);
      ImGui::SetCursorPosX(ImGui::GetWindowWidth());  // nothing left of the width
      float const before = ImGui::GetCursorScreenPos().y;
      screens::section_gap();
      moved = ImGui::GetCursorScreenPos().y - before - ImGui::GetStyle().ItemSpacing.y;
      if (width == 0) ImGui::PopItemWidth();
      ImGui::EndChild();
    });
    (void)list;
    EXPECT_FLOAT_EQ(moved, 11) << width;
  }
}

}  // namespace
}  // namespace qel::gui

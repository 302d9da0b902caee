// The kit's row layouts and scroll area: where items land, and whether a
// scroll area keeps to its end, in a headless ImGui context of its own.

#include <gtest/gtest.h>
#include <imgui.h>

#include <string>
#include <vector>

#include "qel-gui/kit/rows.hpp"

namespace qel::gui {
namespace {

// Holds just an item's top-left corner. Exact float equality works here because each expected
// coordinate is a whole number.
struct Rect {
  float x, y;
  bool operator==(Rect const&) const = default;
};

Rect rect(ImVec2 v) { return {v.x, v.y}; }

TEST(WindowRows, RightToLeftStartsAtTheRightEdgeAndCentresEachItem) {
  // Right edge 300, top 10, height 30, spacing 4. The first item lands at x = 300 - 60 = 240, y =
  // 10 + (30 - 20) / 2 = 15; the next at 240 - 4 - 18 = 218. left() is the last item's edge, with
  // no spacing taken off yet.
  kit::RightToLeftRow row(300, 10, 30, 4);
  EXPECT_EQ(row.left(), 300);
  EXPECT_EQ(rect(row.place({60, 20})), (Rect{240, 15}));
  EXPECT_EQ(rect(row.place({18, 18})), (Rect{218, 16}));  // 4 of spacing
  EXPECT_EQ(rect(row.place({10, 40})), (Rect{204, 5}));  // taller than the row: centred over it
  EXPECT_EQ(row.left(), 204);
}

TEST(WindowRows, WrappingRowStartsNewLinesUnderTheTallestItem) {
  struct Case {
    char const* name;
    float width;
    std::vector<ImVec2> items;
    std::vector<Rect> at;
    float height;
  };
  // With a gap of 6, 30 + 6 + 36 = 72 still fits a width of 72. In the wrapping case the third
  // item would end at 132 of 100, so it drops to y = 7 + 26 + 6 = 39, and the height is 39 + 10 -
  // 7 = 42. An item too wide for any line still takes the first one without leaving it empty.
  std::vector<Case> const cases = {
      {"nothing", 100, {}, {}, 0},
      {"one line", 100, {{30, 20}, {30, 20}, {28, 20}}, {{5, 7}, {41, 7}, {77, 7}}, 20},
      {"exactly full", 72, {{30, 20}, {36, 10}}, {{5, 7}, {41, 7}}, 20},
      {"wraps under the tallest", 100, {{40, 20}, {40, 26}, {40, 10}}, {{5, 7}, {51, 7}, {5, 39}}, 42},
      {"wider than the width", 50, {{80, 10}, {80, 10}, {10, 10}}, {{5, 7}, {5, 23}, {5, 39}}, 42},
  };
  for (auto const& c : cases) {
    kit::WrappingRow row({5, 7}, c.width, {6, 6});
    std::vector<Rect> got;
    for (auto s : c.items) got.push_back(rect(row.place(s)));
    EXPECT_EQ(got, c.at) << c.name;
    EXPECT_EQ(row.height(), c.height) << c.name;
  }
}

// One frame of a 200 x 100 area holding lines; the scroll offset and its
// maximum as the area saw them.
struct ScrollBench {
  // The old context must be read before CreateContext, which makes the new one current when there
  // was none; the members' declaration order ensures this.
  ScrollBench() : previous(ImGui::GetCurrentContext()), context(ImGui::CreateContext()) {
    ImGui::SetCurrentContext(context);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = {400, 300};
    io.DeltaTime = 1.0f / 60;
    io.IniFilename = nullptr;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    // No renderer backend runs here, so this call builds the font atlas that NewFrame needs.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  }
  ~ScrollBench() {
    // Destroying the current context leaves none current, so the previous one is restored
    // afterwards.
    ImGui::DestroyContext(context);
    ImGui::SetCurrentContext(previous);
  }
  std::pair<float, float> frame(int lines, bool stick, bool user_scrolls_to_top = false) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({220, 120});
    ImGui::Begin("bench", nullptr, ImGuiWindowFlags_NoDecoration);
    std::pair<float, float> seen{0, 0};
    if (kit::begin_scroll_area("area", {200, 100}, stick)) {
      // ImGui applies this at the area's next begin, so the pair returned by this frame can still
      // hold the old offset.
      if (user_scrolls_to_top) ImGui::SetScrollY(0);
      for (int i = 0; i < lines; ++i) ImGui::TextUnformatted(("line " + std::to_string(i)).c_str());
      seen = {ImGui::GetScrollY(), ImGui::GetScrollMaxY()};
    }
    kit::end_scroll_area();
    ImGui::End();
    ImGui::Render();
    return seen;
  }
  ImGuiContext* previous;
  ImGuiContext* context;
};

TEST(WindowRows, AScrollAreaKeepsToItsEndUntilTheUserScrollsAway) {
  ScrollBench b;
  std::pair<float, float> s;
  for (int i = 0; i < 4; ++i) s = b.frame(40, true);
  // Without overflow the next check would pass trivially as 0 == 0.
  ASSERT_GT(s.second, 0);
  EXPECT_EQ(s.first, s.second) << "a sticking area starts at its end";
  for (int i = 0; i < 3; ++i) s = b.frame(60, true);
  EXPECT_EQ(s.first, s.second) << "new lines keep it at the end";
  b.frame(60, false, true);  // the user's wheel moves it before the area begins
  for (int i = 0; i < 3; ++i) s = b.frame(80, true);
  EXPECT_EQ(s.first, 0) << "scrolled up, it stays where the user left it";
  EXPECT_GT(s.second, 0);

  // Its context nests inside b's and is destroyed first, handing back b's before b goes.
  ScrollBench plain;
  for (int i = 0; i < 4; ++i) s = plain.frame(60, false);
  EXPECT_EQ(s.first, 0);
  EXPECT_GT(s.second, 0);
}

}  // namespace
}  // namespace qel::gui

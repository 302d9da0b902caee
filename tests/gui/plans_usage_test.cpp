// The plan usage block in a headless frame: which rows it draws for which
// entitlement, and in which colour the time left is told.

#include <gtest/gtest.h>

#include "plans_bench.hpp"
#include "qel-gui/screens/plan_usage.hpp"

namespace qel::gui::test {
namespace {

constexpr std::int64_t now = 1'797'400'000;

std::vector<std::string> labels_of(PlansBench& b, records::Entitlement const& e, std::size_t devices = 2,
                                   std::size_t online = 1) {
  b.settle([&] {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({400, 300});
    ImGui::Begin("usage", nullptr, ImGuiWindowFlags_NoDecoration);
    screens::plan_usage(b.fonts(), kit::Language::en, e, devices, online, now);
    ImGui::End();
    return 0;
  });
  return b.ids(DrawnItem::Kind::label);
}

TEST(PlansUsage, RowsByEntitlement) {
  PlansBench b(kit::Language::en);
  records::Entitlement e;
  EXPECT_TRUE(labels_of(b, e).empty());  // only the chips
  e.expires_at = now + 5 * 86400;
  e.traffic_total = 1024;
  e.traffic_left = -5;
  e.throttled = true;
  auto l = labels_of(b, e);
  EXPECT_EQ(l, (std::vector<std::string>{"Expires", screens::utc_date_text(now + 5 * 86400), "· 5 days left", "Traffic",
                                          "1.0 KB / 1.0 KB", "Traffic used up: running at reduced speed"}));
  // Without a total the traffic left stands alone.
  e.traffic_total = 0;
  e.traffic_left = 1536;
  e.throttled = false;
  e.expires_at.reset();
  EXPECT_EQ(labels_of(b, e), (std::vector<std::string>{"Traffic left", "1.5 KB"}));
}

// Inside a card the block gets the card's inner width: the traffic value
// ends at that width, not at the window's edge.
TEST(PlansUsage, AGivenWidthHoldsTheRightAlignedValue) {
  PlansBench b(kit::Language::en);
  records::Entitlement e;
  e.traffic_total = 10 << 20;
  e.traffic_left = 4 << 20;
  for (std::optional<float> width : {std::optional<float>{}, std::optional<float>{250.0f}}) {
    b.settle([&] {
      ImGui::SetNextWindowPos({0, 0});
      ImGui::SetNextWindowSize({400, 300});
      ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
      ImGui::Begin("usage", nullptr, ImGuiWindowFlags_NoDecoration);
      screens::plan_usage(b.fonts(), kit::Language::en, e, 1, 1, now, width);
      ImGui::End();
      ImGui::PopStyleVar();
      return 0;
    });
    auto const& items = b.items();
    auto value = std::find_if(items.begin(), items.end(), [](auto const& i) { return i.text == "6.0 MB / 10.0 MB"; });
    ASSERT_NE(value, items.end());
    EXPECT_NEAR(value->max.x, width.value_or(400.0f), 1.5f);
  }
}

}  // namespace
}  // namespace qel::gui::test

// The connection details' figures: byte amounts, the time connected, the
// chart's axis and points, the load bar's band.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "qel-gui/screens/details.hpp"

namespace qel::gui {
namespace {

using screens::RateSample;

TEST(HomeDetails, FormatBytesAndAmounts) {
  struct Case {
    float rate;
    char const* text;
  };
  for (auto c : {Case{0, "↓ 0 B/s"}, Case{1023, "↓ 1023 B/s"}, Case{1024, "↓ 1.0 KB/s"}, Case{1536, "↓ 1.5 KB/s"},
                 Case{1048576, "↓ 1.0 MB/s"}, Case{1073741824.0f, "↓ 1.0 GB/s"}, Case{1099511627776.0f, "↓ 1024.0 GB/s"},
                 Case{-5, "↓ 0 B/s"}, Case{std::numeric_limits<float>::quiet_NaN(), "↓ 0 B/s"},
                 Case{std::numeric_limits<float>::infinity(), "↓ 17179869184.0 GB/s"}}) {
    EXPECT_EQ(screens::format_bytes("↓", c.rate), c.text) << c.rate;
  }
  EXPECT_EQ(screens::rate_count(3e30f), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(screens::rate_count(1.9f), 1u);
  // Amounts without the rate: the home card's traffic left uses the same.
  struct Amount {
    std::uint64_t bytes;
    char const* text;
  };
  for (auto c : {Amount{1023, "1023 B"}, Amount{1024, "1.0 KB"}, Amount{1048575, "1024.0 KB"},
                 Amount{5ull << 40, "5120.0 GB"}, Amount{std::numeric_limits<std::uint64_t>::max(), "17179869184.0 GB"}}) {
    EXPECT_EQ(screens::byte_amount(c.bytes), c.text) << c.bytes;
  }
}

TEST(HomeDetails, TimeConnected) {
  using kit::Language;
  struct Case {
    std::uint64_t seconds;
    Language lang;
    char const* text;
  };
  for (auto c : {Case{0, Language::en, "0 s"}, Case{59, Language::en, "59 s"}, Case{60, Language::en, "1 min"},
                 Case{3599, Language::en, "59 min"}, Case{3600, Language::en, "1 h 0 min"},
                 Case{3725, Language::en, "1 h 2 min"}, Case{59, Language::zh_hans, "59 秒"},
                 Case{3725, Language::zh_hans, "1 小时 2 分钟"}, Case{125, Language::zh_hant, "2 分鐘"},
                 Case{90000, Language::zh_hant, "25 小時 0 分鐘"}}) {
    EXPECT_EQ(screens::connected_time_text(c.seconds, c.lang), c.text) << c.seconds;
  }
}

TEST(HomeDetails, ChartAxis) {
  float const nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<RateSample> ring;
    char const* unit;
    double top;
  };
  Case const cases[] = {
      {{}, "B", 1},
      {{{0, 0}}, "B", 1},
      {{{0.4f, 0}}, "B", 1},             // v below 1: top 0.5, raised to 1
      {{{7, 3}}, "B", 10},               // past 5p
      {{{1000, 20}}, "B", 1000},         // exactly p
      {{{1500, 10}}, "KB", 2 * 1024.0},  // v = 1.46, p = 1
      {{{10, 2400}}, "KB", 2.5 * 1024},  // v = 2.34
      {{{3 * 1048576.0f, 0}}, "MB", 5 * 1048576.0},
      {{{nan, 300}, {120, nan}}, "B", 500},
      {{{-50, -1}}, "B", 1},
  };
  for (auto const& c : cases) {
    auto const a = screens::chart_axis(c.ring);
    EXPECT_STREQ(a.unit, c.unit) << c.top;
    EXPECT_DOUBLE_EQ(a.top, c.top) << c.unit;
  }
  struct Label {
    double v;
    char const* text;
  };
  for (auto c : {Label{0, "0"}, Label{10, "10"}, Label{2.5, "2.5"}, Label{1, "1.0"}, Label{0.5, "0.5"}, Label{25, "25"},
                 Label{1.25, "1.2"}}) {
    EXPECT_EQ(screens::axis_label(c.v), c.text) << c.v;
  }
}

TEST(HomeDetails, ChartPointsSitAtTheRightEdgeAndUnderTheTop) {
  std::vector<RateSample> ring(10);
  for (int i = 0; i < 10; ++i) ring[std::size_t(i)] = {float(i * 100), 0};
  ring[9].down = 5000;  // above the axis top
  screens::PlotRect const plot{100, 10, 100 + 59 * 4, 110};
  auto const pts =
      screens::chart_points_from_samples(ring, plot, 4, 50, [](RateSample const& s) { return s.down; }, 1000);
  ASSERT_EQ(pts.size(), 10u);
  EXPECT_FLOAT_EQ(pts[0].x, 100 + 4 * 50);  // offset 50 steps
  EXPECT_FLOAT_EQ(pts[0].y, 110);           // 0 on the floor
  EXPECT_FLOAT_EQ(pts[5].y, 110 - 50);      // half of the axis top, half the height
  EXPECT_FLOAT_EQ(pts[9].x, plot.right);    // the newest at the right edge
  EXPECT_FLOAT_EQ(pts[9].y, 10);            // clamped to the top edge
  // A NaN or negative rate lies on the floor; no axis top puts all there.
  std::vector<RateSample> odd{{std::numeric_limits<float>::quiet_NaN(), 0}, {-3, 0}};
  for (auto const& p : screens::chart_points_from_samples(odd, plot, 4, 58, [](auto const& s) { return s.down; }, 1))
    EXPECT_FLOAT_EQ(p.y, 110);
}

TEST(HomeDetails, LoadBand) {
  struct Case {
    std::uint64_t score;
    int band;
  };
  for (auto c : {Case{0, 0}, Case{50, 0}, Case{51, 1}, Case{80, 1}, Case{81, 2}, Case{100, 2}, Case{250, 2}})
    EXPECT_EQ(screens::load_band(c.score), c.band) << c.score;
}

}  // namespace
}  // namespace qel::gui

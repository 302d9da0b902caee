// "window.txt": what is read back, the line written, and when it is written.

#include <gtest/gtest.h>

#include "qel-core/async/clock.hpp"
#include "qel-gui/shell/placement.hpp"
#include "shell_support.hpp"

namespace qel::gui::shell {
namespace {

using namespace std::chrono_literals;
using testing::read_text;
using testing::TempFolder;

TEST(WindowPlacement, Reading) {
  // The line is x, y, width, height and the maximized flag, separated by any white space.
  // Positions lie from -8000 up to but not including 8000, widths from 780 to below 6000 and
  // heights from 600 to below 4000. Only a flag of 1 means maximized: 2 and 0.5 are read as false.
  // One field too few or too many refuses the whole line.
  struct Case {
    const char* text;
    std::optional<WindowPlacement> placement;
  } cases[] = {
      {"100 50 960 680 0", WindowPlacement{100, 50, 960, 680, false}},
      {"100 50 960 680 1", WindowPlacement{100, 50, 960, 680, true}},
      {"-8000 0 780 600 0", WindowPlacement{-8000, 0, 780, 600, false}},
      {"\t1e2\n+50\r\n960.0  680 1\n", WindowPlacement{100, 50, 960, 680, true}},
      {"0 0 780 600 2", WindowPlacement{0, 0, 780, 600, false}},
      {"0 0 780 600 0.5", WindowPlacement{0, 0, 780, 600, false}},
      {"7999.5 -7999 5999 3999 0", WindowPlacement{7999.5, -7999, 5999, 3999, false}},
      {"8000 0 780 600 0", std::nullopt},
      {"0 -8000.5 780 600 0", std::nullopt},
      {"0 0 779.5 600 0", std::nullopt},
      {"0 0 6000 600 0", std::nullopt},
      {"0 0 780 4000 0", std::nullopt},
      {"0 0 780 599 0", std::nullopt},
      {"nan 0 780 600 0", std::nullopt},
      {"100 50 960 680", std::nullopt},
      {"100 50 960 680 0 0", std::nullopt},
      {"100 50 960 680 yes", std::nullopt},
      {"100 50 960 680 +-1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_window_placement(c.text), c.placement) << c.text;
  TempFolder tmp;
  // A missing file gives no placement, the same answer as an unreadable line.
  EXPECT_FALSE(read_window_placement(tmp.path()));
  testing::write_text(tmp / "window.txt", "100 50 960 680 1");
  EXPECT_EQ(read_window_placement(tmp.path()), (WindowPlacement{100, 50, 960, 680, true}));
}

TEST(WindowPlacement, LineIsRoundedHalfToEven) {
  EXPECT_EQ(placement_line(100, 50, 960, 680), "100 50 960 680 0");
  // A half goes to the even neighbour: 0.5 becomes 0, 1.5 becomes 2 and 2.5 becomes 2.
  EXPECT_EQ(placement_line(0.5f, 1.5f, 960.49f, 2.5f), "0 2 960 2 0");
  // Rounding keeps the sign, so -0.3 is written as "-0".
  EXPECT_EQ(placement_line(-0.3f, -1.5f, 780, 600), "-0 -2 780 600 0");
  // Only the flag changes: the last normal position and size stay in the line while the window is
  // maximized. A line already marked is returned unchanged.
  EXPECT_EQ(maximized_line(std::string("120 80 960 680 0")), "120 80 960 680 1");
  EXPECT_EQ(maximized_line(std::string("120 80 960 680 1")), "120 80 960 680 1");
  EXPECT_EQ(maximized_line(std::nullopt), "maximized");
}

TEST(PlacementSaver, WritesChangesAtMostEveryFiveSeconds) {
  TempFolder tmp;
  core::ManualClock clock;
  // The five seconds are counted from this point, before the first frame arrives.
  PlacementSaver saver(tmp.path(), clock);
  auto file = [&] { return read_text(tmp / "window.txt"); };

  saver.frame("100 50 960 680 0");
  clock.advance(4900ms);
  saver.frame("100 50 960 680 0");
  EXPECT_FALSE(file()) << "not before 5 s since the App was built";
  // The total is now exactly 5 s, which is enough: the interval includes its end.
  clock.advance(100ms);
  saver.frame("100 50 960 680 0");
  EXPECT_EQ(file(), "100 50 960 680 0") << "the first line is written even when nothing moved";

  // Moving continuously: one write per 5 s.
  for (int i = 0; i < 40; ++i) {
    // Forty steps of 250 ms make 10 s, so writes fall due at steps 19 and 39. The second writes x
    // = 100 + 39 = 139.
    clock.advance(250ms);
    saver.frame(placement_line(100.0f + static_cast<float>(i), 50, 960, 680));
  }
  EXPECT_EQ(file(), "139 50 960 680 0");
  // No time has passed since that write, so this line waits and the file keeps 139.
  saver.frame("140 50 960 680 0");
  EXPECT_EQ(file(), "139 50 960 680 0");
  saver.save();  // the exit's save writes the last change at once
  EXPECT_EQ(file(), "140 50 960 680 0");

  // The placeholder of a maximized window without a line never reaches the file.
  PlacementSaver fresh(tmp.path(), clock);
  // The interval is over for the new saver, so only the rule about the placeholder can keep this
  // line out of the file.
  clock.advance(10s);
  fresh.frame(maximized_line(std::nullopt));
  fresh.save();
  EXPECT_EQ(file(), "140 50 960 680 0");
}

TEST(PlacementSaver, AFailedWriteCountsAsWritten) {
  TempFolder tmp;
  core::ManualClock clock;
  // The folder does not exist, so the write below cannot succeed.
  PlacementSaver saver(tmp / "missing", clock);
  clock.advance(5s);
  saver.frame("1 2 960 680 0");
  // saved() takes the line despite the failure, so an unwritable folder looks the same to the
  // saver as a written line.
  EXPECT_EQ(saver.saved(), "1 2 960 680 0");
  PlacementSaver nothing(tmp.path(), clock);
  // No frame has been seen yet, so there is no line to write and saved() stays empty.
  nothing.save();
  EXPECT_FALSE(nothing.saved());
}

}  // namespace
}  // namespace qel::gui::shell

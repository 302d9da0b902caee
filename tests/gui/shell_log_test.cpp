// The program's log: the file, the ring of recent lines, rotation at start,
// the line layout and filter, and readers that never hold the ring.

#include <gtest/gtest.h>

#include <thread>

#include "qel-gui/shell/log_sink.hpp"
#include "qel-observe/log_capture.hpp"
#include "shell_support.hpp"

namespace qel::gui::shell {
namespace {

using testing::read_text;
using testing::TempFolder;
using testing::write_text;

TEST(LogSink, RingKeepsTheNewest500AndSplitsEvents) {
  LogSink sink;
  for (int i = 1; i <= 501; ++i) sink.write(fmt::format("line {}\n", i));
  auto lines = sink.recent_lines();
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.front(), "line 2");
  EXPECT_EQ(lines.back(), "line 501");

  LogSink split;
  // One write can carry several lines. Either line ending closes a line, and empty lines are
  // dropped, so this write adds two entries and the one with only newlines adds none.
  split.write("first\r\n\r\nsecond\r\n");
  // The ring holds valid UTF-8: the stray byte is replaced by U+FFFD when the line is stored.
  split.write("bad \xff byte\n");
  split.write("\n\n");
  EXPECT_EQ(split.recent_lines(), (std::vector<std::string>{"first", "second", "bad \xEF\xBF\xBD byte"}));
  // The lines are joined with newlines and none follows the last, so an empty ring gives an empty
  // text.
  EXPECT_EQ(split.recent_text(), "first\nsecond\nbad \xEF\xBF\xBD byte");
  EXPECT_EQ(LogSink().recent_text(), "");
}

TEST(LogSink, FileGetsTheBytesAndRotatesOnlyAboveOneMebibyte) {
  struct Case {
    // The limit itself still fits: 1048576 bytes stay in place and one byte more moves the file.
    std::size_t size;
    bool moved;
  } cases[] = {{1024 * 1024, false}, {1024 * 1024 + 1, true}};
  for (auto c : cases) {
    TempFolder tmp;
    write_text(tmp / "qel.log", std::string(c.size, 'a'));
    // An older copy is already there, so the moved case also checks that rotation replaces it and
    // the other case that it is left alone.
    write_text(tmp / "qel.log.old", "older");
    auto sink = open_log_file(tmp.path());
    ASSERT_TRUE(sink->has_file());
    sink->write("new \xff\n");
    auto log = read_text(tmp / "qel.log").value();
    if (c.moved) {
      EXPECT_EQ(log, "new \xff\n") << "the file gets the bytes as written";
      EXPECT_EQ(read_text(tmp / "qel.log.old")->size(), c.size);
    } else {
      // The new line is appended after the existing content: "new ", the stray byte and the
      // newline are 6 bytes.
      EXPECT_EQ(log.size(), c.size + 6);
      EXPECT_EQ(read_text(tmp / "qel.log.old"), "older");
    }
  }
}

TEST(LogSink, WithoutAFolderOnlyTheRingRemains) {
  TempFolder tmp;
  // A folder that does not exist is not an error for the caller: the sink is returned all the
  // same, without a file.
  auto sink = open_log_file(tmp / "missing");
  EXPECT_FALSE(sink->has_file());
  sink->write("kept\n");
  EXPECT_EQ(sink->recent_lines(), std::vector<std::string>{"kept"});
}

TEST(LogSink, ServiceLinesAreMarkedInTheFile) {
  TempFolder tmp;
  auto sink = open_log_file(tmp.path());
  // service_line_sink wraps the sink in a function that takes a line without its newline. It adds
  // the "[service] " mark and the line's end, which the program's own writes bring themselves.
  service_line_sink(sink)("the service is listening");
  sink->write("the program's own line\n");
  service_line_sink(sink)("routes removed");
  // Each service line ends where it ends: the program's next line is not glued to it.
  EXPECT_EQ(read_text(tmp / "qel.log"),
            "[service] the service is listening\nthe program's own line\n[service] routes removed\n");
  // The ring shows the same mark, so both kinds of line can be told apart there too.
  EXPECT_EQ(sink->recent_lines(), (std::vector<std::string>{"[service] the service is listening",
                                                            "the program's own line", "[service] routes removed"}));
}

TEST(LogSink, EventsFromManyThreadsStayWhole) {
  TempFolder tmp;
  // Four threads write 200 lines each to one sink. Every line has 300 x's after its two numbers,
  // so a torn or mixed line shows up in its length.
  auto sink = open_log_file(tmp.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) sink->write(fmt::format("{}:{}:{}\n", t, i, std::string(300, 'x')));
    });
  }
  // The file is read only after all writers have ended, otherwise the count could fall short.
  for (auto& th : threads) th.join();
  auto log = read_text(tmp / "qel.log").value();
  std::size_t lines = 0;
  for (std::size_t at = 0, nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1, ++lines) {
    // A whole line reaches 301 characters past its second colon's position. In "0:5:xxx..." that
    // colon is at 3, so the length is 304: four characters of prefix and 300 x's.
    EXPECT_EQ(nl - at, log.find(':', log.find(':', at) + 1) - at + 301) << "line " << lines;
  }
  EXPECT_EQ(lines, 800u);
  // The file keeps all 800 lines while the ring stays at its limit.
  EXPECT_EQ(sink->recent_lines().size(), 500u);
}

TEST(ProgramLog, LayoutHasNoTargetAndOneLinePerEvent) {
  // The second value contains a newline, which would split the event over two lines if it were
  // written as it is.
  observe::Field fields[] = {{"version", "0.1.84"}, {"error", "a\nb"}};
  observe::Event e{observe::Level::Info, "qel_gui", "QEL started", fields};
  auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  // The target "qel_gui" does not appear, and the level is padded on the left to five characters,
  // so INFO has one space more than ERROR. The newline in the value becomes a backslash and an n.
  EXPECT_EQ(format_program_line(e, at), "2023-11-14T22:13:20.000000Z  INFO QEL started version=0.1.84 error=a\\nb\n");
  // The message is escaped in the same way as a field's value, so a multi-line error is still one
  // line in the file.
  observe::Event multi{observe::Level::Error, "qel_gui", "internal error\n  0: frame", {}};
  EXPECT_EQ(format_program_line(multi, at), "2023-11-14T22:13:20.000000Z ERROR internal error\\n  0: frame\n");
}

TEST(ProgramLog, DesktopFilterDecidesWhatReachesTheSink) {
  auto sink = std::make_shared<LogSink>();
  // A fixed clock makes the time in the lines independent of the run.
  ProgramLogDispatcher d(sink, [] { return std::chrono::system_clock::time_point{}; });
  observe::ScopedDispatcher scope(d);
  // The program's own target passes at info but not at debug, while another library needs at least
  // a warning. Each pair has one event on either side of its threshold.
  observe::log_info("qel_gui", "kept info");
  observe::log_debug("qel_gui", "dropped debug");
  observe::log_info("other_lib", "dropped info");
  observe::log_warn("other_lib", "kept warning");
  auto lines = sink->recent_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("kept info"), std::string::npos);
  EXPECT_NE(lines[1].find("kept warning"), std::string::npos);
}

TEST(ProgramLog, LoggingWhileTheLinesAreBeingShownDoesNotBlock) {
  // The log window walks its copy; a line logged meanwhile (on the same
  // thread, as the UI does) lands in the ring without waiting.
  auto sink = std::make_shared<LogSink>();
  ProgramLogDispatcher d(sink);
  observe::ScopedDispatcher scope(d);
  observe::log_info("qel_gui", "one");
  // The loop walks the copy made before it began, which holds one line, so it runs once although
  // each pass logs another. A live view of the ring could keep growing under the loop.
  for (const auto& line : sink->recent_lines()) observe::log_info("qel_gui", "shown {}", line.size());
  EXPECT_EQ(sink->recent_lines().size(), 2u);
}

}  // namespace
}  // namespace qel::gui::shell

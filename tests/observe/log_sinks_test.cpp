/*
 * Follows log events from the logging calls through a dispatcher to what is captured or written.
 * The facade tests check which dispatcher receives an event and which fields and spans it carries;
 * the sink tests check filtering, whole-line appends from many threads, a closed pipe and moving a
 * large file aside. The bridge tests send spdlog records down the same path. Dispatchers are
 * installed through scopes, so a dispatcher has to outlive the scope that names it.
 */
#include <gtest/gtest.h>

#include <spdlog/spdlog.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>

#include "qel-observe/log_capture.hpp"
#include "qel-observe/log_sinks.hpp"
#include "qel-observe/spdlog_bridge.hpp"
#include "qel-observe/targets.hpp"
#include "line_shape.hpp"

namespace {

using namespace qel::observe;
namespace fs = std::filesystem;

// Owns a fresh directory and deletes it with its contents at the end of the scope. Declare it
// before the sinks and files that use it, so that they are closed first.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qel-observe-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Binary mode keeps each byte as written. A file that can't be opened reads as an empty string.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(LogFacade, EventsCarryFieldsAndSpansToTheScopedDispatcher) {
  CaptureDispatcher capture(service_filter(Level::Info));
  {
    ScopedDispatcher scope(capture);
    ScopedSpan session("session", {field("id", 7)});
    {
      Span path("path", {{"remote", "192.0.2.1:443"}});
      // The span is current only while this guard lives. Leaving the inner block drops "path" and
      // keeps "session", which is why the second event lists one span.
      auto entered = path.enter();
      log_warn("qel_client::manager", {Field{"error", "timed out"}, field("attempt", 2)}, "probe failed; {}", "retrying");
    }
    log_info("qel_client::manager", "after");
    log_debug("qel_client::manager", "hidden");
    EXPECT_TRUE(log_enabled(Level::Info, "x"));
    // The filter holds this target to a stricter level, so a warning is refused here although
    // plain info passes for "x".
    EXPECT_FALSE(log_enabled(Level::Warn, kUdpSocketTarget));
  }
  log_error("qel_client::manager", "not captured");  // the scope has ended
  auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, Level::Warn);
  EXPECT_EQ(events[0].message, "probe failed; retrying");
  EXPECT_EQ(events[0].field("error"), "timed out");
  EXPECT_EQ(events[0].field("attempt"), "2");
  EXPECT_EQ(events[0].spans, (std::vector<std::string>{"session", "path"}));
  EXPECT_EQ(events[1].spans, (std::vector<std::string>{"session"}));
  EXPECT_TRUE(capture.contains("after"));
  EXPECT_TRUE(current_spans().empty());
}

TEST(LogSinks, LineDispatcherFiltersFormatsAndWrites) {
  CaptureSink lines;
  auto t = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15};
  // The fixed clock makes the stamp in the expected line a constant.
  LineDispatcher d(desktop_filter(), LineFormatter(false), lines.sink(), [t] { return t; });
  ScopedDispatcher scope(d);
  ScopedSpan s("run");
  log_info("qel_gui::app", {{"language", "en"}}, "window opened");
  log_info("other", "hidden");
  // This checks that the dispatcher filters by itself and doesn't rely on a level check made
  // before the event reaches it.
  emit(Level::Debug, "qel_gui::app", "hidden even when emitted directly");
  EXPECT_EQ(lines.lines(),
            std::vector<std::string>{"2026-12-15T00:00:00.000000Z  INFO run: qel_gui::app: window opened language=en\n"});
}

TEST(LogSinks, FileSinkAppendsWholeLinesFromManyThreads) {
  TempDir dir;
  auto file = dir.path() / "service.log";
  {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // sink opens the file. It has to survive, which shows that the sink appends and doesn't
    // truncate.
    std::ofstream(file) << "earlier line\n";
  }
  {
    auto sink = open_file_sink(file);
    ASSERT_TRUE(sink) << sink.error().display();
    // The dispatcher takes over the sink, and the block ends both before the file is read back.
    LineDispatcher d(service_filter(Level::Info), LineFormatter(false), std::move(*sink));
    constexpr int kThreads = 8, kLines = 300;
    // The latch holds the threads until all eight have arrived, so that their writes really
    // overlap.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each thread opens its own scope on the one shared dispatcher, so all lines meet in the
        // same sink.
        ScopedDispatcher scope(d);
        start.arrive_and_wait();
        for (int i = 0; i < kLines; ++i) log_info("qel_client::service", "thread {} line {} {}", t, i, std::string(200, 'x'));
      });
    }
    for (auto& th : threads) th.join();
  }
  auto text = read_all(file);
  ASSERT_TRUE(text.starts_with("earlier line\n"));
  // "earlier line" and its newline are 13 bytes, so the rest starts with the first stamped line.
  auto lines = qel::observe::line_checks::without_stamps(text.substr(13));
  int count = 0;
  const std::string tail = " " + std::string(200, 'x');
  for (auto& line : lines) {
    // " INFO qel_client::service: thread T line N xxx...x"
    constexpr std::string_view head = " INFO qel_client::service: thread ";
    // Thread numbers are 0 to 7, a single digit, so " line " must begin exactly one character
    // after the head. Ten is the most threads this check can take. A line mixed with another one
    // fails the position, the start or the end.
    bool whole = line.starts_with(head) && line.ends_with(tail) && line.find(" line ") == head.size() + 1;
    EXPECT_TRUE(whole) << line;
    ++count;
  }
  EXPECT_EQ(count, 8 * 300);
}

TEST(LogSinks, ClosedReaderDoesNotStopTheProgram) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  FdSink sink(fds[1], true);
  // With the read end closed, each write meets a broken pipe. The second one shows that the sink
  // can still be called after the first failure.
  sink.write_line("nobody reads this\n");  // SIGPIPE would end the test binary here
  sink.write_line("nor this\n");
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  // A signal that was only blocked would still be pending here and could end the process once
  // unblocked, so the sink must leave none behind.
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(LogSinks, FileSinkReportsAnUnwritablePath) {
  auto sink = open_file_sink("/nonexistent-dir/service.log");
  ASSERT_FALSE(sink);
  // Only the start is compared, because the system's own reason follows the path.
  EXPECT_TRUE(sink.error().display().starts_with("opening the log file /nonexistent-dir/service.log: "));
}

TEST(LogSinks, MovesALargeLogAside) {
  TempDir dir;
  auto file = dir.path() / "qel.log";
  EXPECT_TRUE(move_aside_if_larger(file, 10));  // absent: nothing to do
  // Exactly 10 bytes is not larger than the limit of 10, so the file stays. The "!" added later
  // makes it 11 bytes, and then it moves.
  std::ofstream(file) << "0123456789";
  EXPECT_TRUE(move_aside_if_larger(file, 10));
  EXPECT_TRUE(fs::exists(file));
  std::ofstream(file, std::ios::app) << "!";
  // An earlier .old file is replaced, not appended to, as the last check shows.
  std::ofstream(dir.path() / "qel.log.old") << "older";
  EXPECT_TRUE(move_aside_if_larger(file, 10));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(read_all(dir.path() / "qel.log.old"), "0123456789!");
}

TEST(SpdlogBridge, RecordsBecomeFilteredEvents) {
  CaptureDispatcher capture(service_filter(Level::Info));
  spdlog::logger lib("some_lib", make_forwarding_sink(&capture));
  // The logger itself lets everything through, so what is dropped is dropped by the dispatcher's
  // filter. The logger's name becomes the event's target, and critical arrives as Error.
  lib.set_level(spdlog::level::trace);
  lib.info("connected to {}", "example");
  lib.debug("hidden by the filter");
  lib.critical("bad");
  lib.warn("warned");
  spdlog::logger udp(std::string(kUdpSocketTarget), make_forwarding_sink(&capture));
  udp.warn("hidden: udp is held at error");
  udp.error("udp error");
  auto events = capture.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].target, "some_lib");
  EXPECT_EQ(events[0].level, Level::Info);
  EXPECT_EQ(events[0].message, "connected to example");
  EXPECT_EQ(events[1].level, Level::Error);
  EXPECT_EQ(events[2].level, Level::Warn);
  EXPECT_EQ(events[3].target, kUdpSocketTarget);
}

TEST(SpdlogBridge, WithoutTargetForwardsToTheCurrentDispatcher) {
  CaptureDispatcher capture;
  // Without a dispatcher argument the sink looks for the current one at each record: the same
  // logger is unheard before the scope and captured inside it. The empty name is replaced by
  // kSpdlogTarget.
  spdlog::logger unnamed("", make_forwarding_sink());
  unnamed.info("nobody listens");
  {
    ScopedDispatcher scope(capture);
    unnamed.info("heard");
  }
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, kSpdlogTarget);
  EXPECT_EQ(events[0].message, "heard");
}

}  // namespace

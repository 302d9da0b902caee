/*
 * Follows a crash record from the failure to the next start of the program. The format tests work
 * on plain strings, while the others pass the record through a file in a temporary folder. The
 * hook is state shared by the whole process, so it is installed before a failure is provoked, and
 * the fixture resets it after each of its tests. Failures that end the process run in a child, and
 * the file left behind carries the result back to the parent.
 */
#include "qel-platform/coro_warnings.hpp"
// "crash.txt": its form, the reader, and the hook behind every door: a task
// failure (only that task ends), an uncaught exception, a fatal signal.

#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include "qel-gui/shell/crash_record.hpp"
#include "qel-gui/shell/task_guard.hpp"
#include "qel-observe/log_capture.hpp"
#include "shell_support.hpp"

namespace qel::gui::shell {
namespace {

namespace asio = boost::asio;
using testing::read_text;
using testing::TempFolder;
using testing::write_text;

TEST(CrashRecord, FormAndReader) {
  CrashRecord r{1700000000, "src/app.cpp:10:5: index out of range\nsecond line", "   0: main\n"};
  auto text = format_crash_record(r);
  EXPECT_EQ(text, "1700000000\nsrc/app.cpp:10:5: index out of range\nsecond line\n\nbacktrace:\n   0: main\n");
  EXPECT_EQ(parse_crash_record(text), r);
  // The strict reader needs a non-negative number, a line break and the backtrace separator. A
  // missing, negative or non-numeric time gives no record, and neither does a text that stops
  // before the separator.
  struct Bad {
    const char* text;
  } bad[] = {{""}, {"12"}, {"x\nd\n\nbacktrace:\n"}, {"-1\nd\n\nbacktrace:\n"}, {"12\nno separator"}, {"\nd\n\nbacktrace:\n"}};
  for (auto b : bad) EXPECT_FALSE(parse_crash_record(b.text)) << b.text;
  // A time before 1970 is clamped to 0, since the unsigned result would otherwise wrap to a huge
  // number.
  EXPECT_EQ(unix_seconds(std::chrono::system_clock::time_point(std::chrono::seconds(-5))), 0u);
}

TEST(CrashRecord, NextStartTakesAndRemovesIt) {
  TempFolder tmp;
  EXPECT_FALSE(take_crash_record(tmp.path()));
  write_text(tmp / "crash.txt", "5\nboom\n\nbacktrace:\nframes");
  auto r = take_crash_record(tmp.path());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at, 5u);
  EXPECT_EQ(r->description, "boom");
  EXPECT_FALSE(std::filesystem::exists(tmp / "crash.txt"));
}

TEST(CrashReport, WhatTheNextStartReports) {
  // 999 ASCII characters and then a three-byte one: a cut at 1000 bytes
  // would split it.
  const std::string wide = std::string(999, 'a') + "界" + "tail";
  // This reader is more lenient than parse_crash_record: the time stays text, so "soon" is
  // accepted, and a missing separator makes the rest the message. With no line break at all,
  // everything is message and the time is empty. The limit counts characters, not bytes: 999
  // letters and one three-byte character make 1000 characters in 1002 bytes, and "tail" is
  // dropped.
  struct Case {
    std::string what, text;
    CrashReport want;
  } const cases[] = {
      {"whole record", "5\n boom \n\nbacktrace:\nframes", {"5", "boom"}},
      {"no line break", "  it broke  ", {"", "it broke"}},
      {"no backtrace", "17\nhalf a record", {"17", "half a record"}},
      {"time not a number", " soon \nboom\n\nbacktrace:\n", {"soon", "boom"}},
      {"unicode blanks", "1\n\u3000boom\u00a0\n\nbacktrace:\n", {"1", "boom"}},
      {"1000 characters", "1\n" + wide + "\n\nbacktrace:\n", {"1", std::string(999, 'a') + "界"}},
      {"1500 characters", "1\n" + std::string(1500, 'x'), {"1", std::string(1000, 'x')}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crash_report_of(c.text), c.want) << c.what;
    // The event's properties are JSON that reads back to the same texts.
    auto props = nlohmann::json::parse(crash_event_properties(c.want));
    EXPECT_EQ(props["message"], c.want.message) << c.what;
    EXPECT_EQ(props["where"], "main") << c.what;
    EXPECT_EQ(props["at"], c.want.at) << c.what;
  }
  // Bytes that are not UTF-8 are replaced, not thrown over.
  auto props = nlohmann::json::parse(crash_event_properties({"1", "bad \xff byte"}));
  EXPECT_EQ(props["message"], "bad \xef\xbf\xbd byte");
}

TEST(CrashReport, TakenFromTheFolderUnlessItIsNotText) {
  TempFolder tmp;
  EXPECT_FALSE(take_crash_report(tmp.path()));
  write_text(tmp / "crash.txt", "no line break at all");
  EXPECT_EQ(take_crash_report(tmp.path()), (CrashReport{"", "no line break at all"}));
  EXPECT_FALSE(std::filesystem::exists(tmp / "crash.txt"));

  // The byte c3 opens a two-byte UTF-8 sequence, but a line break follows instead of a
  // continuation byte, so the whole file is invalid text.
  write_text(tmp / "crash.txt", "5\nboom \xc3\n\nbacktrace:\n");
  EXPECT_FALSE(take_crash_report(tmp.path()));
  EXPECT_TRUE(std::filesystem::exists(tmp / "crash.txt")) << "not text: left in place";
}

struct HookFixture : ::testing::Test {
  void SetUp() override {
    // The box callback captures `this` and collects the texts instead of opening a window.
    // TearDown has to reset the hook, or it would keep a pointer to a destroyed fixture.
    install_crash_hook(CrashHookSettings{tmp / "crash.txt", tmp / "qel.log", 2,
                                         [this](const std::string& t) { boxes.push_back(t); },
                                         [] { return std::chrono::system_clock::time_point(std::chrono::seconds(-1)); }});
  }
  void TearDown() override { reset_crash_hook_for_tests(); }
  TempFolder tmp;
  std::vector<std::string> boxes;
};

TEST_F(HookFixture, FailureOnTheUiThreadWritesTheRecordAndShowsTheBox) {
  observe::CaptureDispatcher capture;
  // Declared after `capture`, so it is destroyed first and the dispatcher outlives its use.
  observe::ScopedDispatcher scope(capture);
  EXPECT_FALSE(guarded("frame", [] { throw std::out_of_range("index 7"); }));
  auto record = parse_crash_record(read_text(tmp / "crash.txt").value());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at, 0u) << "a clock before 1970 gives 0";
  EXPECT_EQ(record->description, "frame: std::out_of_range: index 7");
  EXPECT_FALSE(record->backtrace.empty());
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], "Lumivex發生內部錯誤,即將結束。\n\nframe: std::out_of_range: index 7\n\n" + (tmp / "qel.log").string());
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, observe::Level::Error);
  EXPECT_TRUE(events[0].message.starts_with("internal error\n"));
}

TEST_F(HookFixture, FailureInAnotherThreadEndsOnlyThatTaskAndShowsNoBox) {
  bool after = false;
  std::thread([&] {
    // An int has no what(), so the description names the type instead.
    guarded("worker", [] { throw 42; });
    after = true;  // the thread goes on past the failed task
  }).join();
  EXPECT_TRUE(after);
  EXPECT_TRUE(boxes.empty());
  auto record = parse_crash_record(read_text(tmp / "crash.txt").value());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->description, "worker: an exception of type int");
  EXPECT_TRUE(guarded("fine", [] {}));
}

TEST_F(HookFixture, FailingCoroutineTaskEndsAloneOnItsWorker) {
  asio::io_context io;
  // Both flags start opposite to the expected result, so a completion handler that never ran would
  // fail the test.
  bool first = true, second = false;
  asio::co_spawn(io, guarded_task("reach check", []() -> asio::awaitable<void> {
    throw std::logic_error("bad state");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would be thrown
    // while the arguments are evaluated, before guarded_task could catch it.
    co_return;
  }()), [&](std::exception_ptr, bool ok) { first = ok; });
  asio::co_spawn(io, guarded_task("next", []() -> asio::awaitable<void> { co_return; }()),
                 [&](std::exception_ptr, bool ok) { second = ok; });
  std::thread([&] { io.run(); }).join();  // a worker thread, not the UI one
  EXPECT_FALSE(first);
  EXPECT_TRUE(second) << "the other task still runs";
  EXPECT_TRUE(boxes.empty());
  auto record = parse_crash_record(read_text(tmp / "crash.txt").value());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->description, "reach check: std::logic_error: bad state");
}

TEST(CrashHookDeath, UncaughtExceptionAndFatalSignalLeaveARecord) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must see the same folder
  struct Case {
    const char* name;
    void (*fail)();
    const char* description;
  } cases[] = {
      {"terminate", [] { throw std::runtime_error("nobody caught me"); }, "std::runtime_error: nobody caught me"},
      {"signal", [] { std::raise(SIGSEGV); }, "fatal signal 11"},
      {"own fatal error", [] { fatal_error("state is broken"); }, "state is broken"},
  };
  for (const auto& c : cases) {
    TempFolder tmp;
    auto child = [&] {
      install_crash_hook(CrashHookSettings{tmp / "crash.txt", tmp / "qel.log", 0, nullptr, {}});
      // An exception that leaves a thread's function calls std::terminate, whereas one thrown in
      // the test body could be caught by the test framework.
      std::thread(c.fail).join();
    };
    // The empty pattern accepts any error output, so the record checked below is what tells the
    // cases apart.
    EXPECT_DEATH(child(), "") << c.name;
    auto record = parse_crash_record(read_text(tmp / "crash.txt").value_or(""));
    ASSERT_TRUE(record) << c.name;
    EXPECT_TRUE(record->description.starts_with(c.description)) << c.name << ": " << record->description;
  }
}

}  // namespace
}  // namespace qel::gui::shell
